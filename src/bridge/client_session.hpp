#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access/auth.hpp"
#include "bridge/outbound_queue.hpp"
#include "bridge/router.hpp"
#include "bridge/server_state.hpp"
#include "io/outbound_buffer.hpp"
#include "websocket/handshake.hpp"
#include "websocket/message_assembler.hpp"

namespace kelvane::bridge {

// The Close status for a client whose outbound queue overflowed.
inline constexpr std::uint16_t kClosePolicyViolation = 1008;

// The reason text sent with each Close status the server uses.
[[nodiscard]] std::string_view close_reason(std::uint16_t status);

// The protocol of one client connection: the HTTP upgrade with authentication and
// path-topic admission, then WebSocket frames and client operations, and the notify
// frames of its samples. It does no I/O and reads no clock: bytes come in, the bytes
// to send go into the connection's OutboundBuffer, and the verdict says what the
// connection does next.
class ClientSession {
 public:
  enum class Verdict {
    Continue,  // keep reading
    Upgraded,  // the 101 answer is queued: register with the router, then read frames
    Close,     // queue nothing more; close once what is queued has been written
    Stalled,   // a publish waits for room in its DDS writer: stop reading, retry_publish() soon
  };

  ClientSession(ConnectionId id, ServerState& state)
      : id_(id), state_(state), assembler_(state.limits.max_message_size) {}

  // Bytes of the upgrade request. unix_now is the wall-clock time in seconds, for
  // token expiry.
  Verdict on_request_bytes(std::span<const std::uint8_t> bytes, std::int64_t unix_now,
                           io::OutboundBuffer& out);

  // Bytes after the upgrade: every complete frame is handled before returning.
  Verdict on_frame_bytes(std::span<const std::uint8_t> bytes, io::OutboundBuffer& out);

  // Tries the waiting publish again (with give_up, a full writer drops it with an error)
  // and, once it is through, handles the frames buffered behind it.
  Verdict retry_publish(bool give_up, io::OutboundBuffer& out);
  // Asks the waiting publish's writer to call `wake` once it has room; false when it
  // cannot tell (then only the periodic retry moves the publish on).
  bool when_writable(std::function<void()> wake) const;

  // One item of the connection's outbound queue.
  Verdict on_item(const OutboundItem& item, io::OutboundBuffer& out);

  // Queues a Close frame with status and its reason text; nothing follows it.
  void send_close(std::uint16_t status, io::OutboundBuffer& out);

  // The queue overflowed: one log line, errors + 1 and the policy Close.
  void close_slow_consumer(io::OutboundBuffer& out);

  // The identity the client's certificate proved during the TLS handshake.
  void set_mtls_subject(std::optional<access::AuthSubject> subject) { mtls_subject_ = std::move(subject); }

  [[nodiscard]] ConnectionId id() const { return id_; }
  [[nodiscard]] const std::optional<std::string>& path_topic() const { return path_topic_; }

 private:
  Verdict answer_request(std::string_view request, std::int64_t unix_now, io::OutboundBuffer& out);
  // The subject of the upgrade's credentials (Authorization header, bearer subprotocol
  // offer or access_token parameter) and the TLS client certificate.
  [[nodiscard]] std::expected<access::AuthSubject, access::AuthError> authenticate(
      std::string_view request, const websocket::ClientHandshake& client, std::int64_t unix_now) const;
  // A frame stream that cannot go on: one log line, errors + 1 and the Close status.
  Verdict fail(std::string_view fault, std::uint16_t status, io::OutboundBuffer& out);
  Verdict act_on_event(const websocket::ClientEvent& event, io::OutboundBuffer& out);
  void handle_message(websocket::Opcode opcode, std::span<const std::uint8_t> payload,
                      io::OutboundBuffer& out);
  void publish_raw(std::span<const std::uint8_t> payload, io::OutboundBuffer& out);
  void send_text(std::string_view text, io::OutboundBuffer& out);
  void send_acl_error(std::string_view topic, bool read, bool log, io::OutboundBuffer& out);
  // False when the writer is full and may_wait: the payload waits for a retry.
  [[nodiscard]] bool write_to_dds(std::string_view topic, std::span<const std::uint8_t> payload,
                                  bool may_wait);
  void publish(std::string_view topic, std::span<const std::uint8_t> payload);
  void report_inbound_error(std::string_view reason);
  [[nodiscard]] bool may_read(std::string_view topic) const;
  [[nodiscard]] bool may_write(std::string_view topic) const;

  ConnectionId id_;
  ServerState& state_;
  std::vector<std::uint8_t> buffer_;  // request bytes so far, then undecoded frame bytes
  websocket::MessageAssembler assembler_;
  access::AuthSubject subject_;
  std::optional<access::AuthSubject> mtls_subject_;  // TLS with a client certificate only
  std::optional<std::string> path_topic_;
  // A publish its DDS writer had no room for; frames after it stay in buffer_.
  struct PendingPublish {
    std::string topic;
    std::vector<std::uint8_t> payload;
  };
  std::optional<PendingPublish> pending_;
  // The topic of the latest delivered sample and whether the subject may read it.
  std::shared_ptr<const std::string> read_checked_topic_;
  bool read_allowed_ = false;
};

}  // namespace kelvane::bridge

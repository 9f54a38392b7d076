#include "bridge/client_session.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "access/upgrade_credentials.hpp"
#include "bridge/protocol.hpp"
#include "bridge/upgrade_answers.hpp"
#include "common/json_escape.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "observability/component_metrics.hpp"
#include "websocket/frame.hpp"
#include "websocket/handshake.hpp"

namespace kelvane::bridge {

namespace {

constexpr std::array<std::uint8_t, 4> kBlankLine = {'\r', '\n', '\r', '\n'};
// Longest Origin value a log line shows; real origins are far shorter.
constexpr std::size_t kMaxLoggedOrigin = 256;

std::span<const std::uint8_t> span_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

SharedBytes bytes_of(std::string_view text) { return SharedBytes::copy_of(span_of(text)); }

SharedBytes server_frame(websocket::Opcode opcode, std::span<const std::uint8_t> payload) {
  return SharedBytes::copy_of(websocket::encode_server_frame(opcode, payload));
}

std::string conn_prefix(ConnectionId id) { return "conn=" + std::to_string(id); }

}  // namespace

std::string_view close_reason(std::uint16_t status) {
  switch (status) {
    case websocket::kCloseGoingAway:
      return "going away";
    case websocket::kCloseProtocolError:
      return "protocol error";
    case kClosePolicyViolation:
      return "outbound queue limit";
    case websocket::kCloseMessageTooBig:
      return "message too big";
    default:
      return "";
  }
}

ClientSession::Verdict ClientSession::on_request_bytes(std::span<const std::uint8_t> bytes,
                                                       std::int64_t unix_now, io::OutboundBuffer& out) {
  // The terminator may straddle the previous read, so look back three bytes.
  const std::size_t search_from = buffer_.size() >= 3 ? buffer_.size() - 3 : 0;
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  const auto end = std::search(buffer_.begin() + static_cast<std::ptrdiff_t>(search_from), buffer_.end(),
                               kBlankLine.begin(), kBlankLine.end());
  if (end == buffer_.end()) {
    // Too large: the connection ends without an answer.
    return buffer_.size() > websocket::kMaxHandshakeRequest ? Verdict::Close : Verdict::Continue;
  }
  // Bytes received after the blank line are not part of the request and are dropped.
  buffer_.erase(end + kBlankLine.size(), buffer_.end());
  const std::string request = utf8_lossy(buffer_);
  buffer_ = std::vector<std::uint8_t>();
  return answer_request(request, unix_now, out);
}

ClientSession::Verdict ClientSession::answer_request(std::string_view request, std::int64_t unix_now,
                                                     io::OutboundBuffer& out) {
  const auto client = websocket::parse_client_request(request);
  if (!client) {
    out.append_final(bytes_of(websocket::kBadRequestResponse));
    return Verdict::Close;
  }

  // A page of a site not on the list must not act with the credentials its browser holds.
  if (!access::origin_allowed(*state_.security, client->origin)) {
    state_.metrics.errors->inc();
    out.append_final(bytes_of(kForbiddenOriginResponse));
    // Escaped, so the line stays one line, and cut, so a client cannot flood the log.
    std::string origin;
    append_json_escaped(origin, utf8_prefix(*client->origin, kMaxLoggedOrigin));
    log_line("origin reject " + conn_prefix(id_) + " origin=" + origin);
    return Verdict::Close;
  }

  // The target may hold a token: it is never logged.
  auto subject = authenticate(request, *client, unix_now);
  if (!subject) {
    state_.metrics.errors->inc();
    out.append_final(bytes_of(kUnauthorizedResponse));
    log_line("auth reject " + conn_prefix(id_) + " reason=" + subject.error().to_string());
    return Verdict::Close;
  }
  subject_ = std::move(*subject);

  path_topic_ = select_path_topic(*state_.topics, access::target_without_token(client->path));
  if (path_topic_ && !may_read(*path_topic_)) {
    state_.metrics.errors->inc();
    out.append_final(bytes_of(forbidden_response(*path_topic_)));
    log_line("acl reject " + conn_prefix(id_) + " subject=" + subject_.name + " topic=" + *path_topic_);
    return Verdict::Close;
  }

  websocket::ServerHandshake answer = websocket::build_server_response(*client);
  answer.protocol = access::select_protocol(client->protocols);
  out.append(bytes_of(websocket::render_server_response(answer)));
  return Verdict::Upgraded;
}

std::expected<access::AuthSubject, access::AuthError> ClientSession::authenticate(
    std::string_view request, const websocket::ClientHandshake& client, std::int64_t unix_now) const {
  const auto credentials = access::upgrade_credentials(request, client.protocols, client.path);
  if (!credentials) return std::unexpected(credentials.error());
  std::vector<std::pair<std::string, std::string>> headers;
  if (credentials->authorization) headers.emplace_back("authorization", *credentials->authorization);
  return access::authenticate_ws(*state_.security, headers, mtls_subject_ ? &*mtls_subject_ : nullptr,
                                 unix_now, credentials->bearer_token);
}

ClientSession::Verdict ClientSession::on_frame_bytes(std::span<const std::uint8_t> bytes,
                                                     io::OutboundBuffer& out) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  if (pending_) return Verdict::Stalled;
  std::size_t start = 0;
  Verdict verdict = Verdict::Continue;
  while (verdict == Verdict::Continue) {
    // Bounded by the room the message in progress has left, so a frame that cannot fit is
    // refused before its payload is buffered.
    auto decoded = websocket::decode(std::span(buffer_).subspan(start), assembler_.room());
    if (!decoded) {
      if (websocket::needs_more_input(decoded.error())) break;
      // A malformed or oversized frame: no later byte can be framed again.
      verdict = fail(websocket::codec_error_name(decoded.error()),
                     websocket::close_status_for(decoded.error()), out);
      break;
    }
    start += decoded->consumed;
    auto event = assembler_.take(std::move(decoded->frame));
    if (!event) {
      verdict =
          fail(websocket::frame_fault_name(event.error()), websocket::close_status_for(event.error()), out);
      break;
    }
    verdict = act_on_event(*event, out);
    if (pending_ && verdict == Verdict::Continue) verdict = Verdict::Stalled;
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start));
  return verdict;
}

ClientSession::Verdict ClientSession::fail(std::string_view fault, std::uint16_t status,
                                           io::OutboundBuffer& out) {
  report_inbound_error("frame: " + std::string(fault));
  send_close(status, out);
  return Verdict::Close;
}

ClientSession::Verdict ClientSession::act_on_event(const websocket::ClientEvent& event,
                                                   io::OutboundBuffer& out) {
  switch (event.kind) {
    case websocket::ClientEvent::Kind::Message:
      handle_message(event.opcode, event.payload, out);
      break;
    case websocket::ClientEvent::Kind::Ping:
      out.append(server_frame(websocket::Opcode::Pong, event.payload));
      break;
    case websocket::ClientEvent::Kind::Close: {
      // Answer with the client's own status (RFC 6455 5.5.1), then close.
      const std::size_t echoed = event.payload.size() >= 2 ? 2 : 0;
      out.append_final(server_frame(websocket::Opcode::Close, std::span(event.payload).first(echoed)));
      return Verdict::Close;
    }
    case websocket::ClientEvent::Kind::None:
      break;
  }
  return Verdict::Continue;
}

void ClientSession::handle_message(websocket::Opcode opcode, std::span<const std::uint8_t> payload,
                                   io::OutboundBuffer& out) {
  state_.metrics.frames_in->inc();
  state_.metrics.bytes_in->add(payload.size());
  // A Binary message on a topic path may be any bytes: bytes that are not text cannot be
  // an operation, so they are the sample.
  const bool raw_sample_allowed = path_topic_ && opcode == websocket::Opcode::Binary;
  if (const auto bad = find_utf8_error(payload)) {
    if (raw_sample_allowed) {
      publish_raw(payload, out);
      return;
    }
    const std::string reason = "utf8: " + describe(*bad);
    report_inbound_error(reason);
    send_text(render_parse_error(reason), out);
    return;
  }
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  auto op = parse_op(text);
  if (!op) {
    // Not an operation: on a topic path the text itself is the sample; elsewhere the
    // client is told why its operation was not understood.
    if (path_topic_) {
      publish_raw(payload, out);
      return;
    }
    state_.metrics.errors->inc();
    send_text(render_parse_error(describe(op.error())), out);
    return;
  }
  if (auto* sub = std::get_if<Subscribe>(&*op)) {
    if (!may_read(sub->topic)) {
      send_acl_error(sub->topic, true, true, out);
      return;
    }
    SubscribeResult result{};
    {
      const std::lock_guard lock(state_.router->mutex);
      result = state_.router->router.subscribe(id_, sub->topic);
    }
    if (result == SubscribeResult::LimitReached) {
      state_.metrics.errors->inc();
      send_text(render_subscription_limit_error(sub->topic), out);
    }
  } else if (auto* unsub = std::get_if<Unsubscribe>(&*op)) {
    const std::lock_guard lock(state_.router->mutex);
    state_.router->router.unsubscribe(id_, unsub->topic);
  } else {
    const auto& pub = std::get<Publish>(*op);
    if (!may_write(pub.topic)) {
      send_acl_error(pub.topic, false, true, out);
      return;
    }
    publish(pub.topic, span_of(pub.data));
  }
}

// The whole message is the path topic's sample.
void ClientSession::publish_raw(std::span<const std::uint8_t> payload, io::OutboundBuffer& out) {
  if (!may_write(*path_topic_)) {
    send_acl_error(*path_topic_, false, false, out);
    return;
  }
  publish(*path_topic_, payload);
}

ClientSession::Verdict ClientSession::on_item(const OutboundItem& item, io::OutboundBuffer& out) {
  if (item.is_shutdown()) {
    send_close(websocket::kCloseGoingAway, out);
    return Verdict::Close;
  }
  const NotifyFrame& sample = *item.sample;
  // Access is checked again at delivery (a subscription outlives no ACL change), once per
  // run of samples of one topic: subject and ACL stay as they are for the connection's life.
  if (sample.shared_topic() != read_checked_topic_) {
    read_checked_topic_ = sample.shared_topic();
    read_allowed_ = may_read(sample.topic());
  }
  if (!read_allowed_) return Verdict::Continue;
  const SharedBytes& frame = sample.frame();
  state_.metrics.bytes_out->add(frame.size());
  out.append(frame, /*counted=*/true);
  return Verdict::Continue;
}

void ClientSession::send_close(std::uint16_t status, io::OutboundBuffer& out) {
  out.append_final(
      server_frame(websocket::Opcode::Close, websocket::close_frame(status, close_reason(status)).payload));
}

void ClientSession::close_slow_consumer(io::OutboundBuffer& out) {
  state_.metrics.errors->inc();
  log_line("slow consumer " + conn_prefix(id_) + ": outbound queue over its limit, closing");
  send_close(kClosePolicyViolation, out);
}

void ClientSession::send_text(std::string_view text, io::OutboundBuffer& out) {
  out.append(server_frame(websocket::Opcode::Text, span_of(text)));
}

// The log line, when there is one, is written before the reply.
void ClientSession::send_acl_error(std::string_view topic, bool read, bool log, io::OutboundBuffer& out) {
  state_.metrics.errors->inc();
  if (log) {
    log_line("acl-deny " + conn_prefix(id_) + " subject=" + subject_.name + (read ? " read " : " write ") +
             std::string(topic));
  }
  send_text(render_acl_error(topic, read ? DeniedAccess::Read : DeniedAccess::Write), out);
}

// Writes the payload through the topic's DDS writer; a topic without one drops it.
bool ClientSession::write_to_dds(std::string_view topic, std::span<const std::uint8_t> payload,
                                 bool may_wait) {
  const auto writer = state_.writers->find(topic);
  if (writer == state_.writers->end()) return true;
  auto written = writer->second.write(payload);
  if (written) {
    state_.metrics.dds_samples_in->inc();
    if (writer->second.samples_in) writer->second.samples_in->inc();
    return true;
  }
  if (written.error().full && may_wait) return false;
  if (written.error().full) observability::rtps_counters().samples_dropped->inc();
  report_inbound_error("dds-write: " + written.error().text);
  return true;
}

void ClientSession::publish(std::string_view topic, std::span<const std::uint8_t> payload) {
  if (!write_to_dds(topic, payload, true)) {
    pending_ = PendingPublish{std::string(topic), {payload.begin(), payload.end()}};
  }
}

ClientSession::Verdict ClientSession::retry_publish(bool give_up, io::OutboundBuffer& out) {
  if (pending_ && !write_to_dds(pending_->topic, pending_->payload, !give_up)) return Verdict::Stalled;
  pending_.reset();
  return on_frame_bytes({}, out);
}

bool ClientSession::when_writable(std::function<void()> wake) const {
  if (!pending_) return false;
  const auto writer = state_.writers->find(pending_->topic);
  if (writer == state_.writers->end() || !writer->second.when_writable) return false;
  writer->second.when_writable(std::move(wake));
  return true;
}

void ClientSession::report_inbound_error(std::string_view reason) {
  state_.metrics.errors->inc();
  log_line("inbound err " + conn_prefix(id_) + ": " + std::string(reason));
}

bool ClientSession::may_read(std::string_view topic) const {
  return state_.security->acl->check(subject_, access::Operation::Read, topic);
}

bool ClientSession::may_write(std::string_view topic) const {
  return state_.security->acl->check(subject_, access::Operation::Write, topic);
}

}  // namespace kelvane::bridge

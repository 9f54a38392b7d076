// An independent client (Boost.Beast) against this module's server side, over a socket
// pair: the handshake, masked client frames in all three length forms, messages the
// client fragments, and server frames.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "websocket/frame.hpp"
#include "websocket/handshake.hpp"
#include "websocket/message_assembler.hpp"

namespace kelvane::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// send may write only part of the buffer, so the loop resends the rest; MSG_NOSIGNAL turns a
// closed peer into an error return instead of SIGPIPE, and a return of 0 or less ends with false.
bool send_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool send_frame(int fd, Opcode opcode, std::span<const std::uint8_t> payload) {
  // Server frames are unmasked, so encode_server_frame needs only the opcode and payload.
  return send_all(fd, encode_server_frame(opcode, payload));
}

// The request up to its blank line; later bytes stay in buffer.
std::optional<std::string> read_request(int fd, std::vector<std::uint8_t>& buffer) {
  constexpr std::string_view kBlankLine = "\r\n\r\n";
  std::array<std::uint8_t, kHandshakeReadSize> chunk{};
  // Reads kHandshakeReadSize chunks until the blank line appears, giving up with nullopt once the
  // buffer grows past kMaxHandshakeRequest or the peer closes.
  while (buffer.size() <= kMaxHandshakeRequest) {
    // Searching before reading lets a request already in buffer be returned without another recv.
    const auto end = std::search(buffer.begin(), buffer.end(), kBlankLine.begin(), kBlankLine.end());
    if (end != buffer.end()) {
      // The returned request includes the blank line; anything after it stays in buffer for
      // next_event.
      std::string request(buffer.begin(), end + static_cast<std::ptrdiff_t>(kBlankLine.size()));
      buffer.erase(buffer.begin(), end + static_cast<std::ptrdiff_t>(kBlankLine.size()));
      return request;
    }
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) return std::nullopt;
    buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + n);
  }
  return std::nullopt;
}

// Reads frames until they amount to an event; the frames counted are added to `frames`.
std::optional<ClientEvent> next_event(int fd, std::vector<std::uint8_t>& buffer, MessageAssembler& assembler,
                                      std::size_t& frames) {
  std::array<std::uint8_t, 4096> chunk{};
  while (true) {
    // assembler.room() bounds the data frame by what the message being assembled can still take;
    // decoding is tried first so bytes already buffered are used before reading more.
    if (auto decoded = decode(buffer, assembler.room())) {
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(decoded->consumed));
      ++frames;
      auto event = assembler.take(std::move(decoded->frame));
      // An assembler error ends the wait with nullopt, as does any decode error that is not a
      // plain need for more bytes.
      if (!event) return std::nullopt;
      // Kind::None means the frame was absorbed as a fragment of an unfinished message, so reading
      // continues.
      if (event->kind != ClientEvent::Kind::None) return std::move(*event);
      continue;
    } else if (!needs_more_input(decoded.error())) {
      return std::nullopt;
    }
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) return std::nullopt;
    buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + n);
  }
}

TEST(BeastClient, HandshakeAndFramesInterop) {
  int fds[2];
  // fds[0] is read and written directly by the server code below; fds[1] is handed to the Beast
  // client thread.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const int server = fds[0];

  // Sizes 5, 300 and 70000 need the 7-bit, 16-bit and 64-bit length forms of a frame.
  const std::vector<std::string> client_messages = {"hello", std::string(300, 'm'), std::string(70000, 'L')};
  std::string client_error;
  std::string reply;
  std::jthread client([&, fd = fds[1]] {
    try {
      asio::io_context io;
      beast::websocket::stream<asio::local::stream_protocol::socket> ws(io);
      // assign hands the descriptor to the asio socket, which closes it when ws is destroyed.
      ws.next_layer().assign(asio::local::stream_protocol(), fd);
      ws.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& req) {
        req.set(beast::http::field::sec_websocket_protocol, "json, chat");
      }));
      ws.handshake("localhost", "/topics/square");
      ws.text(true);
      // With auto-fragment off, each message of the first round goes out as one frame.
      ws.auto_fragment(false);
      for (const auto& message : client_messages) ws.write(asio::buffer(message));
      // The same messages again, cut by the client into frames of at most 512 bytes.
      ws.auto_fragment(true);
      ws.write_buffer_bytes(512);
      for (const auto& message : client_messages) ws.write(asio::buffer(message));
      ws.ping("abc");
      beast::flat_buffer in;
      // The server's pong arrives first and is handled inside read; the following text frame ends
      // it.
      ws.read(in);  // the pong is consumed inside read; the text frame ends it
      reply = beast::buffers_to_string(in.data());
      ws.close(beast::websocket::close_code::normal);
    } catch (const std::exception& e) {
      client_error = e.what();
    }
  });

  std::vector<std::uint8_t> buffer;
  const auto request = read_request(server, buffer);
  ASSERT_TRUE(request.has_value());
  const auto handshake = parse_client_request(*request);
  ASSERT_TRUE(handshake.has_value()) << diagnostic(handshake.error());
  EXPECT_EQ(handshake->path, "/topics/square");
  // The "json, chat" header is split into two protocols in order.
  EXPECT_EQ(handshake->protocols, (std::vector<std::string>{"json", "chat"}));
  const std::string response = render_server_response(build_server_response(*handshake));
  ASSERT_TRUE(
      send_all(server, std::span(reinterpret_cast<const std::uint8_t*>(response.data()), response.size())));

  MessageAssembler assembler;
  std::size_t frames = 0;
  for (int round = 0; round < 2; ++round) {
    for (const auto& expected : client_messages) {
      const auto message = next_event(server, buffer, assembler, frames);
      ASSERT_TRUE(message.has_value());
      EXPECT_EQ(message->kind, ClientEvent::Kind::Message);
      EXPECT_EQ(message->opcode, Opcode::Text);
      EXPECT_EQ(message->payload.size(), expected.size());
      EXPECT_TRUE(
          std::equal(expected.begin(), expected.end(), message->payload.begin(), message->payload.end()));
    }
  }
  // Round one is 3 frames; in round two 5 and 300 bytes take one frame each and 70000 bytes in
  // frames of at most 512 take at least 137, so at least 142 frames against the threshold of 106.
  EXPECT_GT(frames, 2 * client_messages.size() + 100) << "the second round came in fragments";
  const auto ping = next_event(server, buffer, assembler, frames);
  ASSERT_TRUE(ping.has_value());
  ASSERT_EQ(ping->kind, ClientEvent::Kind::Ping);
  // The pong echoes the ping's payload, so the client sees "abc" back.
  EXPECT_TRUE(send_frame(server, Opcode::Pong, ping->payload));
  const std::string_view world = "world";
  EXPECT_TRUE(send_frame(server, Opcode::Text,
                         std::span(reinterpret_cast<const std::uint8_t*>(world.data()), world.size())));

  const auto close = next_event(server, buffer, assembler, frames);
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->kind, ClientEvent::Kind::Close);
  // The close payload is the status code, big-endian, with no reason.
  EXPECT_EQ(close->payload, (std::vector<std::uint8_t>{0x03, 0xE8}));  // 1000 normal
  // The client waits for a Close in return and then for the end of the connection.
  EXPECT_TRUE(send_frame(server, Opcode::Close, close_frame(1000, "").payload));
  ::close(server);
  // Joined before the checks because the client thread writes client_error and reply.
  client.join();
  EXPECT_EQ(client_error, "");
  EXPECT_EQ(reply, "world");
}

}  // namespace
}  // namespace kelvane::websocket

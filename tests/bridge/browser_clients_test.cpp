// What browsers and WebSocket libraries do that raw single-frame clients do not: messages
// sent in fragments, Binary messages of any bytes, credentials without an Authorization
// header, an Origin header, and answers to operations the server did not understand.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server_fixture.hpp"

namespace kelvane::wstest {
namespace {

using namespace std::chrono_literals;

std::string joined(std::initializer_list<std::vector<std::uint8_t>> frames) {
  std::string out;
  for (const auto& frame : frames) out.append(frame.begin(), frame.end());
  return out;
}

// Builds the expected 101 answer with a chosen subprotocol. It assumes kSwitchingProtocols ends
// with the blank line "\r\n\r\n": dropping its last two characters leaves the header block open
// for one more header line, and the closing blank line is then added back.
std::string switching_protocols(std::string_view protocol) {
  std::string answer(kSwitchingProtocols.substr(0, kSwitchingProtocols.size() - 2));
  return answer + "Sec-WebSocket-Protocol: " + std::string(protocol) + "\r\n\r\n";
}

TEST(BrowserClients, FragmentedMessagesAreHandledWhole) {
  ServerOptions options;
  options.topics = {topic("Raw", "/raw")};
  options.writer_topics = {"W", "Raw"};
  InProcessServer server(std::move(options));
  OpenClient c(server, "/", 1);
  // A second client opens on "/raw", the path declared for topic Raw, so its messages are samples
  // for that topic rather than operations.
  OpenClient path(server, "/raw", 2);

  // A subscribe in three fragments with a Ping between them: the Pong comes at once.
  ASSERT_TRUE(c.client.send_bytes(joined({client_frame(0x01, R"({"op":"sub)"), client_frame(0x89, "p")})));
  // 0x01 opens a Text message without FIN and 0x89 is a final Ping. The Pong comes back with the
  // ping's payload "p" while the subscribe is still half received.
  EXPECT_EQ(c.client.read_frame()->text(), "p");
  // 0x00 is a continuation without FIN and 0x80 the final continuation. Only now is the subscribe
  // text complete.
  ASSERT_TRUE(c.client.send_bytes(
      joined({client_frame(0x00, R"(scribe","topic")"), client_frame(0x80, R"(:"T"})")})));
  // frames_in counts the reassembled message, so three data fragments (and the ping) still give 1.
  EXPECT_EQ(server.wait_value(server.metrics().frames_in, 1), 1u) << "one message, not three";
  // The count of 1 shows that the fragmented subscribe did register client c on T.
  EXPECT_EQ(server.dispatch("T", bytes("x")), 1u);
  EXPECT_EQ(c.client.read_frame()->text(), R"({"op":"notify","topic":"T","data":"x"})");

  // A publish whose data spans 40 fragments of a Binary message.
  const std::string data(4000, 'd');
  const std::string publish = R"({"op":"publish","topic":"W","data":")" + data + "\"}";
  std::string fragments;
  // Cuts the publish text into 100-byte chunks. The first chunk carries opcode 0x02 (Binary) and
  // later ones 0x00 (continuation). The chunk with FIN 0x80 is the one whose end reaches the
  // text's end: the text is 36 + 4000 + 2 = 4038 bytes, so the chunk at 4000 is the last.
  for (std::size_t at = 0; at < publish.size(); at += 100) {
    const bool first = at == 0;
    const bool last = at + 100 >= publish.size();
    // A text short enough for one chunk would get both bits, 0x82.
    const auto frame = client_frame(static_cast<std::uint8_t>((last ? 0x80 : 0) | (first ? 0x02 : 0x00)),
                                    publish.substr(at, 100));
    fragments.append(frame.begin(), frame.end());
  }
  ASSERT_TRUE(c.client.send_bytes(fragments));
  EXPECT_EQ(server.wait_value(server.metrics().dds_samples_in, 1), 1u);
  // Only the data string's body reaches the writer. Plain 'd's have no escapes, so it equals data
  // exactly.
  EXPECT_EQ(server.writer("W").taken(), std::vector<std::string>{data});

  // On a topic path a Binary message of any bytes is the sample; a Text one must be text.
  ::testing::internal::CaptureStderr();
  // The literal begins with a NUL byte, so its length of 5 must be given explicitly or the string
  // would stop at that byte.
  const std::string raw("\x00\xff\xfe{\x80", 5);
  ASSERT_TRUE(path.client.send_bytes(
      joined({client_frame(0x02, raw.substr(0, 2)), client_frame(0x80, raw.substr(2))})));
  // 0x81 is a final Text frame. Its single 0xff byte is not valid UTF-8, so the path client gets
  // an error frame and nothing is published.
  ASSERT_TRUE(path.client.send_bytes(client_frame(0x81, "\xff")));
  EXPECT_EQ(
      path.client.read_frame()->text(),
      R"({"op":"error","code":400,"topic":"","reason":"utf8: invalid utf-8 sequence of 1 bytes from index 0"})");
  // Only the Binary message became a sample; its bytes went through unchanged even though they are
  // not text.
  EXPECT_EQ(server.writer("Raw").taken(), std::vector<std::string>{raw});
  // The log names conn=2, the path client, and repeats the reason sent in the error frame.
  EXPECT_EQ(
      ::testing::internal::GetCapturedStderr(),
      "[kelvane-ws-bridged] inbound err conn=2: utf8: invalid utf-8 sequence of 1 bytes from index 0\n");
}

TEST(BrowserClients, TextsThatAreNotOperationsAreAnswered) {
  ServerOptions options;
  options.topics = {topic("Path", "/path")};
  options.writer_topics = {"Path"};
  InProcessServer server(std::move(options));
  OpenClient c(server, "/", 1);
  // The 200-character op name checks that the reason quotes only its first 64 characters.
  const std::string long_op(200, 'o');
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"hello", "bad-json: expected `{`"},
      {"{", "bad-json: expected `}`"},
      {R"({"op"})", "bad-json: expected `:`"},
      {R"({op:"subscribe"})", R"(bad-json: expected `\"`)"},
      {R"({"op":"publish","topic":"T","data":"x})", "bad-json: unterminated string"},
      {R"({"topic":"T"})", "unknown-op: (missing)"},
      {R"({"op":"subscrbe","topic":"T"})", "unknown-op: subscrbe"},
      {R"({"op":"a\"b","topic":"T"})", R"(unknown-op: a\\\"b)"},
      {R"({"op":")" + long_op + R"(","topic":"T"})", "unknown-op: " + long_op.substr(0, 64)},
      {R"({"op":"subscribe"})", "missing-topic"},
      {R"({"op":"publish","topic":"T"})", "missing-data"},
  };
  // Each bad text gets exactly one error frame with code 400 and an empty topic. The reason is
  // embedded as a JSON string, so an op body that keeps its escape, a\"b, comes out with backslash
  // and quote escaped again as a\\\"b.
  for (const auto& c_ : cases) {
    ASSERT_TRUE(c.client.send_text(c_.text));
    const auto reply = c.client.read_frame();
    ASSERT_TRUE(reply) << c_.text;
    EXPECT_EQ(reply->text(), R"({"op":"error","code":400,"topic":"","reason":")" + c_.reason + "\"}")
        << c_.text;
  }
  // One error is counted per rejected text, 11 in all.
  EXPECT_EQ(server.metrics().errors->get(), std::size(cases));

  // On a topic path the same texts are samples, as before.
  OpenClient path(server, "/path", 2);
  // The same "hello" that was refused on "/" is a sample here.
  ASSERT_TRUE(path.client.send_text("hello"));
  EXPECT_EQ(server.wait_value(server.metrics().dds_samples_in, 1), 1u);
  // Waiting 200ms with no frame shows that a sample gets no reply.
  EXPECT_FALSE(path.client.read_frame(200ms)) << "no answer to a sample";
}

TEST(BrowserClients, SignInWithoutAnAuthorizationHeader) {
  ServerOptions options;
  options.security.auth_mode = "bearer";
  // The second token holds characters that are reserved in a URL query, which the percent-encoded
  // case below depends on.
  options.security.bearer_tokens = {{"tok-a", "alice"}, {"tok-b?/", "bob"}};
  // Only alice appears in either list of the Room entry.
  options.security.topic_acls = {{"Room", access::AclEntry{{"alice"}, {"alice"}}}};
  options.topics = {topic("Room", "/room")};
  InProcessServer server(std::move(options));
  // Credential offers are subprotocol values with the "kelvane.bearer." prefix; they are kept as
  // given.
  const std::string offer_a = "kelvane.bearer.dG9rLWE";
  const std::string offer_b = "kelvane.bearer.dG9rLWI_Lw";

  const struct {
    const char* label;
    std::string path;
    std::string headers;
    std::string answer;
  } admitted[] = {
      {"offer alone is selected", "/", "Sec-WebSocket-Protocol: " + offer_a + "\r\n",
       switching_protocols(offer_a)},
      {"another offer is selected", "/", "Sec-WebSocket-Protocol: " + offer_b + ", json\r\n",
       switching_protocols("json")},
      {"query parameter, path topic kept", "/room?access_token=tok-a", "", std::string(kSwitchingProtocols)},
      {"percent-encoded parameter", "/?x=1&access_token=tok-b%3F%2F", "", std::string(kSwitchingProtocols)},
      {"header beside an offer", "/",
       "Authorization: Bearer tok-a\r\nSec-WebSocket-Protocol: chat, " + offer_b + "\r\n",
       switching_protocols("chat")},
  };
  // The clients are kept in a vector so all five stay connected, and take ids 1 to 5, until
  // clear() drops them.
  std::vector<std::unique_ptr<WsClient>> open;
  for (const auto& a : admitted) {
    open.push_back(std::make_unique<WsClient>(server.port()));
    EXPECT_EQ(open.back()->upgrade(a.path, a.headers), a.answer) << a.label;
  }
  // The query-token connection (the third) holds its path topic.
  ASSERT_TRUE(server.wait_registered(3));
  // A delivery count of 1 shows that the query string did not stop "/room" from subscribing its
  // connection, and that no other admitted client holds Room.
  EXPECT_EQ(server.dispatch("Room", bytes("hi")), 1u);
  EXPECT_EQ(open[2]->read_frame()->text(), R"({"op":"notify","topic":"Room","data":"hi"})");
  open.clear();

  ::testing::internal::CaptureStderr();
  // The refusals rank credential sources: an Authorization header wins over an offer, and an offer
  // wins over an access_token parameter. An offer containing '+' is malformed rather than unknown.
  const struct {
    const char* label;
    std::string path;
    std::string headers;
    std::string log;
  } refused[] = {
      {"the header counts, not the offer", "/",
       "Authorization: Bearer nope\r\nSec-WebSocket-Protocol: " + offer_a + "\r\n",
       "credentials rejected: unknown bearer token"},
      {"offer beats parameter", "/?access_token=tok-a", "Sec-WebSocket-Protocol: kelvane.bearer.bm9wZQ\r\n",
       "credentials rejected: unknown bearer token"},
      {"offer not base64url", "/", "Sec-WebSocket-Protocol: kelvane.bearer.dG9r+LWE\r\n",
       "malformed credentials: bearer subprotocol: invalid base64url token"},
      {"unknown token in the target", "/?access_token=secret-guess", "",
       "credentials rejected: unknown bearer token"},
  };
  std::string expected_log;
  // Ids go on from 6 because the five admitted connections used 1 to 5.
  bridge::ConnectionId id = 6;
  for (const auto& r : refused) {
    WsClient client(server.port());
    // Waiting for connections_active to fall back to 0 keeps each refusal finished before the next
    // starts, so the log lines come in id order.
    EXPECT_TRUE(client.upgrade(r.path, r.headers).starts_with("HTTP/1.1 401 Unauthorized\r\n")) << r.label;
    EXPECT_EQ(server.wait_value(server.metrics().connections_active, 0), 0);
    expected_log +=
        "[kelvane-ws-bridged] auth reject conn=" + std::to_string(id++) + " reason=" + r.log + "\n";
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, expected_log);
  // The guessed token travelled in the request target but must not appear in any log line.
  EXPECT_EQ(log.find("secret-guess"), std::string::npos) << "a token in the target is never logged";
}

TEST(BrowserClients, OriginsOffTheListAreRefused) {
  ServerOptions options;
  // The list is compared case-insensitively, as the upper-case HTTPS case shows.
  options.security.allowed_origins = {"http://127.0.0.1:9090", "https://app.example"};
  InProcessServer server(std::move(options));
  ::testing::internal::CaptureStderr();
  const struct {
    std::string headers;
    bool admitted;
  } cases[] = {
      {"Origin: http://127.0.0.1:9090\r\n", true},
      {"Origin: HTTPS://APP.EXAMPLE\r\n", true},
      {"", true},  // not a browser
      {"Origin: https://evil.example\r\n", false},
      {"Origin: http://127.0.0.1:9090\r\nOrigin: null\r\n", false},
      {"Origin: http://a\"b\nc" + std::string(300, 'x') + "\r\n", false},
  };
  // Each client is a fresh connection, so the refused ones take ids 4 to 6 after the three
  // admitted ones.
  for (const auto& c : cases) {
    WsClient client(server.port());
    const std::string answer = client.upgrade("/", c.headers);
    if (c.admitted) {
      EXPECT_EQ(answer, kSwitchingProtocols) << c.headers;
    } else {
      // read_to_end picks up the body after the headers. Content-Length 17 is the length of
      // "forbidden: origin".
      EXPECT_EQ(answer + client.read_to_end(),
                "HTTP/1.1 403 Forbidden\r\nContent-Length: 17\r\nContent-Type: text/plain\r\nConnection: "
                "close\r\n\r\n"
                "forbidden: origin")
          << c.headers;
    }
  }
  // Two Origin headers are refused even when the first is allowed, and the later value, null, is
  // logged. The long origin is cut to 256 characters and then escaped, so its 12-character prefix
  // leaves 244 of the 300 x's, and the quote and newline show as \" and \n.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[kelvane-ws-bridged] origin reject conn=4 origin=https://evil.example\n"
            "[kelvane-ws-bridged] origin reject conn=5 origin=null\n"
            "[kelvane-ws-bridged] origin reject conn=6 origin=http://a\\\"b\\nc" +
                std::string(256 - 12, 'x') + "\n");
  // Each refused origin counts one error; admitted upgrades count none.
  EXPECT_EQ(server.metrics().errors->get(), 3u);
}

}  // namespace
}  // namespace kelvane::wstest

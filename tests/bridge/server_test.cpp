/*
 * These tests start a real bridge server on a loop-back port and drive it through raw sockets,
 * checking byte for byte what clients receive. They also check what the server logs to stderr and
 * how its metric counters move. Each test builds an InProcessServer from ServerOptions, opens
 * clients through WsClient or OpenClient, and then either sends frames or calls dispatch to act as
 * the DDS side. Connection ids are handed out in order of admission, starting at 1, so tests that
 * wait for a given id rely on opening their clients one after another. Tests that compare stderr
 * capture it around a single step and wait for the metric that marks the end of that step first,
 * because the loops write their log lines on their own threads.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server_fixture.hpp"

namespace kelvane::wstest {
namespace {

using namespace std::chrono_literals;

// Every pre-upgrade rejection gets a fixed HTTP answer and closes the connection; only the auth
// and ACL rejections log a line and count as errors.
TEST(BridgeServer, PreUpgradeAnswersByteForByte) {
  ServerOptions options;
  // Bearer mode with an ACL that lets only alice read Secret, so bob authenticates but is refused
  // on that topic.
  options.security.auth_mode = "bearer";
  options.security.bearer_tokens = {{"tok-alice", "alice"}, {"tok-bob", "bob"}};
  options.security.topic_acls = {{"Secret", access::AclEntry{{"alice"}, {}}}};
  options.topics = {topic("Secret")};
  InProcessServer server(std::move(options));

  // Each case pairs a raw request with the exact bytes of the answer and the stderr line expected,
  // where an empty log means nothing is written.
  const struct {
    std::string request;
    std::string answer;
    std::string log;
  } cases[] = {
      {"garbage\r\n\r\n", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", ""},
      {"GET /x HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Version: 8\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", ""},
      {upgrade_request("/"),
       "HTTP/1.1 401 Unauthorized\r\nContent-Length: 12\r\nContent-Type: text/plain\r\n"
       "WWW-Authenticate: Bearer realm=\"kelvane-ws\"\r\nConnection: close\r\n\r\nunauthorized",
       "auth reject conn=3 reason=missing credentials"},
      {upgrade_request("/", "Authorization: Bearer nope\r\n"),
       "HTTP/1.1 401 Unauthorized\r\nContent-Length: 12\r\nContent-Type: text/plain\r\n"
       "WWW-Authenticate: Bearer realm=\"kelvane-ws\"\r\nConnection: close\r\n\r\nunauthorized",
       "auth reject conn=4 reason=credentials rejected: unknown bearer token"},
      {upgrade_request("/topics/secret", "authorization:   Bearer tok-bob  \r\n"),
       "HTTP/1.1 403 Forbidden\r\nContent-Length: 25\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
       "forbidden: read on Secret",
       "acl reject conn=5 subject=bob topic=Secret"},
  };
  // Counts the cases that log, since only those raise the errors counter; the two 400 cases leave
  // it unchanged.
  std::uint64_t expected_errors = 0;
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    // Each case opens a fresh connection, so the ids in the log lines are 3, 4 and 5, after the
    // two malformed requests took 1 and 2.
    WsClient client(server.port());
    ASSERT_TRUE(client.send_bytes(c.request));
    EXPECT_EQ(client.read_to_end(), c.answer) << c.request;
    // Waiting for the connection to end before reading stderr makes sure its log line, written on
    // a loop thread, falls inside this capture.
    EXPECT_EQ(server.wait_value(server.metrics().connections_active, 0), 0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (c.log.empty()) {
      EXPECT_EQ(log, "");
    } else {
      ++expected_errors;
      EXPECT_EQ(log, "[kelvane-ws-bridged] " + c.log + "\n");
    }
  }
  // With the five cases above this is 3, one for each case that logs.
  EXPECT_EQ(server.metrics().errors->get(), expected_errors);
  // Every accepted socket counts, including the two that never got past HTTP parsing.
  EXPECT_EQ(server.metrics().connections_total->get(), 5u);

  // The subject that may read the path topic is admitted.
  WsClient alice(server.port());
  // The same path that gave bob 403 admits alice, which shows the path maps to Secret and that the
  // 403 came from the ACL, not from the path. The bob case also checks a lower-case header name
  // and padded whitespace around the token.
  EXPECT_EQ(alice.upgrade("/topics/secret", "Authorization: Bearer tok-alice\r\n"), kSwitchingProtocols);
}

// Control frames are answered or dropped without reaching the message handling.
TEST(BridgeServer, PingIsAnsweredAndControlFramesDiscarded) {
  InProcessServer server({});
  OpenClient c(server, "/", 1);
  // A pong nobody asked for and a reserved control opcode are both sent before the ping. Because
  // the first frame read back is the pong, neither of them produced a reply or ended the
  // connection.
  ASSERT_TRUE(c.client.send_bytes(client_frame(0x8A, "unsolicited pong")));
  ASSERT_TRUE(c.client.send_bytes(client_frame(0x8B, "reserved control")));
  ASSERT_TRUE(c.client.send_bytes(client_frame(0x89, "abc")));
  const auto pong = c.client.read_frame();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->byte0, 0x8A);
  EXPECT_EQ(pong->text(), "abc");
  // A ping does not count as an inbound frame, and neither do the two dropped control frames.
  EXPECT_EQ(server.metrics().frames_in->get(), 0u) << "only Text and Binary frames count";
}

// Shows that subscriptions route dispatch to the right clients and that an unsubscribe stops
// delivery.
TEST(BridgeServer, SubscribeDispatchUnsubscribe) {
  InProcessServer server({});
  OpenClient a(server, "/", 1);
  OpenClient b(server, "/", 2);
  // Two frames in one segment are both handled before the next read.
  std::vector<std::uint8_t> both = client_frame(0x81, R"({"op":"subscribe","topic":"T"})");
  // A Binary frame carrying a subscribe op with an extra id field is handled the same as a Text
  // one.
  const auto second = client_frame(0x82, R"({"op":"subscribe","topic":"U","id":"x"})");
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_TRUE(a.client.send_bytes(both));
  ASSERT_TRUE(b.client.send_text(R"({"op":"subscribe","topic":"T"})"));
  // Waiting for three inbound frames means both subscriptions on a and the one on b are registered
  // before dispatch runs.
  EXPECT_EQ(server.wait_value(server.metrics().frames_in, 3), 3u);

  // dispatch returns the number of subscribers the sample was handed to: both clients for T, only
  // a for U.
  EXPECT_EQ(server.dispatch("T", bytes(R"({"v":1})")), 2u);
  // A payload that is not JSON, with a newline, reaches the client as an escaped JSON string in
  // the data field.
  EXPECT_EQ(server.dispatch("U", bytes("hi\n")), 1u);
  for (auto* c : {&a, &b}) {
    const auto frame = c->client.read_frame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->byte0, 0x81);
    EXPECT_EQ(frame->text(), R"({"op":"notify","topic":"T","data":{"v":1}})");
  }
  EXPECT_EQ(a.client.read_frame()->text(), R"({"op":"notify","topic":"U","data":"hi\n"})");
  // frames_out is raised once a notify has been sent, so waiting for it makes the byte count below
  // final.
  EXPECT_EQ(server.wait_value(server.metrics().frames_out, 3), 3u);
  // Header 2 bytes + 42, 42 and 41 bytes of text.
  EXPECT_EQ(server.metrics().bytes_out->get(), 2u + 42 + 2 + 42 + 2 + 41);

  // After a unsubscribes, T has only b left, so the next dispatch to T counts 1.
  ASSERT_TRUE(a.client.send_text(R"({"op":"unsubscribe","topic":"T"})"));
  EXPECT_EQ(server.wait_value(server.metrics().frames_in, 4), 4u);
  EXPECT_EQ(server.dispatch("T", bytes("x")), 1u);
  EXPECT_EQ(b.client.read_frame()->text(), R"({"op":"notify","topic":"T","data":"x"})");
  EXPECT_FALSE(a.client.read_frame(300ms).has_value()) << "nothing after unsubscribe";
}

// An ACL refusal of an operation answers with a 403 error frame, logs one line and counts one
// error, but the connection stays open and usable.
TEST(BridgeServer, AccessDenialsAnswerWithErrorFramesAndKeepTheConnection) {
  ServerOptions options;
  options.security.auth_mode = "bearer";
  options.security.bearer_tokens = {{"tok", "carol"}};
  // The first AclEntry list grants reading and the second writing: carol may read T but not write
  // it, and Other has no entry, so reading it is refused.
  options.security.topic_acls = {{"T", access::AclEntry{{"carol"}, {}}}};
  options.writer_topics = {"T"};
  InProcessServer server(std::move(options));
  WsClient client(server.port());
  ASSERT_EQ(client.upgrade("/", "Authorization: Bearer tok\r\n"), kSwitchingProtocols);
  ASSERT_TRUE(server.wait_registered(1));

  ::testing::internal::CaptureStderr();
  // Each request is answered before the next is sent, so the two error frames and the two log
  // lines come in a known order.
  ASSERT_TRUE(client.send_text(R"({"op":"subscribe","topic":"Other"})"));
  EXPECT_EQ(client.read_frame()->text(),
            R"({"op":"error","code":403,"topic":"Other","reason":"acl-deny-read"})");
  ASSERT_TRUE(client.send_text(R"({"op":"publish","topic":"T","data":1})"));
  EXPECT_EQ(client.read_frame()->text(),
            R"({"op":"error","code":403,"topic":"T","reason":"acl-deny-write"})");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[kelvane-ws-bridged] acl-deny conn=1 subject=carol read Other\n"
            "[kelvane-ws-bridged] acl-deny conn=1 subject=carol write T\n");
  EXPECT_EQ(server.metrics().errors->get(), 2u);
  // The refused publish never reached the recording writer.
  EXPECT_TRUE(server.writer("T").taken().empty());

  // The same connection can still subscribe to a topic it may read, and then receives samples on
  // it.
  ASSERT_TRUE(client.send_text(R"({"op":"subscribe","topic":"T"})"));
  EXPECT_EQ(server.wait_value(server.metrics().frames_in, 3), 3u);
  EXPECT_EQ(server.dispatch("T", bytes("ok")), 1u);
  EXPECT_EQ(client.read_frame()->text(), R"({"op":"notify","topic":"T","data":"ok"})");
}

// Read access is checked again at delivery; samples of topics the subject may and may not
// read, interleaved, each get their own verdict.
TEST(BridgeServer, ReadAccessIsCheckedAtDeliveryForEveryTopic) {
  // Carol may read T but not U, where only dave is listed.
  ServerOptions options;
  options.security.auth_mode = "bearer";
  options.security.bearer_tokens = {{"tok", "carol"}};
  options.security.topic_acls = {{"T", access::AclEntry{{"carol"}, {}}},
                                 {"U", access::AclEntry{{"dave"}, {}}}};
  InProcessServer server(std::move(options));
  WsClient client(server.port());
  ASSERT_EQ(client.upgrade("/", "Authorization: Bearer tok\r\n"), kSwitchingProtocols);
  ASSERT_TRUE(server.wait_registered(1));
  ASSERT_TRUE(client.send_text(R"({"op":"subscribe","topic":"T"})"));
  EXPECT_EQ(server.wait_value(server.metrics().frames_in, 1), 1u);
  {
    // A subscription the subject may not read, as one made before a change of its rights.
    const std::lock_guard lock(server.state().router->mutex);
    // Subscribing through the router directly skips the subscribe-time ACL check, leaving
    // connection 1 subscribed to U.
    ASSERT_EQ(server.state().router->router.subscribe(1, "U"), bridge::SubscribeResult::Subscribed);
  }
  for (const char* sample : {"1", "2", "3"}) {
    // dispatch still counts the U subscriber, so the read check made at delivery drops the sample
    // afterwards, not here.
    EXPECT_EQ(server.dispatch("U", bytes("secret")), 1u);
    EXPECT_EQ(server.dispatch("T", bytes(sample)), 1u);
  }
  // The three T samples arrive in order with none of the U samples between them, even though the
  // two topics were dispatched interleaved.
  for (const char* sample : {"1", "2", "3"}) {
    EXPECT_EQ(client.read_frame()->text(),
              R"({"op":"notify","topic":"T","data":")" + std::string(sample) + "\"}");
  }
  // The U samples are dropped silently at delivery: no frame is sent for them, and the check below
  // shows no error is counted either.
  EXPECT_FALSE(client.read_frame(300ms).has_value()) << "nothing of U";
  EXPECT_EQ(server.metrics().errors->get(), 0u);
}

// Checks that publish ops reach the matching topic writer with the data field's raw text, and how
// a missing or failing writer is handled.
TEST(BridgeServer, PublishGoesThroughTheTopicWriter) {
  ServerOptions options;
  options.writer_topics = {"T", "Broken"};
  InProcessServer server(std::move(options));
  OpenClient c(server, "/", 1);
  // The failing writer refuses with a refusal that is not about room, so the sample is dropped at
  // once with the error's name.
  server.writer("Broken").fail = true;

  ::testing::internal::CaptureStderr();
  // Object data is written as its exact JSON text, and a bracket inside a string does not end the
  // object early.
  ASSERT_TRUE(c.client.send_text(R"({"op":"publish","topic":"T","data":{"x":[1,"]"]}})"));
  // String data is written as the text between the quotes, with its escape sequence left as
  // written and not decoded.
  ASSERT_TRUE(c.client.send_text(R"({"op":"publish","topic":"T","data":"a\nb"})"));
  ASSERT_TRUE(c.client.send_text(R"({"op":"publish","topic":"NoWriter","data":1})"));
  ASSERT_TRUE(c.client.send_text(R"({"op":"publish","topic":"Broken","data":1})"));
  // On a connection without a path topic, plain text is not a valid op and is answered with a 400
  // bad-json error.
  ASSERT_TRUE(c.client.send_text("hello"));  // no path topic: not an operation
  // The first reply is the bad-json error, so neither the NoWriter publish nor the Broken publish
  // sent a frame back to the client.
  EXPECT_EQ(c.client.read_frame()->text(),
            R"({"op":"error","code":400,"topic":"","reason":"bad-json: expected `{`"})");
  EXPECT_EQ(server.wait_value(server.metrics().frames_in, 5), 5u);
  // Two errors in all; the stderr check below shows that of the publishes, only the Broken write
  // logs a line.
  EXPECT_EQ(server.wait_value(server.metrics().errors, 2), 2u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[kelvane-ws-bridged] inbound err conn=1: dds-write: Timeout\n");
  EXPECT_EQ(server.writer("T").taken(), (std::vector<std::string>{R"({"x":[1,"]"]})", R"(a\nb)"}));
  // Only the two samples the writer accepted count as DDS samples in.
  EXPECT_EQ(server.metrics().dds_samples_in->get(), 2u);
}

// A writer without room holds the client's publish back, and the client is not read
// meanwhile: once the writer has room every sample goes through, in order. A writer that
// stays full past the wait limit drops that one sample with an error line.
TEST(BridgeServer, PublishWaitsForRoomInAFullWriter) {
  ServerOptions options;
  options.writer_topics = {"T"};
  // A full writer is given up on after 300 ms, which the second half of the test relies on.
  options.limits.publish_wait_limit = 300ms;
  InProcessServer server(std::move(options));
  OpenClient c(server, "/", 1);
  RecordingWriter& writer = server.writer("T");
  {
    const std::lock_guard lock(writer.mutex);
    // Set under the writer's mutex, because the publish lambda reads full on a loop thread.
    writer.full = true;
  }
  for (const char* data : {"1", "2", "3"}) {
    ASSERT_TRUE(c.client.send_text(R"({"op":"publish","topic":"T","data":")" + std::string(data) + "\"}"));
  }
  EXPECT_TRUE(server.wait_until([&] {
    const std::lock_guard lock(writer.mutex);
    // At least three refusals show the first sample being written again and again while the writer
    // is full.
    return writer.refusals >= 3;  // retried, not given up
  }));
  // Only the first publish has been read; the server stops reading the socket while a publish
  // waits for room, which keeps the samples in order.
  EXPECT_EQ(server.metrics().frames_in->get(), 1u);  // the rest wait unread
  {
    const std::lock_guard lock(writer.mutex);
    // Clearing full without make_room wakes nobody, so the samples here go through on the periodic
    // retry.
    writer.full = false;
  }
  // All three held samples go through in the order they were sent, and none is counted as an
  // error.
  EXPECT_EQ(server.wait_value(server.metrics().dds_samples_in, 3), 3u);
  EXPECT_EQ(writer.taken(), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(server.metrics().errors->get(), 0u);

  ::testing::internal::CaptureStderr();
  {
    const std::lock_guard lock(writer.mutex);
    writer.full = true;
  }
  // With the writer full for longer than publish_wait_limit, this sample is dropped and logged
  // with the writer's own refusal reason.
  ASSERT_TRUE(c.client.send_text(R"({"op":"publish","topic":"T","data":"lost"})"));
  EXPECT_EQ(server.wait_value(server.metrics().errors, 1), 1u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[kelvane-ws-bridged] inbound err conn=1: dds-write: OutOfResources\n");
  {
    const std::lock_guard lock(writer.mutex);
    writer.full = false;
  }
  // After a dropped sample the connection goes on reading: the next publish goes through as the
  // fourth sample.
  ASSERT_TRUE(c.client.send_text(R"({"op":"publish","topic":"T","data":"4"})"));
  EXPECT_EQ(server.wait_value(server.metrics().dds_samples_in, 4), 4u);
  EXPECT_EQ(writer.taken().back(), "4");
}

// The writer's wake-up moves a waiting publish on at once; the periodic retry (here an
// hour away) is only the fallback for room that wakes no one.
TEST(BridgeServer, WriterWakeUpMovesAWaitingPublishOn) {
  ServerOptions options;
  options.writer_topics = {"T"};
  // With an hour between retries, only the writer's wake-up can move the waiting sample on within
  // the test's waits.
  options.limits.publish_retry_interval = std::chrono::hours(1);
  InProcessServer server(std::move(options));
  OpenClient c(server, "/", 1);
  RecordingWriter& writer = server.writer("T");
  {
    const std::lock_guard lock(writer.mutex);
    writer.full = true;
  }
  for (const char* data : {"1", "2"}) {
    ASSERT_TRUE(c.client.send_text(R"({"op":"publish","topic":"T","data":")" + std::string(data) + "\"}"));
  }
  ASSERT_TRUE(server.wait_until([&] {
    const std::lock_guard lock(writer.mutex);
    // One registered waiter, even though sample 1 was refused and sample 2 sits unread behind it.
    return writer.waiters.size() == 1;  // asked once, however many retries
  }));
  // make_room clears full and calls the stored wake-up outside the writer's mutex, which lets the
  // server write both samples.
  writer.make_room();
  EXPECT_EQ(server.wait_value(server.metrics().dds_samples_in, 2), 2u);
  EXPECT_EQ(writer.taken(), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(server.metrics().errors->get(), 0u);
}

// A connection whose path names a configured topic is subscribed to it, and its text frames are
// published raw to that topic's writer.
TEST(BridgeServer, PathTopicSubscribesAndPublishesRawText) {
  ServerOptions options;
  options.topics = {topic("Chat::Room"), topic("Custom", "/custom/path")};
  options.writer_topics = {"Chat::Room"};
  InProcessServer server(std::move(options));
  // /topics/chat/room resolves to Chat::Room; /custom/path uses the topic's own ws_path.
  OpenClient chat(server, "/topics/chat/room", 1);
  OpenClient custom(server, "/custom/path", 2);
  // /topics/other names no configured topic.
  OpenClient other(server, "/topics/other", 3);
  // With a query string the path does not match Custom: the dispatch below reaches only one Custom
  // subscriber.
  OpenClient query(server, "/custom/path?x=1", 4);

  EXPECT_EQ(server.dispatch("Chat::Room", bytes("a")), 1u);
  EXPECT_EQ(server.dispatch("Custom", bytes("b")), 1u);
  EXPECT_EQ(chat.client.read_frame()->text(), R"({"op":"notify","topic":"Chat::Room","data":"a"})");
  EXPECT_EQ(custom.client.read_frame()->text(), R"({"op":"notify","topic":"Custom","data":"b"})");

  // On a path-topic connection plain text is written to the writer as it is, with no op parsing.
  ASSERT_TRUE(chat.client.send_text("hello"));
  // A publish op without data is not treated as an op here but written raw like any other text.
  ASSERT_TRUE(chat.client.send_text(R"({"op":"publish","topic":"Chat::Room"})"));  // MissingData: raw too
  // Text on a path with no topic is read and counted, but written nowhere and not answered.
  ASSERT_TRUE(other.client.send_text("ignored"));
  // Three inbound frames: the two on chat and the one on other.
  EXPECT_EQ(server.wait_value(server.metrics().frames_in, 3), 3u);
  EXPECT_EQ(server.writer("Chat::Room").taken(),
            (std::vector<std::string>{"hello", R"({"op":"publish","topic":"Chat::Room"})"}));
}

// A connection may hold kMaxSubscriptionsPerConnection subscriptions; the next one is refused with
// 429 while the others stay.
TEST(BridgeServer, SubscriptionsBeyondTheCapAreRefusedWithAnErrorReply) {
  InProcessServer server({});
  OpenClient c(server, "/", 1);
  std::vector<std::uint8_t> burst;
  // Using <= sends one more subscription than the cap, so only the last one, with index equal to
  // the cap, is over it.
  for (std::size_t i = 0; i <= bridge::kMaxSubscriptionsPerConnection; ++i) {
    const auto frame = client_frame(0x81, R"({"op":"subscribe","topic":"t)" + std::to_string(i) + R"("})");
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  // Sent as a single write, so the refusal is the first frame the client gets back.
  ASSERT_TRUE(c.client.send_bytes(burst));
  const std::string refused = "t" + std::to_string(bridge::kMaxSubscriptionsPerConnection);
  EXPECT_EQ(c.client.read_frame()->text(),
            R"({"op":"error","code":429,"topic":")" + refused + R"(","reason":"too-many-subscriptions"})");
  EXPECT_EQ(server.metrics().errors->get(), 1u);
  // The refused topic has no subscriber, while the topics within the cap do.
  EXPECT_EQ(server.dispatch(refused, bytes("x")), 0u);
  EXPECT_EQ(server.dispatch("t0", bytes("x")), 1u);

  // The connection's topics leave with it; topics nobody holds leave no entry behind.
  ASSERT_TRUE(c.client.send_bytes(client_frame(0x88, "")));
  // An empty Close ends the connection; waiting for zero active connections makes the router
  // cleanup below visible.
  EXPECT_EQ(server.wait_value(server.metrics().connections_active, 0), 0);
  const std::lock_guard lock(server.state().router->mutex);
  // Every topic that only this connection held is removed from the router, not just left empty.
  EXPECT_EQ(server.state().router->router.topic_count(), 0u);
}

// Bad UTF-8 is reported to the client and logged as an error, but the connection stays open.
TEST(BridgeServer, InvalidUtf8IsReportedAndTheConnectionGoesOn) {
  InProcessServer server({});
  OpenClient c(server, "/", 1);
  ::testing::internal::CaptureStderr();
  // The Binary opcode 0x82 is still checked as UTF-8; the bad byte 0xff sits at index 2.
  ASSERT_TRUE(c.client.send_bytes(client_frame(0x82, "ab\xff")));
  // The ping after the bad frame is still answered, which shows the connection went on.
  ASSERT_TRUE(c.client.send_bytes(client_frame(0x89, "still")));
  EXPECT_EQ(
      c.client.read_frame()->text(),
      R"({"op":"error","code":400,"topic":"","reason":"utf8: invalid utf-8 sequence of 1 bytes from index 2"})");
  EXPECT_EQ(c.client.read_frame()->text(), "still");
  EXPECT_EQ(
      ::testing::internal::GetCapturedStderr(),
      "[kelvane-ws-bridged] inbound err conn=1: utf8: invalid utf-8 sequence of 1 bytes from index 2\n");
  EXPECT_EQ(server.metrics().errors->get(), 1u);
  // Only the three payload bytes of the rejected Binary frame count as inbound bytes; the ping's
  // payload does not.
  EXPECT_EQ(server.metrics().bytes_in->get(), 3u);
}

// Every malformed frame stream logs one frame error and ends with a Close carrying a
// protocol-error status or a too-big status.
TEST(BridgeServer, BrokenFrameStreamsEndWithCloseStatus) {
  // Built by close_frame_bytes as 0x88, the payload length, the status in big-endian order and the
  // reason text.
  const std::string protocol_error = close_frame_bytes(1002, "protocol error");
  const std::string too_big = close_frame_bytes(1009, "message too big");
  // Joins several frames into one byte string so they reach the server in one write.
  const auto frames = [](std::initializer_list<std::vector<std::uint8_t>> list) {
    std::string out;
    for (const auto& frame : list) out.append(frame.begin(), frame.end());
    return out;
  };
  // 64 bytes of the 100-byte limit taken, then a Continuation announcing 37 more.
  std::string over_limit = frames({client_frame(0x01, std::string(64, 'a'))});
  // Second byte 0xA5 is the mask bit plus a length of 37, so the continuation would bring the
  // message to 64 + 37 = 101 bytes, one over the limit. The header alone is enough for the server
  // to refuse it.
  over_limit += std::string("\x00\xA5", 2);
  // Each case is a stream, the Close the client must get last and the log line. Among them, a ping
  // inside a fragmented message is allowed but a new data frame is not. In the 60 + 40 + 1 case
  // the message reaches the 100-byte limit exactly, and the final byte then overflows it. The raw
  // headers test a 16-bit length used for 125, a non-final ping, a ping longer than 125 bytes, a
  // 64-bit length with its top bit set, and one of 2^32 + 1.
  const struct {
    std::string frame;
    std::string close;
    std::string log;
  } cases[] = {
      {std::string("\x81\x05hello", 7), protocol_error, "frame: Unmasked"},
      {frames({client_frame(0xC1, "x")}), protocol_error, "frame: ReservedBits"},
      {frames({client_frame(0x01, "a"), client_frame(0xA0, "b")}), protocol_error, "frame: ReservedBits"},
      {frames({client_frame(0x80, "x")}), protocol_error, "frame: ContinuationWithoutStart"},
      {frames({client_frame(0x81, R"({"op":"unsubscribe","topic":"T"})"), client_frame(0x80, "x")}),
       protocol_error, "frame: ContinuationWithoutStart"},
      {frames({client_frame(0x01, "a"), client_frame(0x89, ""), client_frame(0x81, "b")}), protocol_error,
       "frame: MessageInterrupted"},
      {frames({client_frame(0x02, "a"), client_frame(0x02, "b")}), protocol_error,
       "frame: MessageInterrupted"},
      {frames({client_frame(0x01, std::string(60, 'a')), client_frame(0x00, std::string(40, 'b')),
               client_frame(0x80, "c")}),
       too_big, "frame: PayloadTooLarge"},
      {over_limit, too_big, "frame: PayloadTooLarge"},
      {frames({client_frame(0x82, std::string(101, 'x'))}), too_big, "frame: PayloadTooLarge"},
      {std::string("\x81\xFE\x00\x7D", 4), close_frame_bytes(1002, "protocol error"),
       "frame: NonMinimalLength"},
      {std::string("\x09\x80", 2), close_frame_bytes(1002, "protocol error"), "frame: FragmentedControl"},
      {std::string("\x89\xFE\x00\x7E", 4), close_frame_bytes(1002, "protocol error"),
       "frame: ControlTooLong"},
      {std::string("\x82\xFF\x80\x00\x00\x00\x00\x00\x00\x00", 10), close_frame_bytes(1002, "protocol error"),
       "frame: LengthOverflow"},
      {std::string("\x82\xFF\x00\x00\x00\x00\x01\x00\x00\x01", 10),
       close_frame_bytes(1009, "message too big"), "frame: PayloadTooLarge"},
  };
  // A fresh server for each case keeps the connection id at 1 and the errors counter at exactly
  // one per case.
  for (const auto& c : cases) {
    ServerOptions options;
    // The 100-byte limit that the PayloadTooLarge cases are measured against.
    options.limits.max_message_size = 100;
    InProcessServer server(std::move(options));
    OpenClient client(server, "/", 1);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(client.client.send_bytes(c.frame));
    // The Close ends the stream whatever came before it (a Pong, say).
    const std::string received = client.client.read_to_end();
    EXPECT_TRUE(received.ends_with(c.close)) << c.log;
    EXPECT_EQ(server.wait_value(server.metrics().connections_active, 0), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[kelvane-ws-bridged] inbound err conn=1: " + c.log + "\n");
    EXPECT_EQ(server.metrics().errors->get(), 1u);
  }
}

// A client Close is answered with a Close carrying only its status, and the connection then ends
// and leaves the router.
TEST(BridgeServer, ClientCloseIsEchoedThenClosed) {
  InProcessServer server({});
  OpenClient c(server, "/", 1);
  ASSERT_TRUE(c.client.send_text(R"({"op":"subscribe","topic":"T"})"));
  // A Close payload of a two-byte status followed by the reason bye.
  ASSERT_TRUE(c.client.send_bytes(client_frame(0x88, std::string("\x03\xe8") + "bye")));
  EXPECT_EQ(c.client.read_to_end(), std::string("\x88\x02\x03\xe8", 4)) << "the status, without the reason";
  EXPECT_EQ(server.wait_value(server.metrics().connections_active, 0), 0);
  const std::lock_guard lock(server.state().router->mutex);
  // Once the connection ends, its id and its subscriptions are removed from the router.
  EXPECT_FALSE(server.state().router->router.is_registered(1));
  EXPECT_EQ(server.state().router->router.subscribers("T"), nullptr)
      << "a topic without subscribers has no entry";
}

// Shutdown sends the close for going away to every open connection, last in its stream, and waits
// for them to end.
TEST(BridgeServer, ShutdownSendsGoingAwayToEveryOpenConnection) {
  InProcessServer server({});
  OpenClient idle(server, "/", 1);
  OpenClient busy(server, "/", 2);
  ASSERT_TRUE(busy.client.send_text(R"({"op":"subscribe","topic":"T"})"));
  EXPECT_EQ(server.wait_value(server.metrics().frames_in, 1), 1u);
  // Fifty samples for busy are queued before shutdown starts, so its Close may come behind notify
  // frames.
  for (int i = 0; i < 50; ++i) (void)server.dispatch("T", bytes("sample"));
  server.shutdown();

  const std::string going_away = close_frame_bytes(1001, "going away");
  // Length 12 is 2 status bytes plus the 10 of going away, and 1001 is 0x03E9 in big-endian order.
  EXPECT_EQ(going_away.substr(0, 4), std::string("\x88\x0C\x03\xE9", 4));
  EXPECT_EQ(idle.client.read_to_end(), going_away);
  // Samples still queued may be dropped, but the Close frame comes last in any case.
  const std::string busy_bytes = busy.client.read_to_end();
  ASSERT_GE(busy_bytes.size(), going_away.size());
  // Only the tail is compared, since how many of the queued notifies were sent before the Close is
  // not fixed.
  EXPECT_EQ(busy_bytes.substr(busy_bytes.size() - going_away.size()), going_away);
  // Read straight away with no wait: shutdown has already returned, so every connection is over.
  EXPECT_EQ(server.metrics().connections_active->get(), 0) << "shutdown waits for connections to end";
}

// A client that does not read is closed once its outbound queue passes max_queued_bytes, while a
// reading client on the same topic gets every sample.
TEST(BridgeServer, SlowConsumerIsClosedWithoutSlowingOthers) {
  ServerOptions options;
  // 2 MiB per connection, against 32 MiB dispatched to each client.
  options.limits.max_queued_bytes = std::size_t{2} << 20;
  options.limits.send_stall_limit = 60s;  // the queue bound, not the stall limit, is under test
  InProcessServer server(std::move(options));
  OpenClient slow(server, "/", 1);
  OpenClient fast(server, "/", 2);
  for (auto* c : {&slow, &fast}) ASSERT_TRUE(c->client.send_text(R"({"op":"subscribe","topic":"T"})"));
  EXPECT_EQ(server.wait_value(server.metrics().frames_in, 2), 2u);

  constexpr std::size_t kSamples = 128;
  // 256 KiB times 128 samples is 32 MiB.
  const SharedBytes payload = bytes(std::string(std::size_t{256} << 10, 'x'));  // 256 KiB each, 32 MiB in all
  std::atomic<std::size_t> fast_frames{0};
  std::thread fast_reader([&] {
    while (auto frame = fast.client.read_frame()) {
      // Only Text frames count, so any control frame in the stream is skipped.
      if (frame->opcode() == 0x1 && ++fast_frames == kSamples) break;
    }
  });
  ::testing::internal::CaptureStderr();
  // The sum of the dispatch counts: 2 per sample while slow is still subscribed, and 1 after it
  // has been closed.
  std::size_t delivered = 0;
  for (std::size_t i = 0; i < kSamples; ++i) {
    delivered += server.dispatch("T", payload);
    // Paced like a DDS reader that waits for its client: the next sample comes once the
    // reading client has this one.
    for (int wait = 0; wait < 2500 && fast_frames.load() <= i; ++wait) std::this_thread::sleep_for(2ms);
  }
  // The reader stops once it has counted kSamples notify frames.
  fast_reader.join();
  EXPECT_EQ(fast_frames.load(), kSamples) << "the reading client gets every sample";
  // Fewer than 256 deliveries means slow stopped receiving before the end.
  EXPECT_LT(delivered, 2u * kSamples) << "the slow client's queue overflowed";

  // The slow client finally reads: some notifies, then the policy Close, then the end.
  std::optional<ServerFrame> last;
  while (auto frame = slow.client.read_frame()) last = std::move(frame);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->byte0, 0x88);
  EXPECT_EQ(last->text(), std::string("\x03\xF0", 2) + "outbound queue limit");
  // Only fast is still connected.
  EXPECT_EQ(server.wait_value(server.metrics().connections_active, 1), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[kelvane-ws-bridged] slow consumer conn=1: outbound queue over its limit, closing\n");
  EXPECT_EQ(server.metrics().errors->get(), 1u);
}

// A client that stays subscribed but stops reading is dropped once sending has made no progress
// for send_stall_limit.
TEST(BridgeServer, ClientThatStopsReadingIsDroppedAfterTheStallLimit) {
  ServerOptions options;
  options.limits.send_stall_limit = 200ms;
  InProcessServer server(std::move(options));
  OpenClient stalled(server, "/", 1);
  ASSERT_TRUE(stalled.client.send_text(R"({"op":"subscribe","topic":"T"})"));
  EXPECT_EQ(server.wait_value(server.metrics().frames_in, 1), 1u);

  ::testing::internal::CaptureStderr();
  // 32 MiB: more than the socket buffers hold, less than the queue bound.
  const SharedBytes payload = bytes(std::string(std::size_t{256} << 10, 'x'));
  // Each dispatch counts the client, so the default queue bound never overflows and the stall
  // limit alone ends the connection.
  for (int i = 0; i < 128; ++i) EXPECT_EQ(server.dispatch("T", payload), 1u);
  EXPECT_EQ(server.wait_value(server.metrics().connections_active, 0), 0) << "the stalled connection ended";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[kelvane-ws-bridged] send stalled conn=1: client not reading, closing\n");
  EXPECT_EQ(server.metrics().errors->get(), 1u);
  // The connection ended before all 128 notifies could be sent.
  EXPECT_LT(server.metrics().frames_out->get(), 128u);
}

// The kernel tends to wake the same loop for every new connection; the loops must still
// share the clients, or one core serves them all.
TEST(BridgeServer, ConnectionsAreSpreadOverTheLoops) {
  // Nine clients over three loops should come to three each.
  constexpr std::size_t kLoops = 3;
  constexpr std::size_t kClients = 9;
  ServerOptions options;
  options.writer_topics = {"T"};
  options.loops = kLoops;
  InProcessServer server(std::move(options));
  std::vector<std::unique_ptr<OpenClient>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    // Each client is opened and publishes before the next is opened, so the ids run 1 to 9 in
    // order.
    clients.push_back(std::make_unique<OpenClient>(server, "/", i + 1));
    ASSERT_TRUE(clients.back()->client.send_text(R"({"op":"publish","topic":"T","data":1})"));
  }
  ASSERT_TRUE(server.wait_until([&] { return server.writer("T").taken().size() == kClients; }));
  std::map<std::string, std::size_t> per_loop;
  {
    const std::lock_guard lock(server.writer("T").mutex);
    // The writer records the name of the thread that called write, which is the loop serving that
    // connection.
    for (const std::string& thread : server.writer("T").threads) ++per_loop[thread];
  }
  EXPECT_EQ(per_loop, (std::map<std::string, std::size_t>{
                          {"kelvane-ws-io-0", 3}, {"kelvane-ws-io-1", 3}, {"kelvane-ws-io-2", 3}}));
}

// A client over max_connections gets a 503 without sending a request, and its refusal is logged.
TEST(BridgeServer, ConnectionsBeyondTheLimitGet503) {
  ServerOptions options;
  options.limits.max_connections = 1;
  InProcessServer server(std::move(options));
  OpenClient first(server, "/", 1);
  ::testing::internal::CaptureStderr();
  WsClient second(server.port());
  EXPECT_EQ(second.read_to_end(),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[kelvane-ws-bridged] connection limit of 1 reached, refusing a client\n");
  // Closing the only admitted connection frees its slot.
  first.client.send_bytes(client_frame(0x88, ""));
  // A Close with no payload is echoed with an empty payload too, since there is no status to
  // return.
  EXPECT_EQ(first.client.read_to_end(), std::string("\x88\x00", 2))
      << "a Close without status is echoed empty";
  EXPECT_EQ(server.wait_value(server.metrics().connections_active, 0), 0);
  // A slot is free again: the next client is served, with the next id.
  OpenClient third(server, "/", 2);
}

// Connections that never finish their upgrade request are closed at upgrade_deadline, which frees
// their slots under max_connections.
TEST(BridgeServer, SilentClientsLoseTheirSlotAtTheUpgradeDeadline) {
  ServerOptions options;
  options.limits.max_connections = 3;
  options.limits.upgrade_deadline = 300ms;
  InProcessServer server(std::move(options));
  ::testing::internal::CaptureStderr();
  std::vector<std::unique_ptr<WsClient>> silent;
  // Three silent clients fill every slot before any deadline has fired.
  for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<WsClient>(server.port()));
  // A request that is begun but never finished holds its slot no longer.
  ASSERT_TRUE(silent[2]->send_bytes("GET / HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_EQ(server.wait_value(server.metrics().connections_active, 3), 3);
  {
    WsClient refused(server.port());
    // Refused while all three slots are taken, before the 300 ms deadline.
    EXPECT_EQ(refused.read_to_end(),
              "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  // The timed-out connections are closed with nothing written to them, not even an HTTP error.
  for (auto& client : silent) EXPECT_EQ(client->read_to_end(), "");
  EXPECT_EQ(server.wait_value(server.metrics().connections_active, 0), 0);
  std::string log = ::testing::internal::GetCapturedStderr();
  const std::string refused_line = "[kelvane-ws-bridged] connection limit of 3 reached, refusing a client\n";
  // The refusal happens before any deadline fires, so its line comes first.
  ASSERT_TRUE(log.starts_with(refused_line)) << log;
  log.erase(0, refused_line.size());
  // The three lines come in the order the deadlines fire, which two loops may mix.
  for (int id = 1; id <= 3; ++id) {
    const std::string line = "[kelvane-ws-bridged] upgrade timeout conn=" + std::to_string(id) +
                             ": no complete request within 300 ms, closing\n";
    const auto at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    log.erase(at, line.size());
  }
  EXPECT_EQ(log, "");
  // Three errors, one per timeout; the refusal does not count as an error.
  EXPECT_EQ(server.metrics().errors->get(), 3u);
  // The refused client again took no id, so the next admitted client gets 4.
  OpenClient served(server, "/", 4);
}

}  // namespace
}  // namespace kelvane::wstest

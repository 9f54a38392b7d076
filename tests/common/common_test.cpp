/*
 * Exercises the common helpers through their public calls: JSON string escaping against fixed
 * cases and a per-byte reference rule, hex and base64 encoding, base64url decoding, byte-buffer
 * slices, and the multi-producer channel's ordering, timeout and disconnect reporting. Each test
 * builds its own values, so no state is shared between tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/encoding.hpp"
#include "common/json_escape.hpp"
#include "common/mpsc.hpp"
#include "common/shared_bytes.hpp"

namespace kelvane {
namespace {

// Turns text into raw bytes, so encoder inputs and decoder outputs can be written as string
// literals.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(JsonEscape, EscapesQuotesBackslashesAndControlCharacters) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"plain", "plain"},      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\n\r\t", "\\n\\r\\t"}, {std::string_view("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"\x7f", "\x7f"},        {"gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},
  };
  for (const auto& c : cases) {
    // The output starts non-empty, so each case also checks that escaping appends to the string
    // instead of replacing it.
    std::string out = "prefix:";
    append_json_escaped(out, c.in);
    EXPECT_EQ(out, "prefix:" + std::string(c.out)) << c.in;
  }
}

// Plain text is scanned eight bytes at a time: every byte value, at every offset of a
// long text, comes out as the byte-by-byte rule says.
TEST(JsonEscape, EveryByteAtEveryOffsetMatchesTheByteRule) {
  // Reference rule: quote, backslash and the three named whitespace controls get short escapes,
  // any other byte below 0x20 becomes a u00XX escape in lowercase hex, and every other byte,
  // including 0x7f and bytes above 0x7f, passes through unchanged.
  const auto escaped_byte = [](unsigned char c) -> std::string {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
      case '"':
        return "\\\"";
      case '\\':
        return "\\\\";
      case '\n':
        return "\\n";
      case '\r':
        return "\\r";
      case '\t':
        return "\\t";
      default:
        // For 0x1f the high nibble is 1 and the low nibble is 15, so the escape ends in 1f.
        if (c < 0x20) return {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        return std::string(1, static_cast<char>(c));
    }
  };
  for (unsigned value = 0; value < 256; ++value) {
    // Twenty bytes is two eight-byte blocks plus a four-byte tail, so the odd byte is tried in
    // every block position and in the leftover bytes.
    for (std::size_t at = 0; at < 20; ++at) {
      std::string text(20, 'x');
      text[at] = static_cast<char>(value);
      std::string out;
      append_json_escaped(out, text);
      // The 'x' filler on both sides must come out untouched; 19 - at counts the fillers after the
      // replaced byte.
      EXPECT_EQ(out, std::string(at, 'x') + escaped_byte(static_cast<unsigned char>(value)) +
                         std::string(19 - at, 'x'))
          << "byte " << value << " at " << at;
    }
  }
}

TEST(Encoding, HexAndBase64) {
  EXPECT_EQ(to_hex(bytes_of("\x01\xab\xff")), "01abff");
  // RFC 4648 test vectors.
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) EXPECT_EQ(base64_encode(bytes_of(plain)), encoded);
}

TEST(Encoding, Base64UrlDecodeRejectsOtherAlphabetsAndPadding) {
  EXPECT_EQ(base64url_decode("Zm9vYg"), bytes_of("foob"));
  // In the URL alphabet '-' is 62 and '_' is 63; the three characters carry 18 bits, giving the
  // whole bytes 0xfb and 0xff with two zero bits left over.
  EXPECT_EQ(base64url_decode("-_8"), std::vector<std::uint8_t>({0xfb, 0xff}));
  EXPECT_EQ(base64url_decode(""), std::vector<std::uint8_t>{});
  // Padding is refused even though the unpadded form of the same text decodes.
  EXPECT_FALSE(base64url_decode("Zm9vYg=="));
  // These are the same bits as above in the standard alphabet, and they must be refused.
  EXPECT_FALSE(base64url_decode("+/8"));
  EXPECT_FALSE(base64url_decode("Zm9vY"));  // 5 characters cannot encode whole bytes
}

TEST(SharedBytes, SlicesShareTheBufferAndClamp) {
  const auto whole = SharedBytes::copy_of(bytes_of("hello world"));
  const auto world = whole.slice(6, 5);
  // Pointer equality shows the slice views the original buffer instead of a copy.
  EXPECT_EQ(world.data(), whole.data() + 6);
  EXPECT_EQ(std::string(world.span().begin(), world.span().end()), "world");
  // Offset 8 of an 11-byte buffer leaves 3 bytes, so a length of 100 is cut to 3.
  EXPECT_EQ(whole.slice(8, 100).size(), 3u);
  // An offset past the end gives an empty slice instead of failing.
  EXPECT_TRUE(whole.slice(50, 1).empty());
  // Equality compares contents, so a separate buffer equals a slice of a bigger one.
  EXPECT_EQ(SharedBytes::copy_of(bytes_of("world")), world);
}

TEST(Mpsc, DeliversInOrderThenReportsDisconnectAfterDraining) {
  auto [tx, rx] = Mpsc<int>::channel();
  // The thread gets its own copy of the sender, so tx is still a live sender after the thread
  // ends.
  std::thread producer([sender = tx] {
    for (int i = 0; i < 1000; ++i) sender.push(i);
  });
  producer.join();
  { auto gone = std::move(tx); }
  for (int i = 0; i < 1000; ++i) {
    auto r = rx.pop_for(std::chrono::milliseconds(100));
    ASSERT_EQ(r.status, Mpsc<int>::PopStatus::Value);
    EXPECT_EQ(*r.value, i);
  }
  // Disconnected is reported only after all 1000 values have been drained.
  EXPECT_EQ(rx.pop_for(std::chrono::milliseconds(1)).status, Mpsc<int>::PopStatus::Disconnected);
}

TEST(Mpsc, TimesOutWhileSendersLiveAndRefusesPushWithoutReceiver) {
  auto [tx, rx] = Mpsc<int>::channel();
  // With a sender still alive and nothing queued, the wait runs out and reports Timeout, not
  // Disconnected.
  EXPECT_EQ(rx.pop_for(std::chrono::milliseconds(1)).status, Mpsc<int>::PopStatus::Timeout);
  { auto dropped = std::move(rx); }
  // Push reports failure once the receiver has been destroyed.
  EXPECT_FALSE(tx.push(1));
}

}  // namespace
}  // namespace kelvane

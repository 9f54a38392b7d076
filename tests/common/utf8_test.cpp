/*
 * Checks the UTF-8 helpers in common/utf8.hpp against one shared table of valid and broken byte
 * strings, so that find_utf8_error, is_valid_utf8 and utf8_lossy are always held to the same
 * verdict on the same input. A separate test moves a bad byte through every position of texts up
 * to 40 bytes long to cover the sixteen-byte ASCII blocks, and a last test pins the exact texts
 * that describe produces for each kind of error.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kelvane {
namespace {

// find_utf8_error and utf8_lossy take a byte vector while is_valid_utf8 takes the view directly,
// so each row's bytes are copied out once per call.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// error is nullopt for valid input; otherwise it is Utf8Error{start index, length of the rejected
// run}, where a length of nullopt means the text ended in the middle of a sequence. lossy is the
// exact expected output of utf8_lossy.
struct Utf8Case {
  const char* name;
  std::string_view bytes;
  std::optional<Utf8Error> error;
  std::string_view lossy;
};

class Utf8 : public ::testing::TestWithParam<Utf8Case> {};

// The three checks must agree: is_valid_utf8 is true exactly when find_utf8_error finds nothing.
TEST_P(Utf8, ValidatesAndReplaces) {
  const auto& c = GetParam();
  EXPECT_EQ(find_utf8_error(bytes_of(c.bytes)), c.error);
  EXPECT_EQ(is_valid_utf8(c.bytes), !c.error.has_value());
  EXPECT_EQ(utf8_lossy(bytes_of(c.bytes)), c.lossy);
}

// The rows show two ways of replacing bytes. In broken_fourth_byte a lead byte and two good
// continuations come before 'z', so the error is {0, 3} and those three bytes become a single
// replacement sequence. In overlong_two_byte the first byte alone is rejected ({0, 1}), and each
// byte gets its own replacement, which gives two. The last argument turns each row's name into its
// test name.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8,
    ::testing::Values(
        Utf8Case{"ascii", "hello", std::nullopt, "hello"},
        Utf8Case{"multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt,
                 "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        Utf8Case{"stray_continuation", "a\x80z", Utf8Error{1, 1}, "a\xEF\xBF\xBDz"},
        Utf8Case{"invalid_lead", "ab\xFF", Utf8Error{2, 1}, "ab\xEF\xBF\xBD"},
        Utf8Case{"overlong_two_byte", "\xC0\xAF", Utf8Error{0, 1}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        Utf8Case{"overlong_three_byte", "\xE0\x80\x80", Utf8Error{0, 1},
                 "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        Utf8Case{"surrogate", "\xED\xA0\x80", Utf8Error{0, 1}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        Utf8Case{"above_max", "\xF4\x90\x80\x80", Utf8Error{0, 1},
                 "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        Utf8Case{"broken_third_byte", "x\xE2\x82(", Utf8Error{1, 2}, "x\xEF\xBF\xBD("},
        Utf8Case{"broken_fourth_byte", "\xF0\x9F\x98z", Utf8Error{0, 3}, "\xEF\xBF\xBDz"},
        Utf8Case{"truncated_at_end", "ok\xF0\x9F\x98", Utf8Error{2, std::nullopt}, "ok\xEF\xBF\xBD"}),
    [](const auto& test) { return std::string(test.param.name); });

// ASCII is checked sixteen bytes at a time: a bad byte is found wherever it sits
// relative to those blocks, and multibyte text around them stays valid.
TEST(Utf8, FindsErrorsAtEveryOffsetOfLongText) {
  // Forty bytes fill two sixteen-byte blocks and leave an eight-byte tail, so the bad byte is
  // placed in a full block, on a block edge and in the tail.
  for (std::size_t length = 1; length <= 40; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      std::vector<std::uint8_t> text(length, 'a');
      text[at] = 0xFF;
      EXPECT_EQ(find_utf8_error(text), (Utf8Error{at, 1})) << "length " << length << ", bad byte at " << at;
      text[at] = 0xE2;  // a sequence cut short by ASCII, or by the end of the text
      // A lead byte followed by 'a' is a run of length 1. At the last index the text ends inside
      // the sequence, so the length is nullopt instead.
      const std::optional<std::size_t> cut = at + 1 < length ? std::optional<std::size_t>{1} : std::nullopt;
      EXPECT_EQ(find_utf8_error(text), (Utf8Error{at, cut})) << "length " << length << ", cut at " << at;
    }
    // The three-byte sequence is placed at 0, 7, 14, 21, and so on. The one at 14 covers bytes 14
    // to 16, which crosses the first block boundary while staying valid.
    std::vector<std::uint8_t> mixed(length, 'a');
    const std::string_view euro = "\xE2\x82\xAC";
    for (std::size_t at = 0; at + euro.size() <= length; at += 7)
      std::copy(euro.begin(), euro.end(), mixed.begin() + at);
    EXPECT_EQ(find_utf8_error(mixed), std::nullopt) << "length " << length;
  }
}

// A known length gives the "sequence of N bytes" text, and a nullopt length gives the "incomplete"
// text. The byte count is not made singular for 1.
TEST(Utf8Describe, StandardTexts) {
  EXPECT_EQ(describe(Utf8Error{3, 1}), "invalid utf-8 sequence of 1 bytes from index 3");
  EXPECT_EQ(describe(Utf8Error{0, 2}), "invalid utf-8 sequence of 2 bytes from index 0");
  EXPECT_EQ(describe(Utf8Error{7, std::nullopt}), "incomplete utf-8 byte sequence from index 7");
}

}  // namespace
}  // namespace kelvane

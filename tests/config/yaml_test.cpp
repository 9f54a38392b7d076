/*
 * Tests the small YAML-like reader behind the configuration. prepare_lines strips comments and
 * blank lines and records each line's indentation. unquote and parse_bool handle scalar text.
 * parse_block_map and parse_block_seq build YamlNode trees from the prepared lines and return the
 * node along with the index of the next line they did not consume. The tests pin key ordering,
 * duplicate keys, how list items are shaped, the exact syntax-error texts and the nesting limit.
 */
#include "config/yaml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kelvane::config {
namespace {

// Builds the scalar node used as an expected value.
YamlNode scalar(std::string text) { return YamlNode::make_scalar(std::move(text)); }

std::expected<YamlNode, ConfigError> parse(std::string_view text) {
  const auto lines = prepare_lines(text);
  auto parsed = parse_block_map(lines, 0, 0);
  if (!parsed) return std::unexpected(parsed.error());
  EXPECT_EQ(parsed->next, lines.size());
  return std::move(parsed->node);
}

// Nine input lines give six: blank lines and comment-only lines are dropped. A '#' outside quotes
// starts a comment even with no space before it. Single quotes toggle the in-quote state, so
// 'it''s' ends outside quotes. An unclosed double quote protects the rest of the line.
TEST(YamlPrepareLines, StripsCommentsOutsideQuotesAndTrailingWhiteSpace) {
  const auto lines = prepare_lines(
      "a: 1 # comment\n"
      "\n"
      "   \t \r\n"
      "# only a comment\n"
      "  b: \"x # kept\"#cut\n"
      "\tc: 'it''s' # quotes toggle, no escapes\n"
      "d: x#no space needed\r\n"
      "e: \"open quote # swallows the rest\n"
      "f: y\xe3\x80\x80\xc2\xa0");  // trailing U+3000 and U+00A0
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].indent, 0u);
  EXPECT_EQ(lines[0].text, "a: 1");
  EXPECT_EQ(lines[1].indent, 2u);
  EXPECT_EQ(lines[1].text, "b: \"x # kept\"");
  EXPECT_EQ(lines[2].indent, 0u);  // a tab is not indentation
  EXPECT_EQ(lines[2].text, "\tc: 'it''s'");
  EXPECT_EQ(lines[3].text, "d: x");
  EXPECT_EQ(lines[4].text, "e: \"open quote # swallows the rest");
  EXPECT_EQ(lines[5].text, "f: y");
}

// Only one pair of the same quote is removed, after outer white space is trimmed. A mismatched
// pair or a lone quote is left alone, and a backslash is kept as it is rather than read as an
// escape.
TEST(YamlUnquote, RemovesOneMatchingPairAfterTrimming) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"  plain  ", "plain"},
      {"\"quoted\"", "quoted"},
      {"'single'", "single"},
      {"\" padded \"", " padded "},
      {"\"mixed'", "\"mixed'"},
      {"\"", "\""},
      {"\"\"", ""},
      {"'\"x\"'", "\"x\""},
      {"\"a\\\"\"", "a\\\""},
  };
  for (const auto& c : cases) EXPECT_EQ(unquote(c.in), c.out) << c.in;
}

// The text is trimmed and compared without regard to case, and only 1, yes and true count as true.
// Other words, "on" and "y" among them, are false.
TEST(YamlParseBool, OnlyOneYesTrueAreTrue) {
  for (const std::string_view yes : {"1", "yes", "true", " TRUE ", "Yes", "tRuE"})
    EXPECT_TRUE(parse_bool(yes)) << yes;
  for (const std::string_view no : {"", "0", "no", "false", "on", "y", "t", "enabled", "true1"}) {
    EXPECT_FALSE(parse_bool(no)) << no;
  }
}

// A repeated key keeps its last value ("replaced"). A key with nothing after it holds an empty
// scalar. A child block may be indented by any amount beyond its parent, six spaces here.
TEST(YamlBlockMap, NestedMapsAndSequences) {
  const auto root = parse(
      "zeta: last\n"
      "alpha:\n"
      "  inner: \"q\"\n"
      "  deeper:\n"
      "      leaf: 'v'\n"
      "  list:\n"
      "    - one\n"
      "    - 'two'\n"
      "empty:\n"
      "zeta: replaced\n");
  ASSERT_TRUE(root) << root.error().message();

  YamlNode deeper = YamlNode::make_map();
  deeper.insert("leaf", scalar("v"));
  YamlNode list = YamlNode::make_seq();
  list.items = {scalar("one"), scalar("two")};
  YamlNode alpha = YamlNode::make_map();
  alpha.insert("inner", scalar("q"));
  alpha.insert("deeper", deeper);
  alpha.insert("list", list);
  YamlNode expected = YamlNode::make_map();
  expected.insert("zeta", scalar("replaced"));
  expected.insert("alpha", alpha);
  expected.insert("empty", scalar(""));
  EXPECT_EQ(*root, expected);
  // Keys are ordered byte-wise.
  ASSERT_EQ(root->entries.size(), 3u);
  EXPECT_EQ(root->entries[0].key, "alpha");
  EXPECT_EQ(root->entries[1].key, "empty");
  EXPECT_EQ(root->entries[2].key, "zeta");
}

// Without quotes the key ends at the first ':', so "k : a:b:c" has the value "a:b:c". A quoted key
// may contain ':' only when nothing but blanks follows its closing quote.
TEST(YamlBlockMap, KeysEndAtTheFirstColonUnlessQuoted) {
  const struct {
    std::string_view text;
    std::string_view key;
    std::string_view value;
  } cases[] = {
      {"k : a:b:c\n  \t\n", "k", "a:b:c"},
      {"\"k\" : a:b:c\n", "k", "a:b:c"},
      {"\"Sensors::Temp\": x\n", "Sensors::Temp", "x"},
      {"'Sensors::Temp'\t:x\n", "Sensors::Temp", "x"},
      {"\"\": x\n", "", "x"},
      // Not a quoted key: nothing but blanks may stand between the closing quote and ':'.
      {"\"a\" b: c\n", "\"a\" b", "c"},
      {"\"a:b\n", "\"a", "b"},
  };
  for (const auto& c : cases) {
    const auto root = parse(c.text);
    ASSERT_TRUE(root) << c.text;
    ASSERT_EQ(root->entries.size(), 1u) << c.text;
    EXPECT_EQ(root->entries[0].key, c.key) << c.text;
    EXPECT_EQ(root->entries[0].value.scalar, c.value) << c.text;
  }
}

// Quoted keys may open a nested block and may also appear inside list items.
TEST(YamlBlockMap, QuotedKeyOpensABlockAndWorksInSequenceItems) {
  const auto root = parse("acl:\n  \"A::B\":\n    read: x\nlist:\n  - \"n::m\": 1\n    \"o:p\": 2\n");
  ASSERT_TRUE(root);
  const YamlNode* entry = root->find("acl")->find("A::B");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->find("read")->scalar, "x");
  const YamlNode& item = root->find("list")->items.at(0);
  EXPECT_EQ(item.find("n::m")->scalar, "1");
  EXPECT_EQ(item.find("o:p")->scalar, "2");
}

// A "-" followed by more deeply indented lines opens a map. A "-" with nothing under it is an
// empty scalar. "- key: value" opens a map whose later keys line up with the first key, at
// indentation 4 here. A repeated key inside an item keeps its last value, as at the top level.
TEST(YamlBlockSeq, ItemForms) {
  const auto root = parse(
      "items:\n"
      "  - plain\n"
      "  -\n"
      "  -\n"
      "    k: v\n"
      "  - name: a\n"
      "    qos:\n"
      "      depth: 3\n"
      "    tags:\n"
      "      - x\n"
      "  - \"quoted: still a map\"\n"
      "  - a: 1\n"
      "    a: 2\n");
  ASSERT_TRUE(root) << root.error().message();
  const YamlNode* items = root->find("items");
  ASSERT_NE(items, nullptr);
  ASSERT_TRUE(items->is_seq());
  ASSERT_EQ(items->items.size(), 6u);
  EXPECT_EQ(items->items[0], scalar("plain"));
  EXPECT_EQ(items->items[1], scalar(""));

  YamlNode kv = YamlNode::make_map();
  kv.insert("k", scalar("v"));
  EXPECT_EQ(items->items[2], kv);

  const YamlNode& topic = items->items[3];
  ASSERT_TRUE(topic.is_map());
  EXPECT_EQ(*topic.find("name"), scalar("a"));
  ASSERT_NE(topic.find("qos"), nullptr);
  EXPECT_EQ(*topic.find("qos")->find("depth"), scalar("3"));
  ASSERT_TRUE(topic.find("tags")->is_seq());
  EXPECT_EQ(topic.find("tags")->items.at(0), scalar("x"));

  // A colon inside quotes still makes a one-entry map.
  const YamlNode& quoted = items->items[4];
  ASSERT_TRUE(quoted.is_map());
  EXPECT_EQ(*quoted.find("\"quoted"), scalar("still a map\""));

  EXPECT_EQ(*items->items[5].find("a"), scalar("2"));
}

// The sequence stops before "key: v" and reports next = 2, which leaves that line to the caller.
TEST(YamlBlockSeq, EndsAtALessIndentedOrNonItemLine) {
  const auto lines = prepare_lines("- a\n- b\nkey: v\n");
  const auto seq = parse_block_seq(lines, 0, 0);
  ASSERT_TRUE(seq);
  EXPECT_EQ(seq->node.items.size(), 2u);
  EXPECT_EQ(seq->next, 2u);
}

// Every case must fail as a Syntax error with exactly this text.
TEST(YamlSyntaxErrors, ExactTexts) {
  const struct {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"a: 1\n  b: 2\n", "config syntax: unexpected indent at line containing b: 2"},
      {"- a\n", "config syntax: unexpected sequence marker in map context"},
      {"-\n", "config syntax: unexpected sequence marker in map context"},
      {"just words\n", "config syntax: no `:` in line: just words"},
      {"a:\n  - x\n   - y\n", "config syntax: seq misindented"},
      {"a:\n  - name: x\n     type: y\n", "config syntax: seq misindented"},
      {"a:\n  - x\n  -y\n", "config syntax: malformed seq item"},
      {"a:\n  - name: x\n    nocolon\n", "config syntax: seq map missing colon"},
      // A sequence at the same indentation as its key is not nested under it.
      {"a:\n- x\n", "config syntax: unexpected sequence marker in map context"},
      // "-" alone opens a map, never a sequence.
      {"a:\n  -\n    - x\n", "config syntax: unexpected sequence marker in map context"},
      // A nested block that ends above the parent's indentation.
      {"a:\n    b: 1\n  c: 2\n", "config syntax: unexpected indent at line containing c: 2"},
  };
  for (const auto& c : cases) {
    const auto root = parse(c.text);
    ASSERT_FALSE(root) << c.text;
    EXPECT_EQ(root.error().kind, ConfigError::Kind::Syntax);
    EXPECT_EQ(root.error().message(), c.message) << c.text;
  }
}

// With kMaxNestingDepth + 2 nested keys before the leaf, the parser returns an error instead of
// recursing without bound. With kMaxNestingDepth keys before the leaf, the text still parses.
TEST(YamlSyntaxErrors, DeepNestingIsRefusedNotRecursedInto) {
  std::string text;
  for (std::size_t depth = 0; depth <= kMaxNestingDepth + 1; ++depth)
    text += std::string(depth, ' ') + "k:\n";
  text += std::string(kMaxNestingDepth + 2, ' ') + "leaf: 1\n";
  const auto root = parse(text);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "config syntax: nesting deeper than 64 levels");

  // Exactly the limit is accepted.
  std::string at_limit;
  for (std::size_t depth = 0; depth < kMaxNestingDepth; ++depth) at_limit += std::string(depth, ' ') + "k:\n";
  at_limit += std::string(kMaxNestingDepth, ' ') + "leaf: 1\n";
  EXPECT_TRUE(parse(at_limit));
}

}  // namespace
}  // namespace kelvane::config

/*
 * Parses a small indentation-based YAML subset into YamlNode trees of scalars, sequences and
 * key-sorted maps. prepare_lines first strips comments, trailing white space and blank lines, and
 * records each line's leading-space indent. BlockParser then walks those lines recursively; each
 * map or seq call returns its node along with the index of the first line it did not consume.
 * Nesting is capped at kMaxNestingDepth levels, and every failure is a syntax ConfigError. Scalars
 * are only trimmed and unquoted, with no escapes, flow collections or multi-line values.
 */
#include "config/yaml.hpp"

#include <algorithm>
#include <utility>

#include "common/text.hpp"

namespace kelvane::config {

YamlNode YamlNode::make_scalar(std::string text) {
  YamlNode node;
  node.scalar = std::move(text);
  return node;
}

YamlNode YamlNode::make_seq() {
  YamlNode node;
  node.kind = Kind::Seq;
  return node;
}

YamlNode YamlNode::make_map() {
  YamlNode node;
  node.kind = Kind::Map;
  return node;
}

void YamlNode::insert(std::string key, YamlNode value) {
  // Entries stay sorted by key so that find can binary-search. A repeated key replaces the earlier
  // value, so within one map the last occurrence wins.
  const auto at =
      std::lower_bound(entries.begin(), entries.end(), key,
                       [](const YamlEntry& entry, const std::string& k) { return entry.key < k; });
  if (at != entries.end() && at->key == key) {
    at->value = std::move(value);
  } else {
    entries.insert(at, YamlEntry{std::move(key), std::move(value)});
  }
}

const YamlNode* YamlNode::find(std::string_view key) const {
  // Relies on the sorted order that insert keeps; entries added any other way could make lookups
  // miss.
  const auto at = std::lower_bound(entries.begin(), entries.end(), key,
                                   [](const YamlEntry& entry, std::string_view k) { return entry.key < k; });
  return at != entries.end() && at->key == key ? &at->value : nullptr;
}

bool operator==(const YamlNode& a, const YamlNode& b) {
  return a.kind == b.kind && a.scalar == b.scalar && a.items == b.items && a.entries == b.entries;
}

bool operator==(const YamlEntry& a, const YamlEntry& b) { return a.key == b.key && a.value == b.value; }

std::vector<YamlLine> prepare_lines(std::string_view text) {
  std::vector<YamlLine> lines;
  std::size_t begin = 0;
  // Using <= yields a final piece after the last newline; for text ending in '\n' that piece is
  // empty and is dropped as blank.
  while (begin <= text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(begin, end - begin);
    begin = end + 1;

    // Quotes are tracked within one line only. A '#' inside quotes survives, and an unclosed quote
    // keeps the rest of the line, '#' included.
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '#') {
        line = line.substr(0, i);
        break;
      }
    }
    line = trim_white_space_end(line);
    if (line.empty()) continue;
    // Only spaces count as indent, so a leading tab stays in the text. The trimmed line is
    // non-empty and ends in a non-space byte, so the search always finds one.
    const std::size_t indent = std::min(line.find_first_not_of(' '), line.size());
    lines.push_back(YamlLine{indent, std::string(line.substr(indent))});
  }
  return lines;
}

std::string unquote(std::string_view text) {
  text = trim_white_space(text);
  // Strips one pair of matching outer quotes and nothing else: escapes stay as written, and a lone
  // or mismatched quote is kept.
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
    text = text.substr(1, text.size() - 2);
  }
  return std::string(text);
}

bool parse_bool(std::string_view text) {
  const std::string lower = ascii_lower(trim_white_space(text));
  // Case-insensitive; every other value, including "on" or a typo, reads as false.
  return lower == "1" || lower == "yes" || lower == "true";
}

namespace {

using Result = std::expected<YamlParsed, ConfigError>;

bool is_seq_marker(std::string_view text) { return text == "-" || text.starts_with("- "); }

// Where the key of "key: value" ends: at the first ':', or, when the key is written in
// quotes and a ':' follows the closing quote, at that ':' (so a quoted key may hold ':',
// as topic names such as "Sensors::Temp" do). npos when the text has no ':'.
std::size_t key_end(std::string_view text) {
  // Example: for "a:b" : 1, the closing quote is at 4 and the trimmed rest ": 1" has 3 bytes, so
  // the key ends at 9 - 3 = 6. An unquoted key, or a quoted one not followed by ':', ends at the
  // first ':' anywhere.
  if (!text.empty() && (text.front() == '"' || text.front() == '\'')) {
    const std::size_t close = text.find(text.front(), 1);
    if (close != std::string_view::npos) {
      const std::string_view after = trim_white_space(text.substr(close + 1));
      if (after.starts_with(':')) return text.size() - after.size();
    }
  }
  return text.find(':');
}

class BlockParser {
 public:
  explicit BlockParser(std::span<const YamlLine> lines) : lines_(lines) {}

  Result map(std::size_t i, std::size_t indent, std::size_t depth) const {
    YamlNode node = YamlNode::make_map();
    while (i < lines_.size()) {
      const YamlLine& line = lines_[i];
      // A shallower line belongs to an enclosing block; it ends this map without being consumed.
      if (line.indent < indent) break;
      if (line.indent > indent) return fail("unexpected indent at line containing " + line.text);
      if (is_seq_marker(line.text)) return fail("unexpected sequence marker in map context");
      if (key_end(line.text) == std::string_view::npos) return fail("no `:` in line: " + line.text);
      auto entry = this->entry(line.text, i, indent, depth);
      if (!entry) return std::unexpected(std::move(entry.error()));
      i = entry->value.next;
      node.insert(std::move(entry->key), std::move(entry->value.node));
    }
    return YamlParsed{std::move(node), i};
  }

  Result seq(std::size_t i, std::size_t indent, std::size_t depth) const {
    YamlNode node = YamlNode::make_seq();
    while (i < lines_.size()) {
      const YamlLine& line = lines_[i];
      if (line.indent < indent) break;
      if (line.indent > indent) return fail("seq misindented");
      // A line at this indent that does not start with '-' ends the sequence, so the enclosing map
      // can continue with it.
      if (line.text.empty() || line.text.front() != '-') break;
      if (!is_seq_marker(line.text)) return fail("malformed seq item");

      if (line.text == "-") {
        // A bare "-" takes the deeper block below as its item, but never a sequence directly; with
        // nothing deeper, the item is an empty scalar.
        auto item = block_after(i, indent, depth, /*allow_seq=*/false);
        if (!item) return item;
        node.items.push_back(std::move(item->node));
        i = item->next;
        continue;
      }
      const std::string_view rest = std::string_view(line.text).substr(2);
      // Any ':' in the rest, even one inside quotes, makes the item a map, so only colon-free
      // items become scalars.
      if (rest.find(':') == std::string_view::npos) {
        node.items.push_back(YamlNode::make_scalar(unquote(rest)));
        ++i;
        continue;
      }
      // "- key: value" opens a map whose further entries sit two columns deeper.
      if (depth + 1 > kMaxNestingDepth) return too_deep();
      const std::size_t entry_indent = indent + 2;
      YamlNode item = YamlNode::make_map();
      auto first = entry(rest, i, entry_indent, depth + 1);
      if (!first) return std::unexpected(std::move(first.error()));
      i = first->value.next;
      item.insert(std::move(first->key), std::move(first->value.node));
      while (i < lines_.size() && lines_[i].indent == entry_indent) {
        const std::string& text = lines_[i].text;
        // A "- " line at the deeper indent ends this item's map; the outer loop then sees it as
        // deeper than the sequence and rejects it as misindented.
        if (text.starts_with("- ")) break;
        if (key_end(text) == std::string_view::npos) return fail("seq map missing colon");
        auto next = entry(text, i, entry_indent, depth + 1);
        if (!next) return std::unexpected(std::move(next.error()));
        i = next->value.next;
        item.insert(std::move(next->key), std::move(next->value.node));
      }
      node.items.push_back(std::move(item));
    }
    return YamlParsed{std::move(node), i};
  }

 private:
  struct Entry {
    std::string key;
    YamlParsed value;
  };

  static Result fail(std::string text) { return std::unexpected(ConfigError::syntax(std::move(text))); }
  static Result too_deep() {
    return fail("nesting deeper than " + std::to_string(kMaxNestingDepth) + " levels");
  }

  // "key: value" on line i, whose key sits at indent: a non-empty value is a scalar,
  // an empty one opens the block below (or is an empty scalar).
  std::expected<Entry, ConfigError> entry(std::string_view text, std::size_t i, std::size_t indent,
                                          std::size_t depth) const {
    // colon is never npos here: map checks key_end first, the item loop in seq does the same, and
    // the first item's text is passed only when it contains a ':'.
    const std::size_t colon = key_end(text);
    std::string key = unquote(text.substr(0, colon));
    const std::string_view value = trim_white_space(text.substr(colon + 1));
    if (!value.empty())
      return Entry{std::move(key), YamlParsed{YamlNode::make_scalar(unquote(value)), i + 1}};
    auto block = block_after(i, indent, depth, /*allow_seq=*/true);
    if (!block) return std::unexpected(std::move(block.error()));
    return Entry{std::move(key), std::move(*block)};
  }

  // The block that starts on the line after i when that line is indented deeper than
  // indent; otherwise an empty scalar. A sequence is opened only where allowed.
  Result block_after(std::size_t i, std::size_t indent, std::size_t depth, bool allow_seq) const {
    const std::size_t next = i + 1;
    // The next line counts as this entry's block only when it is strictly deeper. At equal indent
    // it is a sibling, so "key:" followed by a sibling yields an empty scalar.
    if (next >= lines_.size() || lines_[next].indent <= indent)
      return YamlParsed{YamlNode::make_scalar({}), next};
    // The depth check comes before recursing, so a deeply nested document fails instead of growing
    // the call stack without limit.
    if (depth + 1 > kMaxNestingDepth) return too_deep();
    const std::size_t child_indent = lines_[next].indent;
    if (allow_seq && is_seq_marker(lines_[next].text)) return seq(next, child_indent, depth + 1);
    return map(next, child_indent, depth + 1);
  }

  std::span<const YamlLine> lines_;
};

}  // namespace

Result parse_block_map(std::span<const YamlLine> lines, std::size_t start, std::size_t indent) {
  // Both entry points start at depth 0 and return the index of the first unconsumed line, which a
  // caller can compare with lines.size().
  return BlockParser(lines).map(start, indent, 0);
}

Result parse_block_seq(std::span<const YamlLine> lines, std::size_t start, std::size_t indent) {
  return BlockParser(lines).seq(start, indent, 0);
}

}  // namespace kelvane::config

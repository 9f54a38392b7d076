/*
 * Reads a client's op by a shallow scan of one JSON object and renders the notify and error
 * objects sent back. The scan splits the members with a Cursor and keeps each value as a raw slice
 * of the text: a string without its quotes and with its escapes left in, an array or object whole,
 * any other token bare. Syntax is checked only as far as quotes, the colon and bracket matching
 * go. Rendering appends fixed text around the topic and the payload.
 */
#include "bridge/protocol.hpp"

#include <charconv>
#include <cstring>

#include "common/json_escape.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace kelvane::bridge {

namespace {

BridgeError bad_json(std::string_view message) { return {BridgeError::Kind::BadJson, std::string(message)}; }

bool at_end(const Cursor& c) { return c.pos >= c.text.size(); }
char peek(const Cursor& c) { return c.text[c.pos]; }

// Moves past the string token whose opening quote is at c.pos; false when the text
// ends first. A backslash skips the character after it, whatever it is.
bool skip_string_token(Cursor& c) {
  // memchr finds the closing quote and the backslashes before it: a sample's text is
  // long, its escapes are few.
  const char* const begin = c.text.data();
  const char* const end = begin + c.text.size();
  // Starts just past the opening quote.
  const char* at = begin + c.pos + 1;
  while (at < end) {
    const auto* quote = static_cast<const char*>(std::memchr(at, '"', static_cast<std::size_t>(end - at)));
    const char* const stop = quote != nullptr ? quote : end;
    // The backslash search stops at the found quote: a backslash before it may escape that quote,
    // so the search resumes past the escape instead of ending there.
    const auto* backslash =
        static_cast<const char*>(std::memchr(at, '\\', static_cast<std::size_t>(stop - at)));
    if (backslash == nullptr) {
      if (quote == nullptr) break;
      c.pos = static_cast<std::size_t>(quote + 1 - begin);
      return true;
    }
    if (end - backslash <= 1) break;  // the text ends inside the escape
    // For the token "a\"b" the first quote found is the escaped one, a backslash lies before it,
    // so the search resumes after the escaped quote and then finds the closing quote with no
    // backslash before it.
    at = backslash + 2;               // skips the escaped character, whatever it is
  }
  // On failure the cursor sits at the end, so callers cannot rescan the broken tail.
  c.pos = c.text.size();
  return false;
}

// The raw text from the opening bracket at c.pos through its matching closer. Only
// brackets of the same kind nest; brackets inside string tokens do not count.
std::expected<std::string_view, BridgeError> bracketed_value(Cursor& c, char open, char close,
                                                             std::string_view unterminated) {
  const std::size_t start = c.pos;
  // Depth is zero until the opening bracket at start raises it to one; for [1,"]",2] the ']' in
  // the string is skipped and the whole text is returned.
  std::size_t depth = 0;
  while (c.pos < c.text.size()) {
    const char ch = c.text[c.pos];
    if (ch == '"') {
      if (!skip_string_token(c)) break;
      continue;
    }
    ++c.pos;
    if (ch == open) {
      ++depth;
    } else if (ch == close && --depth == 0) {
      return c.text.substr(start, c.pos - start);
    }
  }
  return std::unexpected(bad_json(unterminated));
}

// A bare token: everything up to white space, ',' or '}' (possibly nothing).
std::string_view bare_token(Cursor& c) {
  const std::size_t start = c.pos;
  while (c.pos < c.text.size()) {
    const char ch = c.text[c.pos];
    if (ch == ',' || ch == '}' || white_space_length_at(c.text, c.pos) != 0) break;
    ++c.pos;
  }
  return c.text.substr(start, c.pos - start);
}

std::expected<std::string_view, BridgeError> parse_value(Cursor& c) {
  if (at_end(c)) return std::unexpected(bad_json("eof"));
  switch (peek(c)) {
    case '"':
      return parse_json_string(c);
    case '[':
      return bracketed_value(c, '[', ']', "unterminated array");
    case '{':
      return bracketed_value(c, '{', '}', "unterminated object");
    default:
      return bare_token(c);
  }
}

// The members the bridge reads; later duplicates replace earlier ones.
struct Members {
  std::optional<std::string_view> op;
  std::optional<std::string_view> topic;
  std::optional<std::string_view> id;
  std::optional<std::string_view> data;

  void store(std::string_view key, std::string_view value) {
    if (key == "op")
      op = value;
    else if (key == "topic")
      topic = value;
    else if (key == "id")
      id = value;
    else if (key == "data")
      data = value;
  }
};

std::expected<Members, BridgeError> scan_members(std::string_view body) {
  Members members;
  Cursor c{body, 0};
  for (;;) {
    // Any run of commas and white space between members is skipped, so extra or missing commas
    // pass without an error.
    while (!at_end(c)) {
      if (peek(c) == ',') {
        ++c.pos;
        continue;
      }
      const std::size_t ws = white_space_length_at(c.text, c.pos);
      if (ws == 0) break;
      c.pos += ws;
    }
    // An empty body ends here with no members, which parse_op then reports as a missing op.
    if (at_end(c)) return members;
    auto key = parse_json_string(c);
    if (!key) return std::unexpected(std::move(key.error()));
    skip_white_space(c);
    if (at_end(c) || peek(c) != ':') return std::unexpected(bad_json("expected `:`"));
    ++c.pos;
    skip_white_space(c);
    auto value = parse_value(c);
    if (!value) return std::unexpected(std::move(value.error()));
    // Keys are compared as raw text, so a key written with escapes matches none of the four names.
    members.store(*key, *value);
  }
}

std::optional<std::string> owned(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

}  // namespace

void skip_white_space(Cursor& cursor) {
  while (const std::size_t len = white_space_length_at(cursor.text, cursor.pos)) cursor.pos += len;
}

std::expected<std::string_view, BridgeError> parse_json_string(Cursor& cursor) {
  skip_white_space(cursor);
  if (at_end(cursor) || peek(cursor) != '"') return std::unexpected(bad_json("expected `\"`"));
  const std::size_t body_start = cursor.pos + 1;
  if (body_start >= cursor.text.size()) {
    cursor.pos = body_start;
    return std::unexpected(bad_json("eof"));
  }
  if (!skip_string_token(cursor)) return std::unexpected(bad_json("unterminated string"));
  return cursor.text.substr(body_start, cursor.pos - 1 - body_start);
}

std::expected<BridgeOp, BridgeError> parse_op(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty() || trimmed.front() != '{') return std::unexpected(bad_json("expected `{`"));
  // The size check keeps a lone '{' from counting as its own closer; "{}" passes with an empty
  // body.
  if (trimmed.size() < 2 || trimmed.back() != '}') return std::unexpected(bad_json("expected `}`"));

  auto members = scan_members(trimmed.substr(1, trimmed.size() - 2));
  if (!members) return std::unexpected(std::move(members.error()));
  // The op is checked before the topic, so {"topic":"t"} is reported as unknown-op with
  // "(missing)".
  if (!members->op) return std::unexpected(BridgeError{BridgeError::Kind::UnknownOp, "(missing)"});
  if (!members->topic || members->topic->empty()) {
    return std::unexpected(BridgeError{BridgeError::Kind::MissingTopic, {}});
  }
  const std::string_view op = *members->op;
  std::string topic(*members->topic);
  if (op == "subscribe") return Subscribe{std::move(topic), owned(members->id)};
  if (op == "unsubscribe") return Unsubscribe{std::move(topic), owned(members->id)};
  if (op == "publish") {
    // Only publish needs data; its id, if any, is not kept.
    if (!members->data) return std::unexpected(BridgeError{BridgeError::Kind::MissingData, {}});
    return Publish{std::move(topic), std::string(*members->data)};
  }
  return std::unexpected(BridgeError{BridgeError::Kind::UnknownOp, std::string(op)});
}

void append_rendered_data(std::string& out, std::span<const std::uint8_t> payload) {
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  // Valid UTF-8 that starts with '{' or '[' is inserted as is; other valid text becomes a JSON
  // string.
  if (!find_utf8_error(payload)) {
    if (!text.empty() && (text.front() == '{' || text.front() == '[')) {
      out.append(text);
      return;
    }
    out.push_back('"');
    append_json_escaped(out, text);
    out.push_back('"');
    return;
  }
  // Invalid UTF-8 becomes an array of byte values: bytes FF 41 render as [255,65]. Each byte needs
  // at most three digits and a comma, plus the two brackets.
  out.reserve(out.size() + payload.size() * 4 + 2);
  out.push_back('[');
  // Three characters hold the largest byte value, 255.
  char digits[3];
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (i != 0) out.push_back(',');
    const auto [last, ec] = std::to_chars(digits, digits + sizeof digits, payload[i]);
    out.append(digits, last);
  }
  out.push_back(']');
}

std::string render_notify(std::string_view topic, std::span<const std::uint8_t> payload) {
  std::string out;
  append_notify(out, topic, payload);
  return out;
}

void append_notify(std::string& out, std::string_view topic, std::span<const std::uint8_t> payload) {
  static constexpr std::string_view kHead = R"({"op":"notify","topic":")";
  static constexpr std::string_view kMiddle = R"(","data":)";
  // An estimate that covers the quotes and the closing brace; escaping or the byte array can still
  // grow the text.
  out.reserve(out.size() + kHead.size() + topic.size() + kMiddle.size() + payload.size() + 3);
  out.append(kHead).append(topic).append(kMiddle);
  append_rendered_data(out, payload);
  out.push_back('}');
}

std::string render_acl_error(std::string_view topic, DeniedAccess denied) {
  std::string out = R"({"op":"error","code":403,"topic":")";
  out.append(topic);
  out.append(denied == DeniedAccess::Read ? R"(","reason":"acl-deny-read"})"
                                          : R"(","reason":"acl-deny-write"})");
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t keep = max;
  while (keep > 0 && (static_cast<std::uint8_t>(text[keep]) & 0xC0) == 0x80) --keep;
  return text.substr(0, keep);
}

std::string describe(const BridgeError& error) {
  switch (error.kind) {
    case BridgeError::Kind::BadJson:
      return "bad-json: " + error.text;
    case BridgeError::Kind::UnknownOp:
      // The echoed op is cut to kMaxEchoedOpBytes without splitting a UTF-8 character.
      return "unknown-op: " + std::string(utf8_prefix(error.text, kMaxEchoedOpBytes));
    case BridgeError::Kind::MissingTopic:
      return "missing-topic";
    case BridgeError::Kind::MissingData:
      return "missing-data";
  }
  // Reached only for a kind value outside the listed ones.
  return "bad-json";
}

std::string render_parse_error(std::string_view reason) {
  std::string out = R"({"op":"error","code":400,"topic":"","reason":")";
  // The reason is escaped because it can carry text taken from the client's message.
  append_json_escaped(out, reason);
  out.append("\"}");
  return out;
}

std::string render_subscription_limit_error(std::string_view topic) {
  std::string out = R"({"op":"error","code":429,"topic":")";
  out.append(topic);
  out.append(R"(","reason":"too-many-subscriptions"})");
  return out;
}

}  // namespace kelvane::bridge

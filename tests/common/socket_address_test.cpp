/*
 * Checks how text becomes socket addresses. resolve_socket_address, with or without host-name
 * lookup, returns a list of addresses or an error string, and parse_ip_socket_address is a
 * stricter numeric parser that returns an optional. Results are checked by formatting them back
 * with format_socket_address, which puts IPv6 in brackets. The lookup cases need a resolver that
 * knows localhost and cannot find names under the reserved .invalid domain.
 */
#include "common/socket_address.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <optional>
#include <string_view>
#include <utility>

namespace kelvane {
namespace {

TEST(ResolveSocketAddress, NumericForms) {
  const struct {
    std::string_view text;
    int family;
    std::string_view formatted;
  } cases[] = {
      {"127.0.0.1:8080", AF_INET, "127.0.0.1:8080"},
      {"0.0.0.0:0", AF_INET, "0.0.0.0:0"},
      {"[::1]:8080", AF_INET6, "[::1]:8080"},
      {"[::]:65535", AF_INET6, "[::]:65535"},
      {"[::ffff:10.0.0.1]:1", AF_INET6, "[::ffff:10.0.0.1]:1"},
  };
  for (const auto& c : cases) {
    // In numeric-only mode each literal must give exactly one address, whose family matches the
    // literal's form.
    const auto resolved = resolve_socket_address(c.text, /*numeric_only=*/true);
    ASSERT_TRUE(resolved) << c.text << ": " << resolved.error();
    ASSERT_EQ(resolved->size(), 1u) << c.text;
    EXPECT_EQ(resolved->front().family(), c.family) << c.text;
    // Formatting must round-trip the input text, including an IPv4-mapped IPv6 address kept inside
    // brackets.
    EXPECT_EQ(format_socket_address(resolved->front()), c.formatted);
  }
}

TEST(ResolveSocketAddress, HostNamesResolveUnlessNumericOnly) {
  const auto resolved = resolve_socket_address("localhost:80", /*numeric_only=*/false);
  ASSERT_TRUE(resolved) << resolved.error();
  ASSERT_FALSE(resolved->empty());
  // localhost may map to IPv4, IPv6 or both, so each returned entry passes if it is either
  // loopback form.
  for (const SocketAddress& address : *resolved) {
    const std::string text = format_socket_address(address);
    EXPECT_TRUE(text == "127.0.0.1:80" || text == "[::1]:80") << text;
  }
  const auto refused = resolve_socket_address("localhost:80", /*numeric_only=*/true);
  ASSERT_FALSE(refused);
  // With lookup turned off, a host name gets the generic message, not a resolver error.
  EXPECT_EQ(refused.error(), "invalid socket address");
}

TEST(ResolveSocketAddress, Errors) {
  const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"localhost", "invalid socket address: missing port"},
      {"127.0.0.1", "invalid socket address: missing port"},
      {"[::1]", "invalid socket address: missing port"},
      {"", "invalid socket address: missing port"},
      {"::1", "invalid socket address"},
      {"[::1", "invalid socket address"},
      {"[::1]8080", "invalid socket address"},
      {"127.0.0.1:", "invalid port value"},
      {"127.0.0.1:65536", "invalid port value"},
      {"127.0.0.1:80a", "invalid port value"},
      {"127.0.0.1:-1", "invalid port value"},
      {"127.0.0.1:123456", "invalid port value"},
  };
  // A text with no port part reports a missing port. An unbracketed IPv6 address or a broken
  // bracket gives the generic error. A port that is empty, above 65535, signed or followed by
  // other characters reports an invalid port.
  for (const auto& c : cases) {
    const auto resolved = resolve_socket_address(c.text, /*numeric_only=*/false);
    ASSERT_FALSE(resolved) << c.text;
    EXPECT_EQ(resolved.error(), c.error) << c.text;
  }
  // A name the resolver cannot find carries the resolver's own text.
  const auto unknown = resolve_socket_address("no-such-host.invalid:80", /*numeric_only=*/false);
  ASSERT_FALSE(unknown);
  // Only the prefix is fixed; the rest of the message is the resolver's own text.
  EXPECT_TRUE(unknown.error().starts_with("failed to lookup address information: ")) << unknown.error();
}

TEST(ParseIpSocketAddress, StrictNumericFormsOnly) {
  // This parser is stricter than numeric-only resolving: it also refuses a plus sign before the
  // port, trailing space, short or zero-padded IPv4 forms, unbracketed IPv6 and bracketed IPv4.
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"127.0.0.1:9090", "127.0.0.1:9090"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:8080", "[::1]:8080"},
      {"[::]:65535", "[::]:65535"},
      {"localhost:9090", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"127.0.0.1:9090 ", std::nullopt},
      {"1.2.3:80", std::nullopt},
      {"01.2.3.4:80", std::nullopt},
      {"::1:80", std::nullopt},
      {"[127.0.0.1]:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const auto parsed = parse_ip_socket_address(text);
    // Whether a value is present must match first; only a parsed address has its formatted text
    // compared.
    ASSERT_EQ(parsed.has_value(), expected.has_value()) << text;
    if (parsed) {
      EXPECT_EQ(format_socket_address(*parsed), *expected);
    }
  }
}

}  // namespace
}  // namespace kelvane

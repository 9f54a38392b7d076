/*
 * Checks how upgrade_credentials picks one credential from an upgrade request. An Authorization
 * header comes first, then the first bearer subprotocol offer, then the first access_token query
 * parameter. A malformed offer or parameter yields an error naming where it came from. The helpers
 * build a minimal request around extra header lines and flatten each result into one string, so
 * table cases compare directly. select_protocol and target_without_token are checked too: the
 * first keeps token offers out of the echoed subprotocol, the second strips every access_token
 * parameter from a target.
 */
#include "access/upgrade_credentials.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_keys.hpp"

namespace kelvane::access {
namespace {

using Protocols = std::vector<std::string>;

// Builds a bearer subprotocol offer as the prefix followed by the token in base64url, so
// offer("a.b.c") must decode back to the token "a.b.c".
std::string offer(std::string_view token) {
  return std::string(kBearerProtocolPrefix) + testing::b64url(token);
}

// Header lines passed in must end in CRLF themselves; the final CRLF here closes the header block.
std::string request_with(std::string_view headers) {
  return "GET / HTTP/1.1\r\nHost: h\r\n" + std::string(headers) + "\r\n";
}

// "header:<value>", "token:<value>", "none" or the error text.
std::string outcome(std::string_view headers, const Protocols& protocols, std::string_view target) {
  const auto credentials = upgrade_credentials(request_with(headers), protocols, target);
  // An error is reported before any field is looked at, and the header is shown before the token,
  // so each outcome string names one source.
  if (!credentials) return credentials.error().to_string();
  if (credentials->authorization) return "header:" + *credentials->authorization;
  if (credentials->bearer_token) return "token:" + *credentials->bearer_token;
  return "none";
}

// Each case gives headers, offered protocols and target; the label is printed when that case
// fails.
TEST(UpgradeCredentials, PrecedenceAndDecoding) {
  const struct {
    const char* label;
    std::string headers;
    Protocols protocols;
    std::string target;
    std::string expected;
  } cases[] = {
      {"nothing", "", {}, "/", "none"},
      {"header", "Authorization: Bearer h\r\n", {}, "/", "header:Bearer h"},
      {"header beats offer and parameter",
       "authorization: Bearer h\r\n",
       {offer("p")},
       "/?access_token=q",
       "header:Bearer h"},
      {"offer", "", {"json", offer("a.b.c")}, "/", "token:a.b.c"},
      {"first of two offers", "", {offer("one"), offer("two")}, "/", "token:one"},
      {"offer beats parameter", "", {offer("p")}, "/?access_token=q", "token:p"},
      {"offer of bytes outside base64url",
       "",
       {"kelvane.bearer.a+b/"},
       "/",
       "malformed credentials: bearer subprotocol: invalid base64url token"},
      {"offer with padding",
       "",
       {"kelvane.bearer.YQ=="},
       "/",
       "malformed credentials: bearer subprotocol: invalid base64url token"},
      {"empty offer",
       "",
       {"kelvane.bearer."},
       "/",
       "malformed credentials: bearer subprotocol: invalid base64url token"},
      {"other protocols only", "", {"json", "kelvane.bearer"}, "/", "none"},
      {"parameter", "", {}, "/topics/a?access_token=abc", "token:abc"},
      {"parameter among others", "", {}, "/?x=1&access_token=a%2Eb%2bc+d&y", "token:a.b+c+d"},
      {"first parameter", "", {}, "/?access_token=one&access_token=two", "token:one"},
      {"similar names are not the parameter", "", {}, "/?access_tokens=a&xaccess_token=b", "none"},
      {"bad percent-encoding",
       "",
       {},
       "/?access_token=ab%2",
       "malformed credentials: access_token parameter: empty or bad percent-encoding"},
      {"percent sign with non-hex digits",
       "",
       {},
       "/?access_token=%zz",
       "malformed credentials: access_token parameter: empty or bad percent-encoding"},
      {"empty parameter",
       "",
       {},
       "/?access_token=",
       "malformed credentials: access_token parameter: empty or bad percent-encoding"},
      {"parameter without a value",
       "",
       {},
       "/?access_token",
       "malformed credentials: access_token parameter: empty or bad percent-encoding"},
  };
  // EXPECT_EQ does not stop the loop, so every case is checked even after one fails.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.headers, c.protocols, c.target), c.expected) << c.label;
}

// In these cases the first protocol that is not a token offer is selected; an offer is echoed only
// when the list holds nothing but offers, and then it is the first one; an empty list selects
// none.
TEST(UpgradeCredentials, SelectedProtocolIsNeverTheTokenUnlessAlone) {
  EXPECT_EQ(select_protocol(Protocols{}), std::nullopt);
  EXPECT_EQ(select_protocol(Protocols{"json", "chat"}), "json");
  EXPECT_EQ(select_protocol(Protocols{offer("t"), "json", "chat"}), "json");
  EXPECT_EQ(select_protocol(Protocols{offer("t")}), offer("t"));
  EXPECT_EQ(select_protocol(Protocols{offer("t"), offer("u")}), offer("t"));
}

TEST(UpgradeCredentials, TargetWithoutToken) {
  const struct {
    std::string target;
    std::string expected;
  } cases[] = {
      {"/topics/a", "/topics/a"},
      {"/topics/a?access_token=t", "/topics/a"},
      {"/topics/a?x=1&access_token=t", "/topics/a?x=1"},
      {"/topics/a?access_token=t&x=1&access_token=u&y", "/topics/a?x=1&y"},
      {"/topics/a?x=1", "/topics/a?x=1"},
      {"/topics/a?access_tokens=1", "/topics/a?access_tokens=1"},
  };
  // Every access_token pair is removed, other parameters keep their order, the '?' goes when
  // nothing is left, and look-alike names such as access_tokens stay.
  for (const auto& c : cases) EXPECT_EQ(target_without_token(c.target), c.expected) << c.target;
}

}  // namespace
}  // namespace kelvane::access

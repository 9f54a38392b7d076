/*
 * Checks render_console_page and the template behind it. The rendered page must carry ws or wss
 * and the port taken from the bridge address, and it must not keep any {{ placeholder. A second
 * test keeps the template to one self-contained HTML document.
 */
#include "admin/console.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvane::admin {
namespace {

TEST(ConsolePage, BridgeSchemeAndPortAreFilledIn) {
  const struct {
    bool tls;
    std::string address;
    std::string scheme;
    std::string port;
  } cases[] = {
      {false, "127.0.0.1:8080", "ws", "8080"},
      {true, "0.0.0.0:8443", "wss", "8443"},
      {false, "[::1]:9000", "ws", "9000"},
  };
  for (const auto& c : cases) {
    // The tls flag alone decides ws or wss, and the port is still found when the address is in
    // bracketed IPv6 form.
    const std::string page = render_console_page(c.tls, c.address);
    EXPECT_NE(page.find(R"(<meta name="kelvane-bridge-scheme" content=")" + c.scheme + "\">"),
              std::string::npos);
    EXPECT_NE(page.find(R"(<meta name="kelvane-bridge-port" content=")" + c.port + "\">"), std::string::npos);
    // A leftover "{{" would mean a placeholder was not filled in.
    EXPECT_EQ(page.find("{{"), std::string::npos) << c.address;
  }
}

// One file, nothing fetched from anywhere: the page works on a machine without a network.
TEST(ConsolePage, IsSelfContained) {
  const std::string_view page = kConsoleTemplate;
  ASSERT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_TRUE(page.ends_with("</html>\n"));
  // Each marker would load something from elsewhere or reach out at run time, so none may appear
  // anywhere in the template.
  for (const std::string_view external : {"src=", "href=", "@import", "url(", "http:", "https:", "fetch("}) {
    EXPECT_EQ(page.find(external), std::string_view::npos) << external;
  }
}

}  // namespace
}  // namespace kelvane::admin

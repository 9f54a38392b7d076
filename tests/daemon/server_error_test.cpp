/*
 * Checks that each kind of daemon start-up error becomes one printable line, made of a kind prefix
 * and the message unchanged, together with its own process exit status.
 */
#include "daemon/server_error.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace kelvane::daemon {
namespace {

TEST(ServerErrorLines, PrefixAndExitStatus) {
  const struct {
    ServerError error;
    std::string_view line;
    int status;
  } cases[] = {
      {ServerError::io("config: config io: x"), "io error: config: config io: x", 1},
      {ServerError::bind("Address already in use (os error 98)"),
       "bind error: Address already in use (os error 98)", 2},
      {ServerError::dds("TransportError { label: \"spdp\" }"),
       "dds error: TransportError { label: \"spdp\" }", 3},
  };
  // io, bind and dds map to exit statuses 1, 2 and 3. The message text, quotes included, is copied
  // into the line as it is.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.line(), c.line);
    EXPECT_EQ(c.error.exit_status(), c.status);
  }
}

}  // namespace
}  // namespace kelvane::daemon

#pragma once

// The RTPS datagrams a host sends on its link, seen by a packet socket on its link end.
// A packet socket gets an outgoing frame while the sender is still inside its send call,
// so once a later effect of a send has been observed, everything sent before it is here.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "scale_out/support/net_namespace.hpp"

namespace kelvane::scale_out {

class RtpsCapture {
 public:
  // Starts capturing what host sends on its link from now on.
  [[nodiscard]] static std::expected<RtpsCapture, std::string> open(const Host& host);

  RtpsCapture(RtpsCapture&& other) noexcept;
  RtpsCapture& operator=(RtpsCapture&&) = delete;
  RtpsCapture(const RtpsCapture&) = delete;
  RtpsCapture& operator=(const RtpsCapture&) = delete;
  ~RtpsCapture();

  // The UDP payloads of the RTPS datagrams captured since the last call.
  [[nodiscard]] std::vector<std::vector<std::uint8_t>> take();

 private:
  explicit RtpsCapture(int fd) : fd_(fd) {}

  int fd_ = -1;
};

// How many of datagrams carry bytes anywhere (a sample's payload, for example).
[[nodiscard]] std::size_t count_carrying(const std::vector<std::vector<std::uint8_t>>& datagrams,
                                         std::string_view bytes);

}  // namespace kelvane::scale_out

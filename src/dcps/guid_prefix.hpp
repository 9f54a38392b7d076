#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "rtps/wire_types.hpp"

namespace kelvane::dcps {

// A participant GUID prefix unique to this process: our vendor id, then four bytes from
// the host name, the low two bytes of the process id and four random bytes. Bridges
// started with the same configuration on several hosts (or twice on one) must never
// share a prefix, or they corrupt each other's discovery and reliability state.
[[nodiscard]] rtps::GuidPrefix unique_guid_prefix();

// The same layout from given parts (the random part is what makes restarts differ).
[[nodiscard]] rtps::GuidPrefix guid_prefix_from(std::string_view host_name, std::uint32_t process_id,
                                                std::uint32_t random);

}  // namespace kelvane::dcps

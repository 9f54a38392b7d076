/*
 * Publication records, read as announced by this system's vendor, must re-encode and decode back
 * to equal records.
 */
#include <cstddef>
#include <cstdint>

#include "builtin_data/endpoint_data.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelvane::fuzz::check_pl_cdr_round_trip<kelvane::builtin_data::PublicationBuiltinTopicData>(
      data, size, kelvane::rtps::VENDORID_KELVANE);
  return 0;
}

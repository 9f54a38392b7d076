#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "reliability/types.hpp"

namespace kelvane::reliability {

inline constexpr std::uint16_t DATA_REPRESENTATION_XCDR1 = 0;
inline constexpr std::uint16_t DATA_REPRESENTATION_XML = 1;
inline constexpr std::uint16_t DATA_REPRESENTATION_XCDR2 = 2;

// Writer-side state of one matched remote reader.
struct ReaderProxy {
  std::vector<Locator> locators;
  // When not empty, used instead of locators.
  std::vector<Locator> preferred_locators;
  Guid remote_reader_guid;
  // What the reader has acknowledged: every change up to here.
  SequenceNumber highest_acknowledged = 0;
  // Last sequence number write() has sent or skipped for this reader.
  SequenceNumber highest_sent = 0;
  // Set for a reader that takes only what is written after it matched (the writer or the
  // reader is volatile): the first sequence number it is owed. A GAP answers its requests
  // for older ones.
  std::optional<SequenceNumber> joined_at;
  // Asked for by ACKNACK, answered by the next tick.
  std::set<SequenceNumber> requested_changes;
  // Asked for by NACK_FRAG, answered by the next tick.
  std::map<SequenceNumber, std::set<FragmentNumber>> requested_fragments;
  std::uint16_t data_representation = DATA_REPRESENTATION_XCDR2;
  // A best-effort reader gets each sample once, live: no heartbeats, no repairs.
  bool reliable = true;
  // Set by the reader's first ACKNACK. Until then it keeps getting heartbeats, even with
  // nothing written: some readers take the first heartbeat they see as their starting
  // point and would skip a lost sample written before it.
  bool answered = false;
  // Kept for the matching code; the writer does not read it.
  bool flag = false;

  // Kept by the writer.
  // The count of the last ACKNACK and NACK_FRAG taken: a repeated or older one is a
  // duplicate or a replay and changes nothing.
  std::optional<std::uint32_t> last_acknack_count;
  std::optional<std::uint32_t> last_nackfrag_count;
  // Set once a reader that joined has acknowledged everything before it in answer to a
  // heartbeat (an ACKNACK after its first): it then knows where it starts.
  bool knows_its_start = false;
  // Periodic heartbeats sent while the reader never answered, and when the next is due.
  std::uint32_t unanswered_heartbeats = 0;
  std::chrono::nanoseconds next_unanswered_heartbeat{0};
  // Set when the reader never answered all those heartbeats: it gets nothing more, and
  // holds nothing back, until it answers.
  bool given_up = false;
  // Bytes of repairs the reader may still be sent now, refilled with time.
  std::int64_t repair_budget = 0;
  std::optional<std::chrono::nanoseconds> repair_budget_at;
};

}  // namespace kelvane::reliability

/*
 * Tests SpdpBeacon's output and how parse_spdp reads datagrams. Hand-built datagrams, made of DATA
 * submessages under a header and optionally an INFO_DST, check which announcement or disposal
 * parse_spdp returns for a given own prefix. Beacon tests check sequence numbering, the
 * sent-announcement counter and the key-only form of the disposal. Captured traffic checks that
 * real announcements and disposals parse.
 */
#include "discovery/spdp.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "discovery/discovery_samples.hpp"
#include "discovery/entity_ids.hpp"
#include "observability/component_metrics.hpp"
#include "rtps/captures.hpp"
#include "rtps/message_builder.hpp"
#include "rtps/message_header.hpp"

namespace kelvane::discovery {
namespace {

using testing::decode;
using testing::participant;
using testing::prefix;

// The own prefix handed to parse_spdp. A beacon built from participant(0xA0) therefore speaks as
// this participant.
const rtps::GuidPrefix kSelf = prefix(0xA0);

std::vector<std::uint8_t> datagram_of(const rtps::GuidPrefix& sender,
                                      std::vector<rtps::DataSubmessage> data) {
  // Encodes the DATA submessages under a header sent from `sender`. The optional result is
  // dereferenced, so encoding must succeed.
  return *rtps::encode_data_datagram(
      rtps::MessageHeader{rtps::PROTOCOLVERSION_2_5, rtps::VENDORID_KELVANE, sender}, data);
}

// INFO_DST naming `to`, placed right after the RTPS header.
std::vector<std::uint8_t> with_info_destination(std::vector<std::uint8_t> datagram,
                                                const rtps::GuidPrefix& to) {
  // The submessage length, 12, matches the prefix bytes appended next. The whole submessage goes
  // in before the first existing submessage.
  std::vector<std::uint8_t> info{0x0E, 0x01, 12, 0};
  info.insert(info.end(), to.bytes.begin(), to.bytes.end());
  datagram.insert(datagram.begin() + rtps::RTPS_HEADER_SIZE, info.begin(), info.end());
  return datagram;
}

// DATA from the SPDP writer to the SPDP reader, carrying a copy of `payload`.
rtps::DataSubmessage spdp_data(rtps::SequenceNumber sn, std::span<const std::uint8_t> payload) {
  rtps::DataSubmessage data;
  data.reader_id = ENTITYID_SPDP_READER;
  data.writer_id = ENTITYID_SPDP_WRITER;
  data.writer_sn = sn;
  data.serialized_payload = SharedBytes::copy_of(payload);
  return data;
}

rtps::DataSubmessage announcement_of(std::uint8_t seed, rtps::SequenceNumber sn) {
  // The payload is participant(seed) serialized, so the announced prefix is prefix(seed).
  return spdp_data(sn, *participant(seed).to_pl_cdr_le());
}

// A Fast DDS style disposal: no payload, key hash and status info in the inline QoS.
rtps::DataSubmessage key_hash_disposal(const rtps::GuidPrefix& disposed, std::uint8_t status) {
  // The key hash is the disposed participant's GUID. `status` is the last of the four status
  // bytes, the byte the cases vary.
  std::vector<std::uint8_t> qos{0x70, 0x00, 0x10, 0x00};
  const auto guid = rtps::Guid{disposed, rtps::ENTITYID_PARTICIPANT}.to_bytes();
  qos.insert(qos.end(), guid.begin(), guid.end());
  qos.insert(qos.end(), {0x71, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, status, 0x01, 0x00, 0x00, 0x00});
  // Sequence number 2, an empty payload and the data flag cleared, so only the inline QoS names
  // what is disposed.
  rtps::DataSubmessage data = spdp_data(2, {});
  data.has_data = false;
  data.inline_qos = rtps::EncodedParameterList{SharedBytes::copy_of(qos), true};
  return data;
}

TEST(SpdpBeaconTest, AnnouncementsCountAndNumberUpwards) {
  SpdpBeacon beacon(participant(1), rtps::VENDORID_KELVANE);
  // The counter is not reset per beacon, so the test measures its increase from the value read
  // before.
  const auto& sent = observability::discovery_metrics(0).spdp_announcements_sent;
  const std::uint64_t before = sent->get();
  // Each serialize takes the next number, starting at 1, and sends a plain announcement: data
  // present, no inline QoS.
  for (rtps::SequenceNumber expected : {1, 2, 3}) {
    auto bytes = beacon.serialize();
    ASSERT_TRUE(bytes.has_value());
    const auto datagram = decode(*bytes);
    EXPECT_EQ(datagram.guid_prefix, prefix(1));
    EXPECT_EQ(datagram.vendor_id, rtps::VENDORID_KELVANE);
    ASSERT_EQ(datagram.submessages.size(), 1U);
    const auto& data = std::get<rtps::DataSubmessage>(datagram.submessages[0]);
    EXPECT_EQ(data.writer_sn, expected);
    EXPECT_EQ(data.reader_id, ENTITYID_SPDP_READER);
    EXPECT_EQ(data.writer_id, ENTITYID_SPDP_WRITER);
    EXPECT_TRUE(data.has_data);
    EXPECT_FALSE(data.inline_qos.has_value());
  }
  // Three serializations raise the counter by three and leave 4 as the next number.
  EXPECT_EQ(sent->get(), before + 3);
  EXPECT_EQ(beacon.next_sequence(), 4);
}

TEST(SpdpBeaconTest, DisposalIsKeyOnlyWithStatusAndTakesTheNextNumber) {
  SpdpBeacon beacon(participant(1), rtps::VENDORID_KELVANE);
  // One announcement goes first, so the disposal must take number 2.
  ASSERT_TRUE(beacon.serialize().has_value());
  auto bytes = beacon.serialize_disposal();
  ASSERT_TRUE(bytes.has_value());
  const auto datagram = decode(*bytes);
  const auto& data = std::get<rtps::DataSubmessage>(datagram.submessages[0]);
  EXPECT_EQ(data.writer_sn, 2);
  EXPECT_FALSE(data.has_data);
  EXPECT_TRUE(data.has_key);
  ASSERT_TRUE(data.inline_qos.has_value());
  // The status bytes must read 0, 0, 0, 3, and the key hash must equal this participant's GUID.
  EXPECT_EQ(std::vector<std::uint8_t>(data.inline_qos->find(rtps::PID_STATUS_INFO)->begin(),
                                      data.inline_qos->find(rtps::PID_STATUS_INFO)->end()),
            (std::vector<std::uint8_t>{0, 0, 0, 3}));
  const auto key_hash = data.inline_qos->find(rtps::PID_KEY_HASH);
  ASSERT_TRUE(key_hash.has_value());
  const auto guid = rtps::Guid{prefix(1), rtps::ENTITYID_PARTICIPANT}.to_bytes();
  EXPECT_TRUE(std::equal(key_hash->begin(), key_hash->end(), guid.begin(), guid.end()));
}

TEST(SpdpParseTest, BeaconOutputReadsBack) {
  SpdpBeacon beacon(participant(1), rtps::VENDORID_KELVANE);
  (void)beacon.serialize();
  auto announcement = parse_spdp(decode(*beacon.serialize()), kSelf);
  ASSERT_TRUE(announcement.has_value());
  const auto& a = std::get<SpdpAnnouncement>(*announcement);
  EXPECT_EQ(a.data, participant(1));
  EXPECT_EQ(a.sequence_number, 2);
  EXPECT_EQ(a.source, prefix(1));

  // The disposal read back names the same participant.
  auto disposal = parse_spdp(decode(*beacon.serialize_disposal()), kSelf);
  ASSERT_TRUE(disposal.has_value());
  EXPECT_EQ(std::get<SpdpDisposal>(*disposal).participant, prefix(1));
}

TEST(SpdpParseTest, FirstSpdpDataDecides) {
  // Submessages that make parse_spdp skip or stop: a DATA from another writer, a DATA without
  // data, an undecodable payload, disposals with several status bytes, and a disposal naming
  // prefix 3 that is sent by prefix 2.
  rtps::DataSubmessage other = announcement_of(2, 7);
  other.writer_id = ENTITYID_SEDP_PUBLICATIONS_WRITER;
  rtps::DataSubmessage no_data = announcement_of(2, 8);
  no_data.has_data = false;
  no_data.serialized_payload = {};
  rtps::DataSubmessage garbage = spdp_data(9, std::vector<std::uint8_t>{0x00, 0x03, 0x00, 0x00, 0x50});
  rtps::DataSubmessage dispose_self = key_hash_disposal(prefix(2), 0x01);
  rtps::DataSubmessage unregister_self = key_hash_disposal(prefix(2), 0x02);
  rtps::DataSubmessage dispose_other = key_hash_disposal(prefix(3), 0x03);
  rtps::DataSubmessage plain_status = key_hash_disposal(prefix(2), 0x00);

  enum class Expect { Announcement, Disposal, Nothing };
  struct Case {
    std::string name;
    std::vector<rtps::DataSubmessage> submessages;
    Expect expect;
  };
  // Foreign DATA is skipped, but the first SPDP DATA settles the result even when a valid
  // announcement follows. Without data, with a bad payload, or as a disposal naming someone other
  // than the sender, it gives nothing. Status bytes 1 and 2 both count as disposal; 0 does not.
  const std::vector<Case> cases = {
      {"foreign DATA, then announcement", {other, announcement_of(2, 1)}, Expect::Announcement},
      {"only foreign DATA", {other}, Expect::Nothing},
      {"two announcements: first counts",
       {announcement_of(2, 5), announcement_of(2, 6)},
       Expect::Announcement},
      {"DATA without D flag decides: nothing", {no_data, announcement_of(2, 1)}, Expect::Nothing},
      {"undecodable payload decides: nothing", {garbage, announcement_of(2, 1)}, Expect::Nothing},
      {"disposed status", {dispose_self}, Expect::Disposal},
      {"unregistered status", {unregister_self}, Expect::Disposal},
      {"status without disposal bits", {plain_status}, Expect::Nothing},
      {"disposal of another participant", {dispose_other, announcement_of(2, 1)}, Expect::Nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = parse_spdp(decode(datagram_of(prefix(2), c.submessages)), kSelf);
    switch (c.expect) {
      case Expect::Nothing:
        EXPECT_FALSE(message.has_value());
        break;
      case Expect::Disposal:
        ASSERT_TRUE(message.has_value());
        EXPECT_EQ(std::get<SpdpDisposal>(*message).participant, prefix(2));
        break;
      case Expect::Announcement: {
        ASSERT_TRUE(message.has_value());
        const auto& a = std::get<SpdpAnnouncement>(*message);
        EXPECT_EQ(a.data.guid.prefix, prefix(2));
        // The expected number is the first submessage's when that comes from the SPDP writer,
        // otherwise the second's: 5 for the two announcements, 1 after the foreign DATA.
        EXPECT_EQ(a.sequence_number,
                  c.submessages[c.submessages[0].writer_id == ENTITYID_SPDP_WRITER ? 0 : 1].writer_sn);
        break;
      }
    }
  }
}

TEST(SpdpParseTest, OwnAnnouncementsAreNotForUs) {
  // A beacon with kSelf's prefix: neither its announcement nor its disposal is returned, yet the
  // same announcement parses for a different self.
  SpdpBeacon beacon(participant(0xA0), rtps::VENDORID_KELVANE);
  EXPECT_FALSE(parse_spdp(decode(*beacon.serialize()), kSelf).has_value());
  EXPECT_FALSE(parse_spdp(decode(*beacon.serialize_disposal()), kSelf).has_value());
  EXPECT_TRUE(parse_spdp(decode(*beacon.serialize()), prefix(0x55)).has_value());
}

TEST(SpdpParseTest, HonoursInfoDestination) {
  // An INFO_DST naming another prefix hides the announcement. One naming self, or a
  // default-constructed prefix, lets it through.
  const auto plain = datagram_of(prefix(2), {announcement_of(2, 1)});
  EXPECT_FALSE(parse_spdp(decode(with_info_destination(plain, prefix(0x55))), kSelf).has_value());
  EXPECT_TRUE(parse_spdp(decode(with_info_destination(plain, kSelf)), kSelf).has_value());
  EXPECT_TRUE(parse_spdp(decode(with_info_destination(plain, rtps::GuidPrefix{})), kSelf).has_value());
}

class SpdpCapturesTest : public ::testing::TestWithParam<std::string> {};

// Real Cyclone DDS and Fast DDS traffic: every participant is announced from its own
// prefix, and each one that exits cleanly disposes of itself.
TEST_P(SpdpCapturesTest, AnnouncementsAndDisposalsParse) {
  std::map<rtps::GuidPrefix, int> announced;
  std::set<rtps::GuidPrefix> disposed;
  for (const auto& bytes : rtps::testing::read_capture_fixture(GetParam())) {
    // Every captured datagram must decode; those for which parse_spdp returns nothing are skipped.
    auto datagram = rtps::decode_datagram(bytes);
    ASSERT_TRUE(datagram.has_value());
    auto message = parse_spdp(*datagram, kSelf);
    if (!message) continue;
    // Announcements must come from the prefix they describe and carry numbers from 1 up. A
    // disposal must name a participant announced earlier in the capture.
    if (const auto* a = std::get_if<SpdpAnnouncement>(&*message)) {
      EXPECT_EQ(a->data.guid.prefix, a->source);
      EXPECT_GE(a->sequence_number, 1);
      ++announced[a->source];
    } else {
      const auto& d = std::get<SpdpDisposal>(*message);
      EXPECT_TRUE(announced.contains(d.participant));
      disposed.insert(d.participant);
    }
  }
  // At least two participants must be announced and at least one disposed.
  EXPECT_GE(announced.size(), 2U);
  EXPECT_FALSE(disposed.empty());
}

INSTANTIATE_TEST_SUITE_P(AllCaptures, SpdpCapturesTest, ::testing::Values("cc", "ff", "cf", "fc"));

}  // namespace
}  // namespace kelvane::discovery

/*
 * Tests the decoding of RTPS datagrams into typed submessages, the addressing walk driven by
 * INFO_SRC and INFO_DST, and header-extension parsing. It also tests the encoders:
 * encode_data_datagram, MessageBuilder, DatagramPacker and single_submessage_datagram. Inputs are
 * hex literals joined by concat behind the 20-byte header(). Failures are compared as exact
 * WireFormatError values, so each case fixes both the error kind and the counts or message it
 * carries.
 */
#include "rtps/datagram.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "hex.hpp"
#include "rtps/addressed.hpp"
#include "rtps/message_builder.hpp"

namespace kelvane::rtps {
namespace {

using testing::concat;
using testing::hex;
using Bytes = std::vector<std::uint8_t>;

// The same 12 bytes that header() writes, so decoded prefixes can be compared with it.
const GuidPrefix kPrefix{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
constexpr EntityId kReader = make_entity_id(0x00, 0x00, 0x12, EntityKind::UserReaderWithKey);
constexpr EntityId kWriter = make_entity_id(0x00, 0x00, 0x13, EntityKind::UserWriterWithKey);

// Four magic bytes, the version, two bytes that decode as VENDORID_KELVANE, then kPrefix: 20 bytes
// in all.
Bytes header(std::uint8_t major = 2, std::uint8_t minor = 5) {
  return concat({hex("52545053"), Bytes{major, minor, 0x01, 0xF0}, hex("0102030405060708090a0b0c")});
}

// Lets expected errors be written as their message text.
WireFormatError range(std::string_view text) { return WireFormatError::ValueOutOfRange{text}; }

// std::get throws if the i-th submessage holds another alternative, which fails the test.
template <typename T>
const T& entry(const DecodedDatagram& d, std::size_t i) {
  return std::get<T>(d.submessages[i]);
}

// A bare 20-byte header decodes to an empty list. Nineteen bytes give UnexpectedEof{20, 0}, and a
// two-byte partial submessage header at offset 20 gives {4, 20}. A body whose declared length runs
// past the end is refused at its offset 24.
TEST(DecodeDatagram, HeaderAloneAndShortOrForeignInput) {
  auto empty = decode_datagram(header());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->submessages.empty());
  EXPECT_EQ(empty->guid_prefix, kPrefix);
  EXPECT_EQ(empty->vendor_id, VENDORID_KELVANE);
  EXPECT_EQ(empty->protocol_version, PROTOCOLVERSION_2_5);

  const Bytes h = header();
  EXPECT_EQ(decode_datagram(std::span(h).first(19)).error(),
            WireFormatError(WireFormatError::UnexpectedEof{20, 0}));
  Bytes bad = h;
  bad[0] = 'X';
  EXPECT_EQ(decode_datagram(bad).error(), WireFormatError(WireFormatError::BadMagic{{'X', 'T', 'P', 'S'}}));
  // A trailing partial submessage header.
  EXPECT_EQ(decode_datagram(concat({h, hex("0100")})).error(),
            WireFormatError(WireFormatError::UnexpectedEof{4, 20}));
  // A body running past the end.
  EXPECT_EQ(decode_datagram(concat({h, hex("01010800 00000000")})).error(),
            WireFormatError(WireFormatError::UnexpectedEof{4, 24}));
}

// PAD comes back as an UnknownSubmessage keeping its id and flags. The DATA has octetsToNextHeader
// 0, so it runs to the end of the datagram and its payload is the final four bytes.
TEST(DecodeDatagram, WalksSubmessagesInOrderAndKeepsUnknownOnes) {
  const Bytes d =
      concat({header(),
              hex("09010800 01000000 00000080"),                                         // INFO_TS
              hex("01010400 00000000"),                                                  // PAD
              hex("0e010c00 0102030405060708090a0b0c"),                                  // INFO_DST
              hex("15050000 0000 1000 00001207 00001302 00000000 03000000 aabbccdd")});  // DATA, to the end
  auto decoded = decode_datagram(d);
  ASSERT_TRUE(decoded) << to_string(decoded.error());
  ASSERT_EQ(decoded->submessages.size(), 4U);
  EXPECT_EQ(entry<InfoTimestamp>(*decoded, 0).time, (RtpsTime{1, 0x80000000U}));
  EXPECT_EQ(entry<UnknownSubmessage>(*decoded, 1), (UnknownSubmessage{SUBMESSAGE_PAD, 0x01}));
  EXPECT_EQ(entry<InfoDestination>(*decoded, 2).guid_prefix, kPrefix);
  const auto& data = entry<DataSubmessage>(*decoded, 3);
  EXPECT_EQ(data.writer_sn, 3);
  EXPECT_EQ(data.reader_id, kReader);
  EXPECT_EQ(data.serialized_payload, SharedBytes::copy_of(hex("aabbccdd")));
}

// INFO_SRC changes the source of what follows; INFO_DST naming another participant hides
// what follows until an INFO_DST names us or no one.
TEST(ForEachAddressed, HonoursInfoSourceAndInfoDestination) {
  // other names a foreign prefix, to_us names kPrefix and to_all is the third INFO_DST form the
  // walk accepts.
  const Bytes other = hex("0e010c00 eeeeeeeeeeeeeeeeeeeeeeee");
  const Bytes to_us = hex("0e010c00 0102030405060708090a0b0c");
  const Bytes to_all = hex("0e010c00 000000000000000000000000");
  // INFO_SRC carrying a prefix of 0x11 bytes, which becomes the source of later submessages.
  const Bytes src = hex("0c011400 00000000 0205 010f 111111111111111111111111");
  // A HEARTBEAT whose last_sn is sn, so each one shows where it stood in the datagram.
  const auto hb = [](std::uint8_t sn) {
    return concat(
        {hex("07011c00 00000000 00001302 00000000 01000000 00000000"), Bytes{sn, 0, 0, 0}, hex("01000000")});
  };
  // Trace: hb1 comes from the header's prefix, other hides hb2, to_us shows hb3, src relabels hb4,
  // other hides hb5 and to_all shows hb6. The INFO_DST does not reset the source, so hb6 still
  // comes from the relayed prefix.
  const Bytes d =
      concat({header(), hb(1), other, hb(2), to_us, hb(3), src, hb(4), other, hb(5), to_all, hb(6)});
  auto decoded = decode_datagram(d);
  ASSERT_TRUE(decoded) << to_string(decoded.error());
  std::vector<std::pair<std::int64_t, GuidPrefix>> seen;
  for_each_addressed(*decoded, kPrefix, [&](const SubmessageSource& source, const ParsedSubmessage& sub) {
    seen.emplace_back(std::get<HeartbeatSubmessage>(sub).last_sn, source.guid_prefix);
  });
  const GuidPrefix relayed{{0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}};
  const std::vector<std::pair<std::int64_t, GuidPrefix>> expected{
      {1, kPrefix}, {3, kPrefix}, {4, relayed}, {6, relayed}};
  EXPECT_EQ(seen, expected);
}

// Each tail follows a valid heartbeat, yet the whole decode fails with the tail's error rather
// than returning the heartbeat. A four-byte heartbeat body gives UnexpectedEof{28, 0} because the
// body needs 28 bytes.
TEST(DecodeDatagram, RefusesWholeDatagramOnOneBadSubmessage) {
  const Bytes good_hb = hex("07011c00 00001207 00001302 00000000 01000000 00000000 01000000 01000000");
  const struct {
    const char* name;
    Bytes tail;
    WireFormatError expected;
  } cases[] = {
      {"unknown with must-understand", hex("33810000"),
       range("Unknown submessage id with must-understand flag")},
      {"short heartbeat", hex("07010400 00000000"), WireFormatError::UnexpectedEof{28, 0}},
      {"unknown must-understand inline PID",
       hex("15070000 0000 1000 00001207 00001302 00000000 03000000 9940 0000 0100 0000"),
       range("ParameterList contains unknown must-understand PID")},
      {"unknown must-understand PID in DATA_FRAG inline QoS",
       hex("16030000 0000 1c00 00001207 00001302 00000000 09000000 01000000 0100 0400 04000000 9940 0000 "
           "0100 0000 01020304"),
       range("ParameterList contains unknown must-understand PID")},
      {"header extension not first", hex("80030400 10000000"),
       range("HeaderExtension must appear directly after the RTPS header")},
  };
  for (const auto& c : cases) {
    auto decoded = decode_datagram(concat({header(), good_hb, c.tail}));
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error(), c.expected) << c.name << ": " << to_string(decoded.error());
  }
}

// On 2.5 a header extension directly after the header decodes with message_length 16. On 2.4 the
// same bytes after an INFO_TS become an unknown submessage at index 1. Flags 0x83 add the
// must-understand bit and fail.
TEST(DecodeDatagram, HeaderExtensionDependsOnVersionAndPosition) {
  const Bytes he = hex("80030400 10000000");
  auto first = decode_datagram(concat({header(), he}));
  ASSERT_TRUE(first) << to_string(first.error());
  EXPECT_EQ(entry<HeaderExtension>(*first, 0).message_length, 16U);

  // RTPS 2.4: the same bytes are an unknown submessage, and fail with bit 7 set.
  auto old = decode_datagram(concat({header(2, 4), hex("09020000"), he}));
  ASSERT_TRUE(old);
  EXPECT_EQ(entry<UnknownSubmessage>(*old, 1), (UnknownSubmessage{0x80, 0x03}));
  EXPECT_EQ(decode_datagram(concat({header(2, 4), hex("80830400 10000000")})).error(),
            range("Unknown submessage id with must-understand flag"));
  // RTPS 3.0 counts as newer than 2.5.
  EXPECT_TRUE(decode_datagram(concat({header(3, 0), he})));
}

// Flag bits choose the fields, which are read in a fixed order. 0x01 alone leaves trailing bytes
// and fails, while 0x03 reads the length. With 0x20 and 0x01 the checksum is a little-endian CRC32
// (78563412 gives 0x12345678). 0x40 without 0x01 reads a big-endian CRC64, and 0xFF reads every
// field through the parameter list.
TEST(HeaderExtension, DecodesFieldsInTableOrder) {
  EXPECT_EQ(HeaderExtension::decode_body(hex("10000000"), 0x01).error(),
            range("HE trailing bytes without P-flag"));
  auto len = HeaderExtension::decode_body(hex("10000000"), 0x03);
  ASSERT_TRUE(len);
  EXPECT_EQ(len->message_length, 16U);

  const Bytes all =
      hex("20000000  05000000 00000080  a1a2a3a4  b1b2b3b4b5b6b7b8  c1c2c3c4c5c6c7c8c9cacbcccdcecfd0"
          "7100 0400 01000000 0100 0000");
  auto he = HeaderExtension::decode_body(all, 0xFF);
  ASSERT_TRUE(he) << to_string(he.error());
  EXPECT_EQ(he->message_length, 32U);
  EXPECT_EQ(he->timestamp, (RtpsTime{5, 0x80000000U}));
  EXPECT_EQ(he->u_extension4, (std::array<std::uint8_t, 4>{0xa1, 0xa2, 0xa3, 0xa4}));
  EXPECT_EQ((*he->w_extension8)[7], 0xb8);
  ASSERT_TRUE(std::holds_alternative<HeaderExtension::Md5>(he->checksum));
  EXPECT_EQ(std::get<HeaderExtension::Md5>(he->checksum)[15], 0xd0);
  ASSERT_TRUE(he->parameters);
  EXPECT_TRUE(he->parameters->find(PID_STATUS_INFO));

  auto crc32 = HeaderExtension::decode_body(hex("78563412"), 0x21);
  ASSERT_TRUE(crc32);
  EXPECT_EQ(std::get<HeaderExtension::Crc32>(crc32->checksum), 0x12345678U);
  auto crc64 = HeaderExtension::decode_body(hex("0102030405060708"), 0x40);
  ASSERT_TRUE(crc64);
  EXPECT_EQ(std::get<HeaderExtension::Crc64>(crc64->checksum), 0x0102030405060708U);

  // Each case cuts the body short at one field. 0x07 needs an 8-byte timestamp at offset 4, and
  // 0x63 selects a 16-byte MD5 after the 4-byte length. 0x81 needs at least four bytes for the
  // parameter list.
  const struct {
    std::uint8_t flags;
    Bytes body;
    WireFormatError expected;
  } errors[] = {
      {0x03, hex("1000"), WireFormatError::UnexpectedEof{4, 0}},
      {0x07, hex("10000000 0500"), WireFormatError::UnexpectedEof{8, 4}},
      {0x09, {}, WireFormatError::UnexpectedEof{4, 0}},
      {0x11, hex("0102"), WireFormatError::UnexpectedEof{8, 0}},
      {0x63, hex("10000000 01"), WireFormatError::UnexpectedEof{16, 4}},
      {0x81, hex("7100"), WireFormatError::UnexpectedEof{4, 0}},
      {0x01, Bytes(MAX_HE_LENGTH + 1, 0), range("HE body exceeds MAX_HE_LENGTH")},
  };
  for (const auto& e : errors) {
    auto got = HeaderExtension::decode_body(e.body, e.flags);
    ASSERT_FALSE(got) << int{e.flags};
    EXPECT_EQ(got.error(), e.expected) << int{e.flags} << ": " << to_string(got.error());
  }
  // Exactly MAX_HE_LENGTH is accepted: PID_PAD entries, then the sentinel.
  Bytes longest(MAX_HE_LENGTH, 0);
  // The last four bytes form the sentinel; every zero quad before it is a pad entry.
  longest[MAX_HE_LENGTH - 4] = 0x01;
  auto at_limit = HeaderExtension::decode_body(longest, 0x81);
  ASSERT_TRUE(at_limit) << to_string(at_limit.error());
  // The parameter list keeps all MAX_HE_LENGTH bytes, pads included.
  EXPECT_EQ(at_limit->parameters->bytes.size(), MAX_HE_LENGTH);
}

// 44 = 20 header bytes + 4 submessage header bytes + 20 fixed DATA body bytes before the payload.
TEST(DecodeDatagram, PayloadsShareOneCopyOfTheDatagram) {
  const Bytes d = concat({header(), hex("15050000 0000 1000 00001207 00001302 00000000 03000000 aabbccdd")});
  const SharedBytes shared = SharedBytes::copy_of(d);
  auto decoded = decode_datagram(shared);
  ASSERT_TRUE(decoded);
  const auto& payload = entry<DataSubmessage>(*decoded, 0).serialized_payload;
  EXPECT_EQ(payload.data(), shared.data() + 44);  // a slice, not a copy
  EXPECT_EQ(payload.size(), 4U);
}

TEST(DecodeDatagram, ZeroLengthPadAndInfoTsAreEmptyOthersRunToTheEnd) {
  // An invalidating INFO_TS and a PAD with octetsToNextHeader 0 have no body; the
  // submessages after them still count.
  const Bytes data = hex("15050000 0000 1000 00001207 00001302 00000000 03000000 aabbccdd");
  // The INFO_TS with flags 0x03 and the PAD both have length 0 and take no body. The DATA is
  // therefore entry 2, and the INFO_TS has no time.
  auto decoded = decode_datagram(concat({header(), hex("09030000"), hex("01000000"), data}));
  ASSERT_TRUE(decoded) << to_string(decoded.error());
  ASSERT_EQ(decoded->submessages.size(), 3U);
  EXPECT_FALSE(entry<InfoTimestamp>(*decoded, 0).time);
  EXPECT_EQ(entry<DataSubmessage>(*decoded, 2).serialized_payload, SharedBytes::copy_of(hex("aabbccdd")));
  // Any other kind with 0 takes the rest of the datagram.
  auto swallowed = decode_datagram(concat({header(), hex("33000000"), data}));
  ASSERT_TRUE(swallowed);
  EXPECT_EQ(swallowed->submessages.size(), 1U);
}

// Twenty zero-length PADs must all be kept, in order.
TEST(DecodeDatagram, SpillsBeyondInlineCapacity) {
  Bytes d = header();
  for (int i = 0; i < 20; ++i) {
    const Bytes pad = hex("01000000");
    d.insert(d.end(), pad.begin(), pad.end());
  }
  auto decoded = decode_datagram(d);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->submessages.size(), 20U);
  for (const auto& s : decoded->submessages) EXPECT_EQ(std::get<UnknownSubmessage>(s).id, SUBMESSAGE_PAD);
}

DataSubmessage data_with_payload(std::size_t n, SequenceNumber sn = 1) {
  return DataSubmessage{0,    kReader, kWriter, sn, std::nullopt, SharedBytes::copy_of(Bytes(n, 0x5A)),
                        true, false,   false};
}

// With no DATA the output is the header alone. Each DATA body is 20 fixed bytes plus its payload
// padded to 4, so both submessages read 0x18 = 24, and the 3-byte payload gains one zero. A
// payload of 65536 - 20 makes the body 65536, one more than u16 can hold.
TEST(EncodeDataDatagram, WritesHeaderAndPaddedDataSubmessages) {
  const MessageHeader h{PROTOCOLVERSION_2_5, VENDORID_KELVANE, kPrefix};
  EXPECT_EQ(encode_data_datagram(h, {}), header());

  const DataSubmessage datas[] = {data_with_payload(4, 1), data_with_payload(3, 2)};
  auto bytes = encode_data_datagram(h, datas);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, concat({header(), hex("15051800 0000 1000 00001207 00001302 00000000 01000000 5a5a5a5a"),
                            hex("15051800 0000 1000 00001207 00001302 00000000 02000000 5a5a5a00")}));
  auto decoded = decode_datagram(*bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(entry<DataSubmessage>(*decoded, 0), datas[0]);
  // The padding byte of the second DATA is read back as payload: padding is the sender's.
  EXPECT_EQ(entry<DataSubmessage>(*decoded, 1).serialized_payload.size(), 4U);

  const DataSubmessage huge[] = {data_with_payload(65536 - 20)};
  EXPECT_EQ(encode_data_datagram(h, huge).error(), range("DATA submessage body exceeds u16::MAX"));
}

TEST(EncodeDataDatagram, KeepsBigEndianInlineQosConsistentWithItsBody) {
  // Inline QoS received big-endian is forwarded as it is: the whole DATA follows its order.
  DataSubmessage data = data_with_payload(4, 9);
  data.inline_qos = EncodedParameterList{SharedBytes::copy_of(hex("0071 0004 00000001 0001 0000")), false};
  const DataSubmessage datas[] = {data};
  auto bytes = encode_data_datagram(MessageHeader{}, datas);
  ASSERT_TRUE(bytes);
  // Byte 21 is the DATA flags byte, directly after its id at offset 20.
  EXPECT_EQ((*bytes)[21], DATA_FLAG_Q | DATA_FLAG_D);  // E clear
  auto decoded = decode_datagram(*bytes);
  ASSERT_TRUE(decoded) << to_string(decoded.error());
  EXPECT_EQ(entry<DataSubmessage>(*decoded, 0), data);

  // The packer's record path must make the same big-endian choice as encode_data_datagram.
  DatagramPacker packer(kPrefix, VENDORID_KELVANE, 1400, nullptr);
  ASSERT_TRUE(packer.append_record(SUBMESSAGE_DATA, data));
  const auto packed = std::move(packer).finish();
  ASSERT_EQ(packed.size(), 1U);
  auto unpacked = decode_datagram(packed[0].bytes);
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(entry<DataSubmessage>(*unpacked, 0), data);
}

// MTU 100 with 20 already used. 59 bytes pad to 60, and with the 4-byte submessage header that
// gives 84. 13 bytes pad to 16, and 84 + 20 > 100, so the second append is refused. 12 bytes fill
// exactly to 100.
TEST(MessageBuilder, AppendsWhileThePaddedBodyFits) {
  auto targets = std::make_shared<const LocatorList>(LocatorList{Locator::udpv4({127, 0, 0, 1}, 7411)});
  MessageBuilder builder(kPrefix, VENDORID_KELVANE, 100, targets);
  EXPECT_EQ(builder.size(), 20U);
  EXPECT_TRUE(builder.append(SUBMESSAGE_HEARTBEAT, FLAG_E, Bytes(59, 1)));   // padded to 60: 84
  EXPECT_FALSE(builder.append(SUBMESSAGE_HEARTBEAT, FLAG_E, Bytes(13, 1)));  // 84 + 4 + 16 > 100
  EXPECT_TRUE(builder.append(SUBMESSAGE_HEARTBEAT, 0, Bytes(12, 2)));        // exactly 100
  EXPECT_EQ(builder.submessage_count(), 2U);
  auto datagram = std::move(builder).finish();
  ASSERT_TRUE(datagram);
  EXPECT_EQ(datagram->bytes.size(), 100U);
  EXPECT_EQ(datagram->targets, targets);
  EXPECT_EQ(Bytes(datagram->bytes.begin() + 20, datagram->bytes.begin() + 24), hex("07013c00"));
  EXPECT_EQ(datagram->bytes[83], 0);  // padding
  EXPECT_EQ(Bytes(datagram->bytes.begin() + 84, datagram->bytes.begin() + 88), hex("07010c00"));

  // With an MTU of 20 not even an empty GAP fits, and finishing with no submessages yields no
  // datagram.
  MessageBuilder empty(kPrefix, VENDORID_KELVANE, 20, targets);
  EXPECT_FALSE(empty.append(SUBMESSAGE_GAP, FLAG_E, {}));
  EXPECT_FALSE(std::move(empty).finish());
}

TEST(MessageBuilderDeathTest, RefusesMtuBelowHeader) {
  EXPECT_DEATH(MessageBuilder(kPrefix, VENDORID_KELVANE, 19, nullptr),
               "MTU must accommodate at least the 20-byte RTPS header");
}

// Each 60-byte body makes an 84-byte datagram, and a second one would reach 168, so a fresh
// datagram starts. 77 bytes pad to 80, and 20 + 4 + 80 = 104 exceeds even a fresh datagram. The
// 28-byte record cannot join the second datagram (84 + 28 > 100), so it opens a third of 48 bytes.
TEST(DatagramPacker, StartsFreshDatagramsAndRefusesWhatCannotFit) {
  auto targets = std::make_shared<const LocatorList>();
  DatagramPacker packer(kPrefix, VENDORID_KELVANE, 100, targets);
  const Bytes sixty(60, 7);
  ASSERT_TRUE(packer.append(SUBMESSAGE_DATA, FLAG_E, sixty));  // 20 + 4 + 60 = 84
  ASSERT_TRUE(packer.append(SUBMESSAGE_DATA, FLAG_E, sixty));  // does not fit behind: new datagram
  EXPECT_EQ(packer.append(SUBMESSAGE_DATA, FLAG_E, Bytes(77, 0)).error(),
            range("submessage does not fit into fresh datagram"));
  ASSERT_TRUE(
      packer.append_record(SUBMESSAGE_DATA, data_with_payload(4)));  // into the fresh datagram: 20 + 4 + 24
  auto datagrams = std::move(packer).finish();
  ASSERT_EQ(datagrams.size(), 3U);
  EXPECT_EQ(datagrams[0].bytes.size(), 84U);
  EXPECT_EQ(datagrams[1].bytes.size(), 84U);
  EXPECT_EQ(datagrams[2].bytes.size(), 48U);
  for (const auto& d : datagrams) {
    EXPECT_EQ(d.targets, targets);
    EXPECT_TRUE(decode_datagram(d.bytes));
  }

  // An MTU of 200000 leaves only the u16 body limit. The error names DATA, HEARTBEAT or GAP, but
  // DATA_FRAG gets the generic text. Nothing is stored, so finish() is empty.
  DatagramPacker big(kPrefix, VENDORID_KELVANE, 200000, targets);
  const struct {
    std::uint8_t id;
    std::string_view text;
  } labels[] = {
      {SUBMESSAGE_DATA, "DATA body exceeds u16::MAX"},
      {SUBMESSAGE_HEARTBEAT, "HEARTBEAT body exceeds u16::MAX"},
      {SUBMESSAGE_GAP, "GAP body exceeds u16::MAX"},
      {SUBMESSAGE_DATA_FRAG, "submessage body exceeds u16::MAX"},
  };
  for (const auto& l : labels) EXPECT_EQ(big.append(l.id, FLAG_E, Bytes(65536, 0)).error(), range(l.text));
  EXPECT_TRUE(std::move(big).finish().empty());
}

// 20 + 4 + 40 = 64 fills the MTU exactly. 41 bytes pad to 44 and make 68, so it fails with the
// caller-supplied text as the message.
TEST(SingleSubmessageDatagram, ReportsItsOwnText) {
  auto ok = single_submessage_datagram(kPrefix, VENDORID_KELVANE, 64, nullptr, std::nullopt, SUBMESSAGE_GAP,
                                       FLAG_E, Bytes(40, 0), kGapDoesNotFitText);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->bytes.size(), 64U);
  EXPECT_EQ(single_submessage_datagram(kPrefix, VENDORID_KELVANE, 64, nullptr, std::nullopt, SUBMESSAGE_GAP,
                                       FLAG_E, Bytes(41, 0), kGapDoesNotFitText)
                .error(),
            range("GAP submessage does not fit into MTU"));
}

}  // namespace
}  // namespace kelvane::rtps

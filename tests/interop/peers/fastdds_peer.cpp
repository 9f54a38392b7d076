// Interop peer on eProsima Fast DDS: publishes, subscribes or echoes `Text` samples over
// UDPv4 only (no shared memory, so the traffic is real RTPS) and prints what it sees
// (see peer_common.h). `--opaque TYPE` (first) exchanges the sample values as opaque
// bytes of type TYPE instead, framed the way kelvane-ws-bridged frames client payloads.

#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <memory>
#include <string>
#include <thread>

#include "peer_common.h"

namespace {

namespace dds = eprosima::fastdds::dds;
using eprosima::fastrtps::Duration_t;
using eprosima::fastrtps::rtps::SerializedPayload_t;

// Defines two hand-written serializers that share the Text sample struct, a QoS helper, and
// FastDdsPeer. FastDdsPeer owns one participant with only a UDPv4 transport, plus at most one
// reader and one writer chosen by role. main strips the optional --opaque pair and lets
// peer_prepare parse the rest. create then builds the participant, type, topic, reader and writer
// in that order, and run polls in a loop: wait for data or sleep, print status changes, drain the
// reader, and write whatever is due. Leaving the peer's scope deletes every entity before "bye" is
// printed.
constexpr int kAckWaitSeconds = 30;
// Size of the encapsulation header that precedes every serialized body.
constexpr std::uint32_t kEncapsulationSize = 4;

// Used by both serializers; in opaque mode value holds raw bytes, which may include zeros.
struct Text {
  std::string value;
};

// `@final struct Text { string value; }`: a 4-byte encapsulation header, the string's
// length with its terminator, the characters and the terminator. XCDR1 and XCDR2 encode
// this type alike, so both are read.
class TextType : public dds::TopicDataType {
 public:
  TextType() {
    setName("Text");
    // Upper bound: header, 4-byte length, up to PEER_MAX_SIZE characters, terminator and 3 bytes
    // of alignment slack. serialize refuses any encoding that exceeds the payload's max_size.
    m_typeSize = kEncapsulationSize + 4 + PEER_MAX_SIZE + 1 + 3;
    m_isGetKeyDefined = false;
  }

  // For "ab": length 3 including the terminator, total 4 + 4 + 3 = 11 bytes: 00 01 00 00, 03 00 00
  // 00, 'a' 'b' 0.
  bool serialize(void* data, SerializedPayload_t* payload) override {
    const std::string& value = static_cast<Text*>(data)->value;
    const std::uint32_t length = static_cast<std::uint32_t>(value.size() + 1);
    const std::uint32_t total = kEncapsulationSize + 4 + length;
    if (total > payload->max_size) return false;
    const std::uint8_t header[kEncapsulationSize] = {0x00, 0x01, 0x00, 0x00};  // CDR_LE
    std::memcpy(payload->data, header, sizeof header);
    for (int i = 0; i < 4; ++i)
      payload->data[kEncapsulationSize + i] = static_cast<std::uint8_t>(length >> (8 * i));
    std::memcpy(payload->data + kEncapsulationSize + 4, value.c_str(), length);
    payload->encapsulation = CDR_LE;
    payload->length = total;
    return true;
  }

  bool deserialize(SerializedPayload_t* payload, void* data) override {
    if (payload->length < kEncapsulationSize + 4) return false;
    const std::uint8_t* bytes = payload->data;
    // The encapsulation kind is read big-endian from the first two bytes. 0x0001 and 0x0007 are
    // read as little-endian, 0x0000 and 0x0006 as big-endian; any other kind fails.
    const std::uint16_t kind = static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
    const bool little = kind == 0x0001 || kind == 0x0007;
    if (!little && kind != 0x0000 && kind != 0x0006) return false;
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) {
      // Big-endian reverses the byte index, so 00 00 00 03 gives length 3.
      const std::uint32_t byte = bytes[kEncapsulationSize + (little ? i : 3 - i)];
      length |= byte << (8 * i);
    }
    const std::uint32_t available = payload->length - kEncapsulationSize - 4;
    // The length counts the terminator, so 0 is rejected; the last counted byte is dropped when
    // assigning, as the terminator.
    if (length == 0 || length > available) return false;
    const char* chars = reinterpret_cast<const char*>(bytes + kEncapsulationSize + 4);
    static_cast<Text*>(data)->value.assign(chars, length - 1);
    return true;
  }

  // Same formula as serialize's total.
  std::function<std::uint32_t()> getSerializedSizeProvider(void* data) override {
    return [data] {
      return kEncapsulationSize + 4 + static_cast<std::uint32_t>(static_cast<Text*>(data)->value.size() + 1);
    };
  }

  void* createData() override { return new Text; }
  void deleteData(void* data) override { delete static_cast<Text*>(data); }
  // Text has no key, so every sample belongs to one instance.
  bool getKey(void*, eprosima::fastrtps::rtps::InstanceHandle_t*, bool) override { return false; }
};

// Opaque bytes: the XCDR2 little-endian header, whose last byte counts the padding, the
// bytes, and zero padding to a multiple of 4.
class OpaqueType : public dds::TopicDataType {
 public:
  explicit OpaqueType(const std::string& name) {
    setName(name.c_str());
    // Header, up to PEER_MAX_SIZE bytes and at most 3 bytes of padding.
    m_typeSize = kEncapsulationSize + PEER_MAX_SIZE + 3;
    m_isGetKeyDefined = false;
  }

  bool serialize(void* data, SerializedPayload_t* payload) override {
    const std::string& value = static_cast<Text*>(data)->value;
    const std::uint32_t total = framed_size(value.size());
    if (total > payload->max_size) return false;
    const std::uint8_t header[kEncapsulationSize] = {
        0x00, 0x07, 0x00, static_cast<std::uint8_t>(total - kEncapsulationSize - value.size())};
    std::memcpy(payload->data, header, sizeof header);
    std::memcpy(payload->data + kEncapsulationSize, value.data(), value.size());
    std::memset(payload->data + kEncapsulationSize + value.size(), 0,
                total - kEncapsulationSize - value.size());
    payload->encapsulation = CDR_LE;
    payload->length = total;
    return true;
  }

  bool deserialize(SerializedPayload_t* payload, void* data) override {
    if (payload->length < kEncapsulationSize) return false;
    // Only the low two bits of the header's last byte count as padding, and the kind bytes are not
    // checked. A 12-byte payload ending its header in 03 yields 12 − 4 − 3 = 5 bytes.
    const std::uint32_t padding = payload->data[3] & 0x03u;
    // Rejects padding longer than the body, which would underflow the length below.
    if (padding > payload->length - kEncapsulationSize) return false;
    const char* bytes = reinterpret_cast<const char*>(payload->data + kEncapsulationSize);
    static_cast<Text*>(data)->value.assign(bytes, payload->length - kEncapsulationSize - padding);
    return true;
  }

  std::function<std::uint32_t()> getSerializedSizeProvider(void* data) override {
    return [data] { return framed_size(static_cast<Text*>(data)->value.size()); };
  }

  void* createData() override { return new Text; }
  void deleteData(void* data) override { delete static_cast<Text*>(data); }
  bool getKey(void*, eprosima::fastrtps::rtps::InstanceHandle_t*, bool) override { return false; }

 private:
  // Rounds the data up to a multiple of 4: 5 bytes become 8, total 12; 0 bytes give a total of 4.
  static std::uint32_t framed_size(std::size_t size) {
    return static_cast<std::uint32_t>(kEncapsulationSize + (size + 3) / 4 * 4);
  }
};

// Applied alike to readers and writers so the peer's own endpoints request and offer the same
// policies. Data sharing is off so samples always go through the transport. Reliable mode keeps
// all samples and lets write block up to 10 s; best effort keeps the last 64.
template <typename Qos>
void set_endpoint_qos(Qos& qos, const peer_options& options) {
  qos.data_sharing().off();
  qos.endpoint().history_memory_policy = eprosima::fastrtps::rtps::DYNAMIC_REUSABLE_MEMORY_MODE;
  if (options.reliable) {
    qos.reliability().kind = dds::RELIABLE_RELIABILITY_QOS;
    qos.reliability().max_blocking_time = Duration_t(10, 0);
    qos.history().kind = dds::KEEP_ALL_HISTORY_QOS;
  } else {
    qos.reliability().kind = dds::BEST_EFFORT_RELIABILITY_QOS;
    qos.history().kind = dds::KEEP_LAST_HISTORY_QOS;
    qos.history().depth = 64;
  }
  qos.durability().kind =
      options.transient_local ? dds::TRANSIENT_LOCAL_DURABILITY_QOS : dds::VOLATILE_DURABILITY_QOS;
}

// Pub gets only a writer, sub only a reader, and echo a reader on topic plus a writer on
// echo_topic. create must succeed before run, which relies on writer_ existing for pub and echo.
class FastDdsPeer {
 public:
  // opaque_type: the type name of opaque samples, or nullptr for `Text`.
  FastDdsPeer(const peer_options& options, const char* opaque_type)
      : options_(options), opaque_type_(opaque_type) {}

  ~FastDdsPeer() {
    // participant_ is still null when create failed before the participant existed.
    if (participant_ == nullptr) return;
    // Deleting the participant disposes it: remote peers drop it at once.
    participant_->delete_contained_entities();
    dds::DomainParticipantFactory::get_instance()->delete_participant(participant_);
  }

  bool create() {
    dds::DomainParticipantQos participant_qos;
    auto& discovery = participant_qos.wire_protocol().builtin.discovery_config;
    discovery.leaseDuration = Duration_t(static_cast<std::int32_t>(options_.lease_s), 0);
    // The participant is announced four times per lease, e.g. every 2 s for an 8 s lease.
    discovery.leaseDuration_announcementperiod = Duration_t(options_.lease_s / 4.0L);
    // With the built-in transports off, only the UDPv4 descriptor added next is used, so shared
    // memory is excluded.
    participant_qos.transport().use_builtin_transports = false;
    participant_qos.transport().user_transports.push_back(
        std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>());
    participant_ = dds::DomainParticipantFactory::get_instance()->create_participant(
        static_cast<dds::DomainId_t>(options_.domain), participant_qos);
    if (participant_ == nullptr) return false;
    // TypeSupport takes ownership of the raw type object.
    dds::TypeSupport type(opaque_type_ != nullptr
                              ? static_cast<dds::TopicDataType*>(new OpaqueType(opaque_type_))
                              : new TextType);
    if (type.register_type(participant_) != ReturnCode_t::RETCODE_OK) return false;
    // "Text", or the --opaque name, which the topics must use.
    const std::string type_name = type.get_type_name();
    dds::Topic* topic = participant_->create_topic(options_.topic, type_name, dds::TOPIC_QOS_DEFAULT);
    if (topic == nullptr) return false;
    // Every role but pub reads the main topic. Sub stops there; echo writes to echo_topic and pub
    // writes to the same topic.
    if (options_.role != PEER_PUB && !create_reader(topic)) return false;
    if (options_.role == PEER_SUB) return true;
    dds::Topic* out_topic =
        options_.role == PEER_ECHO
            ? participant_->create_topic(options_.echo_topic, type_name, dds::TOPIC_QOS_DEFAULT)
            : topic;
    return out_topic != nullptr && create_writer(out_topic);
  }

  void run() {
    peer_say("ready");
    // Sized once; publish_due refills the same buffer in place for each sample.
    value_.value.resize(options_.size);
    while (!peer_stop_requested()) {
      const bool writing = options_.role == PEER_PUB && (options_.count == 0 || written_ < options_.count);
      // 1 ms slices while a periodic publisher still has samples to send keep writes close to
      // their due time; otherwise 100 ms bounds how late a stop request is noticed.
      const Duration_t wait =
          writing && options_.period_ms > 0 ? Duration_t(0, 1'000'000) : Duration_t(0, 100'000'000);
      if (reader_ != nullptr) {
        reader_->wait_for_unread_message(wait);
      } else {
        std::this_thread::sleep_for(std::chrono::nanoseconds(wait.to_ns()));
      }
      // Runs before publish_due so matched_readers_ is current when deciding whether enough
      // readers have matched.
      report_statuses();
      if (reader_ != nullptr) take_samples();
      if (options_.role == PEER_PUB) publish_due();
    }
  }

 private:
  bool create_reader(dds::Topic* topic) {
    dds::Subscriber* subscriber = participant_->create_subscriber(dds::SUBSCRIBER_QOS_DEFAULT);
    if (subscriber == nullptr) return false;
    dds::DataReaderQos qos = subscriber->get_default_datareader_qos();
    set_endpoint_qos(qos, options_);
    reader_ = subscriber->create_datareader(topic, qos);
    return reader_ != nullptr;
  }

  bool create_writer(dds::Topic* topic) {
    dds::Publisher* publisher = participant_->create_publisher(dds::PUBLISHER_QOS_DEFAULT);
    if (publisher == nullptr) return false;
    dds::DataWriterQos qos = publisher->get_default_datawriter_qos();
    set_endpoint_qos(qos, options_);
    writer_ = publisher->create_datawriter(topic, qos);
    return writer_ != nullptr;
  }

  // Match counts print only on change. total_count_change is relative to the previous read of the
  // status, so each new incompatibility prints once.
  void report_statuses() {
    if (writer_ != nullptr) {
      dds::PublicationMatchedStatus matched;
      dds::OfferedIncompatibleQosStatus incompatible;
      if (writer_->get_publication_matched_status(matched) == ReturnCode_t::RETCODE_OK &&
          static_cast<std::uint32_t>(matched.current_count) != matched_readers_) {
        matched_readers_ = static_cast<std::uint32_t>(matched.current_count);
        peer_say("matched-readers %u", matched_readers_);
      }
      if (writer_->get_offered_incompatible_qos_status(incompatible) == ReturnCode_t::RETCODE_OK &&
          incompatible.total_count_change != 0)
        peer_say("incompatible %u", incompatible.last_policy_id);
    }
    if (reader_ != nullptr) {
      dds::SubscriptionMatchedStatus matched;
      dds::RequestedIncompatibleQosStatus incompatible;
      if (reader_->get_subscription_matched_status(matched) == ReturnCode_t::RETCODE_OK &&
          static_cast<std::uint32_t>(matched.current_count) != matched_writers_) {
        matched_writers_ = static_cast<std::uint32_t>(matched.current_count);
        peer_say("matched-writers %u", matched_writers_);
      }
      if (reader_->get_requested_incompatible_qos_status(incompatible) == ReturnCode_t::RETCODE_OK &&
          incompatible.total_count_change != 0)
        peer_say("incompatible %u", incompatible.last_policy_id);
    }
  }

  // Drains every available sample. Samples without valid data are skipped uncounted. Echo writes
  // each sample back unchanged. The "received" line prints once, when the count reaches
  // options_.count, with the time since the first sample; with a count of 0 it never prints.
  void take_samples() {
    Text sample;
    dds::SampleInfo info;
    while (reader_->take_next_sample(&sample, &info) == ReturnCode_t::RETCODE_OK) {
      if (!info.valid_data) continue;
      if (received_++ == 0) first_sample_at_ = peer_seconds();
      peer_report_sample(&options_, sample.value.data(), sample.value.size());
      if (options_.role == PEER_ECHO) writer_->write(&sample);
      if (received_ == options_.count)
        peer_say("received %u %.6f", received_, peer_seconds() - first_sample_at_);
    }
  }

  // Writes what is due now: the whole burst without a period, else one sample per period.
  void publish_due() {
    // Nothing is written until at least wait_readers readers have matched. next_write_at_ starts
    // at 0, so the first sample goes out at once; with a 10 ms period, each later one is due 0.01
    // s after the previous write.
    const bool endless = options_.count == 0;
    if ((!endless && written_ == options_.count) || matched_readers_ < options_.wait_readers) return;
    while ((endless || written_ < options_.count) && !peer_stop_requested()) {
      if (options_.period_ms > 0 && peer_seconds() < next_write_at_) return;
      peer_fill_value(written_, options_.size, value_.value.data());
      // A failed write returns without counting, so the same sample index is retried on a later
      // pass.
      if (!writer_->write(&value_)) {
        peer_say("write-failed");
        return;
      }
      ++written_;
      next_write_at_ = peer_seconds() + options_.period_ms / 1000.0;
    }
    // Reached once per finished burst, since later calls return early at written_ == count.
    // wait_for_acks can then block the loop for up to 30 s.
    if (endless || peer_stop_requested()) return;
    peer_say("written %u", written_);
    if (options_.reliable) wait_for_acks();
  }

  void wait_for_acks() {
    const double deadline = peer_seconds() + kAckWaitSeconds;
    // Waits in 100 ms slices so a stop request ends the wait early; a stop also prints
    // ack-timeout.
    while (!peer_stop_requested() && peer_seconds() < deadline) {
      if (writer_->wait_for_acknowledgments(Duration_t(0, 100'000'000)) == ReturnCode_t::RETCODE_OK) {
        peer_say("acked");
        return;
      }
    }
    peer_say("ack-timeout");
  }

  peer_options options_;
  // Points into argv and is not owned.
  const char* opaque_type_;
  dds::DomainParticipant* participant_ = nullptr;
  dds::DataReader* reader_ = nullptr;
  dds::DataWriter* writer_ = nullptr;
  Text value_;
  std::uint32_t matched_readers_ = 0, matched_writers_ = 0, written_ = 0, received_ = 0;
  // Both are in peer_seconds time.
  double first_sample_at_ = 0, next_write_at_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const char* opaque_type = nullptr;
  // --opaque is recognised only as the first argument. argv is shifted by two with the program
  // name moved into the new argv[0], so "peer --opaque T rest" reaches peer_prepare as "peer
  // rest".
  if (argc >= 3 && std::strcmp(argv[1], "--opaque") == 0) {
    opaque_type = argv[2];
    argv[2] = argv[0];
    argv += 2;
    argc -= 2;
  }
  peer_options options{};
  const int status = peer_prepare(argc, argv, &options);
  // A non-negative status means peer_prepare has finished, and main exits with it; a negative one
  // means run.
  if (status >= 0) return status;
  if (options.role == PEER_PING) {
    std::fputs("fast dds peer: only the Cyclone peer pings\n", stderr);
    return 2;
  }
  {
    FastDdsPeer peer(options, opaque_type);
    if (!peer.create()) {
      std::fputs("fast dds peer: cannot create the DDS entities\n", stderr);
      return 1;
    }
    peer.run();
  }
  peer_say("bye");
  return 0;
}

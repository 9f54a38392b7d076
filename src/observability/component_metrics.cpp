/*
 * Creates the DDS stack's metric sets in the default registry on first use. The UDP and RTPS sets
 * are function-local statics built by a lambda on their first call; the discovery sets sit in a
 * mutex-guarded map keyed by domain. Each builder sets help texts before it creates handles, and
 * it labels every series with a fixed set (transport, writer kind or domain id). Callers receive
 * const references that stay valid for the rest of the process, so they can keep them and update
 * handles without going back to the map or the registry.
 */
#include "observability/component_metrics.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kelvane::observability {

namespace {

// Shorthand for a label set holding a single pair.
Labels label(std::string_view key, std::string_view value) { return Labels{}.with(key, value); }

// Registers one domain's discovery series. The two endpoint gauges share one family name and
// differ only by the kind label, and so do the two SEDP counters: domain 0, for example, yields
// kind=writer and kind=reader gauges, both labelled domain_id=0.
DiscoveryMetrics register_discovery(std::uint32_t domain_id) {
  Registry& r = *DEFAULT_REGISTRY();
  r.set_help("dds_discovery_participants_known", "Remote participants known");
  r.set_help("dds_discovery_endpoints_known", "Remote writers and readers known");
  r.set_help("dds_discovery_spdp_announcements_sent_total", "Participant announcements sent");
  r.set_help("dds_discovery_sedp_updates_total",
             "Remote publications and subscriptions announced, new or changed");
  r.set_help("dds_discovery_type_lookups_total", "Type lookup requests");
  r.set_help("dds_discovery_participants_evicted_total",
             "Remote participants that never completed discovery, dropped to make room for a newcomer");
  r.set_help("dds_discovery_participants_refused_total",
             "New remote participants refused because every place was held by one that completed discovery");
  const Labels domain = label("domain_id", std::to_string(domain_id));
  return DiscoveryMetrics{
      r.gauge("dds_discovery_participants_known", domain),
      r.gauge("dds_discovery_endpoints_known", domain.with("kind", "writer")),
      r.gauge("dds_discovery_endpoints_known", domain.with("kind", "reader")),
      r.counter("dds_discovery_spdp_announcements_sent_total", domain),
      r.counter("dds_discovery_sedp_updates_total", domain.with("kind", "publication")),
      r.counter("dds_discovery_sedp_updates_total", domain.with("kind", "subscription")),
      r.counter("dds_discovery_type_lookups_total", domain),
      r.counter("dds_discovery_participants_evicted_total", domain),
      r.counter("dds_discovery_participants_refused_total", domain),
  };
}

}  // namespace

const UdpCounters& udp_counters() {
  // The lambda runs once, on the first call; the language makes concurrent first callers wait for
  // the static's initialisation, so the handles are created exactly once.
  static const UdpCounters set = [] {
    Registry& r = *DEFAULT_REGISTRY();
    r.set_help("dds_transport_packets_sent_total", "RTPS datagrams sent");
    r.set_help("dds_transport_packets_received_total", "RTPS datagrams received");
    r.set_help("dds_transport_bytes_sent_total", "RTPS bytes sent");
    r.set_help("dds_transport_bytes_received_total", "RTPS bytes received");
    r.set_help("dds_transport_send_errors_total", "Datagram sends that failed");
    const Labels udp = label("transport", "udp");
    return UdpCounters{
        r.counter("dds_transport_packets_sent_total", udp),
        r.counter("dds_transport_packets_received_total", udp),
        r.counter("dds_transport_bytes_sent_total", udp),
        r.counter("dds_transport_bytes_received_total", udp),
        r.counter("dds_transport_send_errors_total", udp.with("error_kind", "io")),
    };
  }();
  return set;
}

const RtpsCounters& rtps_counters() {
  static const RtpsCounters set = [] {
    Registry& r = *DEFAULT_REGISTRY();
    r.set_help("dds_rtps_heartbeats_sent_total", "HEARTBEATs sent by reliable writers");
    r.set_help("dds_rtps_acknacks_received_total", "ACKNACKs handled by reliable writers");
    r.set_help("dds_rtps_retransmits_total",
               "Samples, fragments and gaps resent to readers that asked for them");
    r.set_help("dds_rtps_fragmented_samples_total", "Fragments resent to readers that asked for them");
    r.set_help("dds_rtps_samples_dropped_total", "Samples given up because the writer's history stayed full");
    r.set_help("dds_rtps_unknown_submessages_total",
               "Received submessages of kinds this participant does not know");
    // Five series carry writer_kind=reliable, and the dropped-samples counter also adds
    // reason=history_limit; the unknown-submessage counter instead carries vendor_id=unknown.
    const Labels reliable = label("writer_kind", "reliable");
    return RtpsCounters{
        r.counter("dds_rtps_heartbeats_sent_total", reliable),
        r.counter("dds_rtps_acknacks_received_total", reliable),
        r.counter("dds_rtps_retransmits_total", reliable),
        r.counter("dds_rtps_fragmented_samples_total", reliable),
        r.counter("dds_rtps_samples_dropped_total", reliable.with("reason", "history_limit")),
        r.counter("dds_rtps_unknown_submessages_total", label("vendor_id", "unknown")),
    };
  }();
  return set;
}

const DiscoveryMetrics& discovery_metrics(std::uint32_t domain_id) {
  // One set per domain, created on its first use and kept for the process: the
  // references handed out stay valid.
  static std::mutex mutex;
  static std::map<std::uint32_t, std::unique_ptr<const DiscoveryMetrics>> sets;  // guarded by mutex
  const std::lock_guard lock(mutex);
  // operator[] inserts an empty pointer for a new domain, which the next line fills. Because this
  // happens under the lock, two threads asking for the same new domain still register it only
  // once.
  auto& set = sets[domain_id];
  if (!set) set = std::make_unique<const DiscoveryMetrics>(register_discovery(domain_id));
  return *set;
}

}  // namespace kelvane::observability

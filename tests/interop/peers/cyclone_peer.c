/* Interop peer on Eclipse Cyclone DDS: publishes, subscribes, echoes or pings `Text`
 * samples on loopback and prints what it sees (see peer_common.h). */

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Text.h"
#include "dds/dds.h"
#include "peer_common.h"

enum { TAKE_BATCH = 256, ACK_WAIT_S = 30 };
/* Round trips before the timed ones, as the benchmarks warm up ours; until the echo has
 * matched both ways a ping may go unanswered, so warm-up pings are retried. */
enum { PING_WARM_UP = 200, PING_RETRY_MS = 200, PING_TIMEOUT_S = 10 };

struct cyclone_peer {
  struct peer_options options;
  dds_entity_t reader, writer, waitset;
  uint32_t matched_readers, matched_writers, written, received;
  double first_sample_at, next_write_at;
  char* value; /* the sample being written, NUL-terminated */
};

static dds_qos_t* endpoint_qos(const struct peer_options* options) {
  dds_qos_t* qos = dds_create_qos();
  if (options->reliable) {
    dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(10));
    dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, 0);
  } else {
    dds_qset_reliability(qos, DDS_RELIABILITY_BEST_EFFORT, 0);
    dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 64);
  }
  if (options->transient_local) {
    dds_qset_durability(qos, DDS_DURABILITY_TRANSIENT_LOCAL);
    /* Late joiners get every sample, not only the last one. */
    dds_qset_durability_service(qos, 0, DDS_HISTORY_KEEP_ALL, 0, DDS_LENGTH_UNLIMITED, DDS_LENGTH_UNLIMITED,
                                DDS_LENGTH_UNLIMITED);
  } else {
    dds_qset_durability(qos, DDS_DURABILITY_VOLATILE);
  }
  return qos;
}

static void take_samples(struct cyclone_peer* peer, dds_entity_t reader) {
  void* samples[TAKE_BATCH] = {NULL};
  dds_sample_info_t infos[TAKE_BATCH];
  int32_t n;
  while ((n = dds_take(reader, samples, infos, TAKE_BATCH, TAKE_BATCH)) > 0) {
    for (int32_t i = 0; i < n; ++i) {
      if (!infos[i].valid_data) continue;
      const Text* text = samples[i];
      if (peer->received++ == 0) peer->first_sample_at = peer_seconds();
      peer_report_sample(&peer->options, text->value, strlen(text->value));
      if (peer->options.role == PEER_ECHO) dds_write(peer->writer, text);
      if (peer->received == peer->options.count)
        peer_say("received %u %.6f", peer->received, peer_seconds() - peer->first_sample_at);
    }
    dds_return_loan(reader, samples, n);
  }
}

/* A subscriber takes on Cyclone's receive thread, as ddsperf's does: waking the main
 * thread for every burst cost a thread switch each (pub -> sub reached 68-90 % of
 * ddsperf's, now about all of it). */
static void on_data_available(dds_entity_t reader, void* arg) { take_samples(arg, reader); }

static int create_endpoints(struct cyclone_peer* peer, dds_entity_t participant) {
  const struct peer_options* options = &peer->options;
  dds_qos_t* qos = endpoint_qos(options);
  dds_entity_t topic = dds_create_topic(participant, &Text_desc, options->topic, NULL, NULL);
  if (topic < 0) return 0;
  /* Echo and ping write to one topic and read from the other. */
  dds_entity_t other_topic = options->role == PEER_ECHO || options->role == PEER_PING
                                 ? dds_create_topic(participant, &Text_desc, options->echo_topic, NULL, NULL)
                                 : topic;
  if (other_topic < 0) return 0;
  peer->waitset = dds_create_waitset(participant);
  if (options->role != PEER_PUB) {
    dds_listener_t* listener = NULL;
    if (options->role == PEER_SUB) {
      listener = dds_create_listener(peer);
      dds_lset_data_available(listener, on_data_available);
    }
    peer->reader =
        dds_create_reader(participant, options->role == PEER_PING ? other_topic : topic, qos, listener);
    dds_delete_listener(listener);
    if (peer->reader < 0) return 0;
    dds_set_status_mask(peer->reader, DDS_DATA_AVAILABLE_STATUS | DDS_SUBSCRIPTION_MATCHED_STATUS |
                                          DDS_REQUESTED_INCOMPATIBLE_QOS_STATUS);
    dds_waitset_attach(peer->waitset, peer->reader, 0);
  }
  if (options->role != PEER_SUB) {
    peer->writer = dds_create_writer(participant, options->role == PEER_ECHO ? other_topic : topic, qos, NULL);
    if (peer->writer < 0) return 0;
    dds_set_status_mask(peer->writer, DDS_PUBLICATION_MATCHED_STATUS | DDS_OFFERED_INCOMPATIBLE_QOS_STATUS);
    dds_waitset_attach(peer->waitset, peer->writer, 0);
  }
  dds_delete_qos(qos);
  return 1;
}

static void report_statuses(struct cyclone_peer* peer) {
  if (peer->writer > 0) {
    dds_publication_matched_status_t matched;
    dds_offered_incompatible_qos_status_t incompatible;
    if (dds_get_publication_matched_status(peer->writer, &matched) == 0 &&
        matched.current_count != peer->matched_readers) {
      peer->matched_readers = matched.current_count;
      peer_say("matched-readers %u", peer->matched_readers);
    }
    if (dds_get_offered_incompatible_qos_status(peer->writer, &incompatible) == 0 &&
        incompatible.total_count_change)
      peer_say("incompatible %u", incompatible.last_policy_id);
  }
  if (peer->reader > 0) {
    dds_subscription_matched_status_t matched;
    dds_requested_incompatible_qos_status_t incompatible;
    if (dds_get_subscription_matched_status(peer->reader, &matched) == 0 &&
        matched.current_count != peer->matched_writers) {
      peer->matched_writers = matched.current_count;
      peer_say("matched-writers %u", peer->matched_writers);
    }
    if (dds_get_requested_incompatible_qos_status(peer->reader, &incompatible) == 0 &&
        incompatible.total_count_change)
      peer_say("incompatible %u", incompatible.last_policy_id);
  }
}

static void wait_for_acks(const struct cyclone_peer* peer) {
  double deadline = peer_seconds() + ACK_WAIT_S;
  while (!peer_stop_requested() && peer_seconds() < deadline) {
    if (dds_wait_for_acks(peer->writer, DDS_MSECS(100)) == DDS_RETCODE_OK) {
      peer_say("acked");
      return;
    }
  }
  peer_say("ack-timeout");
}

/* Writes what is due now: the whole burst without a period, else one sample per period. */
static void publish_due(struct cyclone_peer* peer) {
  const struct peer_options* options = &peer->options;
  int endless = options->count == 0;
  if ((!endless && peer->written == options->count) || peer->matched_readers < options->wait_readers) return;
  while ((endless || peer->written < options->count) && !peer_stop_requested()) {
    if (options->period_ms > 0 && peer_seconds() < peer->next_write_at) return;
    peer_fill_value(peer->written, options->size, peer->value);
    Text text = {peer->value};
    dds_return_t rc = dds_write(peer->writer, &text);
    if (rc != DDS_RETCODE_OK) {
      peer_say("write-failed %d", (int)rc);
      return;
    }
    ++peer->written;
    /* A batching writer sends what it gathered every `batch` samples. */
    if (options->batch > 0 && peer->written % options->batch == 0) dds_write_flush(peer->writer);
    peer->next_write_at = peer_seconds() + options->period_ms / 1000.0;
  }
  if (options->batch > 0) dds_write_flush(peer->writer);
  if (endless || peer_stop_requested()) return;
  peer_say("written %u", peer->written);
  if (options->reliable) wait_for_acks(peer);
}

static int compare_doubles(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

/* Takes the echo of the ping just written, waiting on the waitset up to `timeout`. */
static int await_echo(struct cyclone_peer* peer, dds_duration_t timeout) {
  const dds_time_t deadline = dds_time() + timeout;
  while (!peer_stop_requested()) {
    void* samples[TAKE_BATCH] = {NULL};
    dds_sample_info_t infos[TAKE_BATCH];
    const int32_t n = dds_take(peer->reader, samples, infos, TAKE_BATCH, 1);
    if (n > 0) {
      const int valid = infos[0].valid_data;
      dds_return_loan(peer->reader, samples, n);
      if (valid) return 1;
      continue;
    }
    if (dds_time() >= deadline) return 0;
    dds_waitset_wait_until(peer->waitset, NULL, 0, deadline);
  }
  return 0;
}

/* Leaves echoes of retried warm-up pings behind. */
static void drain_echoes(struct cyclone_peer* peer) {
  while (await_echo(peer, 0)) {
  }
}

/* Times round trips through an echo as the benchmarks time ours: from before the write
 * to the return of the take, the waiting thread woken by a waitset. */
static void ping(struct cyclone_peer* peer) {
  const uint32_t count = peer->options.count;
  double* times = calloc(count > 0 ? count : 1, sizeof *times);
  if (times == NULL) return;
  /* Only data wakes the waitset from now on. */
  dds_waitset_detach(peer->waitset, peer->writer);
  dds_set_status_mask(peer->reader, DDS_DATA_AVAILABLE_STATUS);
  peer_fill_value(0, peer->options.size, peer->value);
  Text text = {peer->value};
  for (uint32_t i = 0; i < PING_WARM_UP + count && !peer_stop_requested();) {
    const int timed = i >= PING_WARM_UP;
    if (!timed) drain_echoes(peer);
    const double start = peer_seconds();
    dds_write(peer->writer, &text);
    if (await_echo(peer, timed ? DDS_SECS(PING_TIMEOUT_S) : DDS_MSECS(PING_RETRY_MS))) {
      if (timed) times[i - PING_WARM_UP] = (peer_seconds() - start) * 1e6;
      ++i;
    } else if (timed) {
      peer_say("ping-timeout %u", i - PING_WARM_UP);
      free(times);
      return;
    }
  }
  if (count > 0 && !peer_stop_requested()) {
    qsort(times, count, sizeof *times, compare_doubles);
    peer_say("round-trips p50 %.1f p99 %.1f", times[count / 2], times[(size_t)(count * 0.99)]);
  }
  free(times);
}

static char* domain_config(uint32_t lease_s, int batch) {
  static const char format[] =
      "<CycloneDDS><Domain id=\"any\">"
      "<General><Interfaces><NetworkInterface name=\"lo\" multicast=\"true\"/></Interfaces>"
      "<AllowMulticast>true</AllowMulticast></General>"
      "<Discovery><LeaseDuration>%us</LeaseDuration></Discovery>"
      "<Internal><WriteBatch>%s</WriteBatch></Internal>"
      "</Domain></CycloneDDS>";
  static char config[sizeof format + 16];
  snprintf(config, sizeof config, format, lease_s, batch ? "true" : "false");
  return config;
}

int main(int argc, char** argv) {
  struct cyclone_peer peer = {0};
  const int status = peer_prepare(argc, argv, &peer.options);
  if (status >= 0) return status;
  /* A subscriber's reader history swells and drains with every burst; handing the memory
   * back to the system each time would make its receive thread fault it in again. */
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_TOP_PAD, 64 << 20);
  peer.value = calloc(peer.options.size + 1, 1);
  /* With a batch, samples written in a burst share datagrams. */
  dds_entity_t domain =
      dds_create_domain(peer.options.domain, domain_config(peer.options.lease_s, peer.options.batch > 0));
  dds_entity_t participant = dds_create_participant(peer.options.domain, NULL, NULL);
  if (domain < 0 || participant < 0 || peer.value == NULL || !create_endpoints(&peer, participant)) {
    fprintf(stderr, "cyclone peer: cannot create the DDS entities\n");
    return 1;
  }
  peer_say("ready");
  int pinged = 0;
  while (!peer_stop_requested()) {
    if (peer.options.role == PEER_PING && !pinged && peer.matched_readers > 0 && peer.matched_writers > 0) {
      ping(&peer);
      pinged = 1;
      continue;
    }
    int writing =
        peer.options.role == PEER_PUB && (peer.options.count == 0 || peer.written < peer.options.count);
    dds_duration_t timeout = writing && peer.options.period_ms > 0 ? DDS_MSECS(1) : DDS_MSECS(100);
    dds_waitset_wait(peer.waitset, NULL, 0, timeout);
    report_statuses(&peer);
    if (peer.reader > 0 && peer.options.role != PEER_SUB) take_samples(&peer, peer.reader);
    if (peer.options.role == PEER_PUB) publish_due(&peer);
  }
  /* Deleting the domain disposes the participant: remote peers drop it at once. */
  dds_delete(domain);
  free(peer.value);
  peer_say("bye");
  return 0;
}

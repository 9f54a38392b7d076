#ifndef KELVANE_INTEROP_PEER_COMMON_H
#define KELVANE_INTEROP_PEER_COMMON_H

/* What every interop peer shares: the command line, the sample pattern and the lines it
 * prints. Peers of different vendors (and the tests that drive them) agree on samples
 * through peer_fill_value, and on what they saw through the lines printed here. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* expect: print, without any DDS traffic, the sample lines a subscriber of this publisher
 * must print. ping (Cyclone peer only): round trips through an echo, timed as the
 * benchmarks time ours. */
enum peer_role { PEER_PUB, PEER_SUB, PEER_ECHO, PEER_EXPECT, PEER_PING };

enum { PEER_MAX_SIZE = 1024 * 1024 };

struct peer_options {
  enum peer_role role;
  const char* topic;
  const char* echo_topic; /* echo: where received samples are written back; ping: where they come back */
  int reliable;
  int transient_local;
  uint32_t domain;
  uint32_t count;        /* pub: samples to write, 0 endless; sub: samples until "received"; ping: timed round trips */
  uint32_t size;         /* pub, ping: string length of every sample */
  uint32_t period_ms;    /* pub: pause between samples */
  uint32_t wait_readers; /* pub: matched readers needed before the first write */
  uint32_t lease_s;      /* participant lease duration */
  int quiet;             /* no line per sample */
  uint32_t batch;        /* pub: samples a batching writer sends together (Cyclone peer only), 0 none */
  int abrupt_term;       /* SIGTERM ends the process at once, as in a program that handles no signal */
};

/* Start of every peer's main: parses the command line, serves the expect role and installs
 * the stop signals. Returns -1 when the peer is to run, else the exit status to end with. */
int peer_prepare(int argc, char** argv, struct peer_options* out);

/* The string value of sample `index` with `size` characters (no terminator): the index as
 * eight hexadecimal digits, then letters and digits that depend on the index. */
void peer_fill_value(uint32_t index, uint32_t size, char* out);

uint64_t peer_fnv1a64(const void* data, size_t size);

/* Prints one line and flushes it at once, so a driving test sees it without delay. */
void peer_say(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* "sample <length> <fnv1a64 hex>" unless quiet. */
void peer_report_sample(const struct peer_options* options, const char* value, size_t length);

/* Whether SIGTERM or SIGINT arrived since peer_prepare. */
int peer_stop_requested(void);

double peer_seconds(void);

#ifdef __cplusplus
}
#endif

#endif

/*
 * Shared runtime of the interop peers written in C. It turns the command line into a peer_options
 * value and serves the expect role by printing sample lines without any network traffic. It also
 * installs the stop signals and provides the deterministic sample pattern, the 64-bit FNV-1a hash
 * and flushed output lines, through which peers and driving tests compare what was sent and
 * received. A peer's main calls peer_prepare first and goes on only when it returns -1, then polls
 * peer_stop_requested and prints with peer_say and peer_report_sample.
 */
#include "peer_common.h"

#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char usage[] =
    "usage: PEER --role pub|sub|echo|expect|ping --topic NAME [--echo-topic NAME] [--best-effort]\n"
    "            [--transient-local] [--domain N] [--count N] [--size N] [--period-ms N]\n"
    "            [--wait-readers N] [--lease-s N] [--batch N] [--quiet]\n"
    "            [--abrupt-term]\n";

/* Succeeds only when strtoul consumes the whole non-empty text and the value fits 32 bits, so
   "12x" and "" are rejected; on failure *out keeps its previous value, which is the option's
   default. */
static int parse_u32(const char* text, uint32_t* out) {
  char* end = NULL;
  unsigned long value = strtoul(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value > UINT32_MAX) return 0;
  *out = (uint32_t)value;
  return 1;
}

static int parse_role(const char* text, enum peer_role* out) {
  if (strcmp(text, "pub") == 0)
    *out = PEER_PUB;
  else if (strcmp(text, "sub") == 0)
    *out = PEER_SUB;
  else if (strcmp(text, "echo") == 0)
    *out = PEER_ECHO;
  else if (strcmp(text, "expect") == 0)
    *out = PEER_EXPECT;
  else if (strcmp(text, "ping") == 0)
    *out = PEER_PING;
  else
    return 0;
  return 1;
}

/* Handles the options that take a value; an unknown name or an unparsable value returns 0, which
   makes the caller print the usage. --size is capped at PEER_MAX_SIZE and --lease-s must be at
   least 1; topic strings point into argv and are not copied. */
static int parse_pair(const char* name, const char* value, struct peer_options* out) {
  if (strcmp(name, "--role") == 0) return parse_role(value, &out->role);
  if (strcmp(name, "--topic") == 0) return (out->topic = value), 1;
  if (strcmp(name, "--echo-topic") == 0) return (out->echo_topic = value), 1;
  if (strcmp(name, "--domain") == 0) return parse_u32(value, &out->domain);
  if (strcmp(name, "--count") == 0) return parse_u32(value, &out->count);
  if (strcmp(name, "--size") == 0) return parse_u32(value, &out->size) && out->size <= PEER_MAX_SIZE;
  if (strcmp(name, "--period-ms") == 0) return parse_u32(value, &out->period_ms);
  if (strcmp(name, "--wait-readers") == 0) return parse_u32(value, &out->wait_readers);
  if (strcmp(name, "--lease-s") == 0) return parse_u32(value, &out->lease_s) && out->lease_s > 0;
  if (strcmp(name, "--batch") == 0) return parse_u32(value, &out->batch);
  return 0;
}

/* Parses the command line; prints the usage and returns 0 when it is wrong. */
static int peer_parse_options(int argc, char** argv, struct peer_options* out) {
  /* Defaults in field order: subscriber, no topics, reliable, volatile, domain 0, 10 samples of 16
     characters, no pause, one reader awaited, 10 s lease, not quiet, no batching, SIGTERM caught. */
  struct peer_options options = {PEER_SUB, NULL, NULL, 1, 0, 0, 10, 16, 0, 1, 10, 0, 0, 0};
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--best-effort") == 0)
      options.reliable = 0;
    else if (strcmp(argv[i], "--transient-local") == 0)
      options.transient_local = 1;
    else if (strcmp(argv[i], "--quiet") == 0)
      options.quiet = 1;
    else if (strcmp(argv[i], "--abrupt-term") == 0)
      options.abrupt_term = 1;
    else if (i + 1 >= argc || !parse_pair(argv[i], argv[i + 1], &options)) {
      /* Reached for an unknown argument, a bad value, or a value option given last with nothing
         after it; a good value option falls to the else branch, which skips its value. */
      fprintf(stderr, "bad argument '%s'\n%s", argv[i], usage);
      return 0;
    } else
      ++i;
  }
  const int answered = options.role == PEER_ECHO || options.role == PEER_PING;
  /* echo and ping need --echo-topic and the other roles must not have it: the inequality rejects
     both a missing and a surplus one. out is written only when every check passes. */
  if (options.topic == NULL || answered != (options.echo_topic != NULL)) {
    fputs(usage, stderr);
    return 0;
  }
  *out = options;
  return 1;
}

void peer_fill_value(uint32_t index, uint32_t size, char* out) {
  static const char hex[] = "0123456789abcdef";
  static const char filler[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  enum { FILLER_LENGTH = sizeof filler - 1 };
  /* base is index * 13 reduced modulo 2^32, since the product may wrap. */
  const uint32_t base = index * 13u;
  /* Digit j takes bits 31-4j down to 28-4j, so the index appears most significant digit first;
     sizes below 8 keep only the leading digits. */
  for (uint32_t j = 0; j < size && j < 8; ++j) out[j] = hex[(index >> (28 - 4 * j)) & 0xF];
  if (size <= 8) return;
  /* Only when base + j can pass UINT32_MAX for some j below size would the run-wise copy below
     differ from the wrapped formula. */
  if (base > UINT32_MAX - size) {
    /* base + j wraps within this value: character by character, as the formula says. */
    for (uint32_t j = 8; j < size; ++j) out[j] = filler[(base + j) % FILLER_LENGTH];
    return;
  }
  /* Character j is filler[(base + j) % FILLER_LENGTH]: whole runs of the filler, copied,
   * so that a publishing peer spends its time in DDS rather than here. */
  uint32_t at = (base + 8) % FILLER_LENGTH;
  for (uint32_t j = 8; j < size;) {
    /* Example: index 1, size 12 gives "00000001", then at = (13 + 8) % 62 = 21 and one run of 4,
       "VWXY". Each later run starts at filler[0], matching the formula because the previous run
       ended exactly at a multiple of FILLER_LENGTH. */
    const uint32_t run = size - j < FILLER_LENGTH - at ? size - j : FILLER_LENGTH - at;
    memcpy(out + j, filler + at, run);
    j += run;
    at = 0;
  }
}

/* 64-bit FNV-1a: from the offset basis, each byte is XORed in and the result multiplied by the FNV
   prime modulo 2^64; an empty input hashes to the basis. */
uint64_t peer_fnv1a64(const void* data, size_t size) {
  const unsigned char* bytes = data;
  uint64_t hash = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
  return hash;
}

void peer_say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  putchar('\n');
  fflush(stdout);
}

/* The hash is printed as 16 zero-padded lowercase hex digits, the same text sample_line builds, so
   tests compare whole lines. */
void peer_report_sample(const struct peer_options* options, const char* value, size_t length) {
  if (!options->quiet)
    peer_say("sample %zu %016llx", length, (unsigned long long)peer_fnv1a64(value, length));
}

/* The expect role: the lines of samples 0 .. count-1. Returns the exit status. */
static int peer_print_expected(const struct peer_options* options) {
  /* A failed allocation ends the expect role with status 1; otherwise exactly count lines are
     printed and the status is 0. */
  char* value = malloc(options->size + 1u);
  if (value == NULL) return 1;
  for (uint32_t i = 0; i < options->count; ++i) {
    peer_fill_value(i, options->size, value);
    peer_report_sample(options, value, options->size);
  }
  free(value);
  return 0;
}

/* Written only by the signal handler and read by peer_stop_requested; volatile sig_atomic_t makes
   that write visible to the main flow. */
static volatile sig_atomic_t stop_requested = 0;

static void on_stop_signal(int signal_number) {
  (void)signal_number;
  stop_requested = 1;
}

/* sa_flags stays 0, so blocking calls interrupted by these signals are not restarted. With
   --abrupt-term SIGTERM keeps its default action and ends the process at once, while SIGINT is
   still caught. */
static void peer_handle_signals(const struct peer_options* options) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  if (!options->abrupt_term) sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);
}

int peer_stop_requested(void) { return stop_requested != 0; }

/* Returns 2 for a bad command line, the expect role's 0 or 1 after printing, else -1; only peers
   that go on running get the signal handlers. */
int peer_prepare(int argc, char** argv, struct peer_options* out) {
  if (!peer_parse_options(argc, argv, out)) return 2;
  if (out->role == PEER_EXPECT) return peer_print_expected(out);
  peer_handle_signals(out);
  return -1;
}

/* Monotonic, so only the difference between two calls means anything. */
double peer_seconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

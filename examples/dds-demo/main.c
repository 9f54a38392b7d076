/* kelvane-dds-demo: a small Cyclone DDS application that exchanges samples with
 * kelvane-ws-bridged, so that WebSocket traffic can be seen arriving in DDS and back.
 *
 *   kelvane-dds-demo [OPTIONS] sub TOPIC            print every sample of TOPIC
 *   kelvane-dds-demo [OPTIONS] pub TOPIC [TEXT...]  publish each TEXT (or each stdin line)
 *   kelvane-dds-demo [OPTIONS] echo IN OUT          write every sample of IN back on OUT
 *
 * Samples are opaque byte strings (see opaque_type.h), so the topic's type name must be
 * the bridge topic's `type`. */

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dds/dds.h"
#include "opaque_type.h"

/* TAKE_BATCH is how many samples each dds_takecdr call may return at most; DIGEST_PREFIX is how
   many leading bytes of a sample the --digest form prints. */
enum { TAKE_BATCH = 16, DIGEST_PREFIX = 16 };
/* Bounded waits: MATCH_WAIT limits how long pub waits for readers to match, ACK_WAIT how long it
   waits for acknowledgements, and POLL_PERIOD is each waitset timeout, so the stop flag is checked
   at least every 200 ms. */
#define MATCH_WAIT DDS_SECS(10)
#define ACK_WAIT DDS_SECS(10)
#define POLL_PERIOD DDS_MSECS(200)

static const char usage[] =
    "usage: kelvane-dds-demo [OPTIONS] sub TOPIC\n"
    "       kelvane-dds-demo [OPTIONS] pub TOPIC [TEXT...]\n"
    "       kelvane-dds-demo [OPTIONS] echo IN_TOPIC OUT_TOPIC\n"
    "options:\n"
    "  --domain N         DDS domain id (default 0)\n"
    "  --type NAME        DDS type name, the bridge topic's `type` (default kelvane::Json)\n"
    "  --best-effort      best-effort endpoints (default reliable)\n"
    "  --transient-local  transient-local endpoints (default volatile)\n"
    "  --readers N        pub: wait for N matched readers first (default 1), e.g. the\n"
    "                     bridge and another DDS subscriber\n"
    "  --dispose          pub: dispose the topic's instance after the samples\n"
    "  --digest           print samples as 'sample LENGTH FNV1A64 FIRST-BYTES' and report\n"
    "                     'ready', 'matched-readers N', 'matched-writers N' on stdout\n"
    "pub without TEXT publishes each line of standard input. Samples are printed as\n"
    "text; bytes outside printable ASCII and the backslash are written as \\xHH.\n";

/* Filled by parse_options over the zero and default values set in main; fields not set stay zero,
   so out_topic stays NULL in sub mode and no echo writer is made. */
struct options {
  const char* mode;
  const char* topic;
  const char* out_topic; /* echo */
  char** texts;          /* pub */
  int text_count;
  uint32_t domain;
  uint32_t readers; /* pub */
  const char* type_name;
  int best_effort, transient_local, dispose, digest;
};

/* Set only by the signal handler and polled by every wait loop; volatile sig_atomic_t is the type
   a handler may write to portably. */
static volatile sig_atomic_t stop_requested = 0;

static void on_stop(int signal_number) {
  (void)signal_number;
  stop_requested = 1;
}

/* Accepts only a whole decimal string no greater than max: an empty string, trailing characters
   ("12x") or a too-large value (233 with max 232) gives 0 and leaves out untouched. */
static int parse_number(const char* text, unsigned long max, uint32_t* out) {
  char* end = NULL;
  const unsigned long value = strtoul(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value > max) return 0;
  *out = (uint32_t)value;
  return 1;
}

/* Options must all come before the mode word; an unknown option, or --type, --domain or --readers
   given as the last argument with no value, falls to the final else and fails. */
static int parse_options(int argc, char** argv, struct options* o) {
  int i = 1;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
    if (strcmp(argv[i], "--best-effort") == 0) {
      o->best_effort = 1;
    } else if (strcmp(argv[i], "--transient-local") == 0) {
      o->transient_local = 1;
    } else if (strcmp(argv[i], "--dispose") == 0) {
      o->dispose = 1;
    } else if (strcmp(argv[i], "--digest") == 0) {
      o->digest = 1;
    } else if (strcmp(argv[i], "--type") == 0 && i + 1 < argc) {
      o->type_name = argv[++i];
    } else if (strcmp(argv[i], "--domain") == 0 && i + 1 < argc) {
      if (!parse_number(argv[++i], 232, &o->domain)) return 0; /* Cyclone's domain ids */
    } else if (strcmp(argv[i], "--readers") == 0 && i + 1 < argc) {
      if (!parse_number(argv[++i], 1000, &o->readers) || o->readers == 0) return 0;
    } else {
      return 0;
    }
  }
  /* At least a mode and a topic must follow; sub then needs exactly two words and echo exactly
     three, while pub takes any number of texts after the topic. */
  if (argc - i < 2) return 0;
  o->mode = argv[i];
  o->topic = argv[i + 1];
  if (strcmp(o->mode, "sub") == 0) return argc - i == 2;
  if (strcmp(o->mode, "echo") == 0) {
    o->out_topic = argv[i + 2];
    return argc - i == 3;
  }
  if (strcmp(o->mode, "pub") != 0) return 0;
  o->texts = argv + i + 2;
  o->text_count = argc - i - 2;
  return 1;
}

/* FNV-1a over 64 bits: each byte is XORed into the hash before the multiply, so the same bytes
   always print the same digest and tests can compare samples without printing them whole. */
static uint64_t fnv1a64(const unsigned char* bytes, uint32_t length) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (uint32_t i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
  return hash;
}

/* Only printable ASCII other than the backslash is written as is, so the output can always be
   decoded back: a backslash prints as \x5c and a newline as \x0a. */
static void print_escaped(const unsigned char* bytes, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    if (bytes[i] >= 0x20 && bytes[i] < 0x7f && bytes[i] != '\\')
      putchar(bytes[i]);
    else
      printf("\\x%02x", bytes[i]);
  }
}

/* In digest mode a 40-byte sample prints "sample 40 ", the 16 hex digits of its hash, a space and
   its first 16 bytes escaped; otherwise the whole sample is printed escaped. Flushing after each
   line lets a piped reader see samples at once. */
static void print_sample(const struct options* o, const unsigned char* bytes, uint32_t length) {
  if (o->digest) {
    printf("sample %u %016llx ", length, (unsigned long long)fnv1a64(bytes, length));
    print_escaped(bytes, length < DIGEST_PREFIX ? length : DIGEST_PREFIX);
  } else {
    print_escaped(bytes, length);
  }
  putchar('\n');
  fflush(stdout);
}

static void say_ready(const struct options* o) {
  if (!o->digest) return;
  puts("ready");
  fflush(stdout);
}

/* Status lines: on stdout in the test-friendly form, else on stderr beside the samples. */
static void report(const struct options* o, const char* what, uint32_t count) {
  if (o->digest) {
    printf("%s %u\n", what, count);
    fflush(stdout);
  } else {
    fprintf(stderr, "kelvane-dds-demo: %s %u\n", what, count);
  }
}

/* The caller owns the returned QoS and deletes it once its endpoints are made. Reliable writers
   may block up to 10 s when resources are full; best-effort ones never wait. */
static dds_qos_t* endpoint_qos(const struct options* o) {
  dds_qos_t* qos = dds_create_qos();
  if (o->best_effort) {
    dds_qset_reliability(qos, DDS_RELIABILITY_BEST_EFFORT, 0);
  } else {
    dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(10));
  }
  /* Keep everything: a late joiner of a transient-local writer gets its whole history. */
  dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, 0);
  /* The durability service is set only for transient-local, where it keeps all history with no
     limits, in line with KEEP_ALL above. */
  dds_qset_durability(qos, o->transient_local ? DDS_DURABILITY_TRANSIENT_LOCAL : DDS_DURABILITY_VOLATILE);
  if (o->transient_local) {
    dds_qset_durability_service(qos, 0, DDS_HISTORY_KEEP_ALL, 0, DDS_LENGTH_UNLIMITED, DDS_LENGTH_UNLIMITED,
                                DDS_LENGTH_UNLIMITED);
  }
  return qos;
}

/* Rejects lengths whose serialized form, a 4-byte header plus up to 3 padding bytes, could no
   longer fit in 32 bits; serdata_from_sample applies the same bound. */
static dds_return_t write_bytes(dds_entity_t writer, const void* bytes, size_t length) {
  if (length > UINT32_MAX - 8) return DDS_RETCODE_BAD_PARAMETER;
  struct opaque_sample sample = {(uint32_t)length, (unsigned char*)bytes};
  return dds_write(writer, &sample);
}

/* A failed status query counts as zero matches, so a wait loop simply keeps waiting. */
static uint32_t matched_readers(dds_entity_t writer) {
  dds_publication_matched_status_t status;
  return dds_get_publication_matched_status(writer, &status) == DDS_RETCODE_OK ? status.current_count : 0;
}

static uint32_t matched_writers(dds_entity_t reader) {
  dds_subscription_matched_status_t status;
  return dds_get_subscription_matched_status(reader, &status) == DDS_RETCODE_OK ? status.current_count : 0;
}

/* Takes every available sample; echo_writer > 0 writes each one back. */
static int take_samples(const struct options* o, dds_entity_t reader, dds_entity_t echo_writer) {
  /* Samples are taken as serialized data, read in place through opaque_serdata_bytes rather than
     copied out into sample structures. */
  struct ddsi_serdata* samples[TAKE_BATCH];
  dds_sample_info_t infos[TAKE_BATCH];
  int32_t n;
  /* Loops until a take returns nothing; each batch holds at most TAKE_BATCH samples, and a
     negative return stops the loop and gives status 1. */
  while ((n = dds_takecdr(reader, samples, TAKE_BATCH, infos, DDS_ANY_STATE)) > 0) {
    for (int32_t i = 0; i < n; ++i) {
      /* Entries without valid data (disposals, unregistrations) are not printed, but every entry,
         valid or not, is released below to drop its reference. */
      if (infos[i].valid_data) {
        uint32_t length;
        const unsigned char* bytes = opaque_serdata_bytes(samples[i], &length);
        print_sample(o, bytes, length);
        if (echo_writer > 0 && write_bytes(echo_writer, bytes, length) != DDS_RETCODE_OK)
          fprintf(stderr, "kelvane-dds-demo: echo write failed\n");
      }
      opaque_serdata_release(samples[i]);
    }
  }
  return n < 0 ? 1 : 0;
}

/* sub and echo: print (and echo) samples until SIGINT or SIGTERM. */
static int run_reader(const struct options* o, dds_entity_t participant) {
  dds_qos_t* qos = endpoint_qos(o);
  dds_entity_t topic = opaque_topic_create(participant, o->topic, o->type_name);
  /* A negative topic handle is passed on as the reader's error so one check below covers both
     failures; the echo writer shares the reader's QoS. */
  dds_entity_t reader = topic < 0 ? topic : dds_create_reader(participant, topic, qos, NULL);
  dds_entity_t writer = 0;
  if (reader > 0 && o->out_topic != NULL) {
    dds_entity_t out_topic = opaque_topic_create(participant, o->out_topic, o->type_name);
    writer = out_topic < 0 ? out_topic : dds_create_writer(participant, out_topic, qos, NULL);
  }
  dds_delete_qos(qos);
  if (reader < 0 || writer < 0) {
    fprintf(stderr, "kelvane-dds-demo: cannot create the reader or writer: %s\n",
            dds_strretcode(reader < 0 ? reader : writer));
    return 1;
  }
  dds_entity_t waitset = dds_create_waitset(participant);
  /* Waking on new data or a match change; the loop below also wakes every POLL_PERIOD even without
     events, so a signal is noticed. */
  dds_set_status_mask(reader, DDS_DATA_AVAILABLE_STATUS | DDS_SUBSCRIPTION_MATCHED_STATUS);
  dds_waitset_attach(waitset, reader, 0);
  if (writer > 0) {
    dds_set_status_mask(writer, DDS_PUBLICATION_MATCHED_STATUS);
    dds_waitset_attach(waitset, writer, 0);
  }
  say_ready(o);
  uint32_t writers_seen = 0, readers_seen = 0;
  int status = 0;
  while (!stop_requested && status == 0) {
    dds_waitset_wait(waitset, NULL, 0, POLL_PERIOD);
    /* Match counts are reported only when they change; the assignment inside the call keeps the
       last reported count for the next comparison. */
    if (matched_writers(reader) != writers_seen)
      report(o, "matched-writers", writers_seen = matched_writers(reader));
    if (writer > 0 && matched_readers(writer) != readers_seen)
      report(o, "matched-readers", readers_seen = matched_readers(writer));
    status = take_samples(o, reader, writer);
  }
  return status;
}

/* Waits (bounded) until the writer has matched `count` readers; 0 when fewer did. */
static int await_readers(dds_entity_t participant, dds_entity_t writer, uint32_t count) {
  dds_entity_t waitset = dds_create_waitset(participant);
  dds_set_status_mask(writer, DDS_PUBLICATION_MATCHED_STATUS);
  dds_waitset_attach(waitset, writer, 0);
  /* The deadline is 10 s from now; the final count is taken again after the loop, so a reader
     matching at the last moment still counts. */
  const dds_time_t deadline = dds_time() + MATCH_WAIT;
  while (matched_readers(writer) < count && !stop_requested && dds_time() < deadline)
    dds_waitset_wait(waitset, NULL, 0, POLL_PERIOD);
  dds_delete(waitset);
  return matched_readers(writer) >= count;
}

static int publish_stdin(dds_entity_t writer, uint32_t* written) {
  char* line = NULL;
  size_t capacity = 0;
  ssize_t length;
  int status = 0;
  /* getline returns -1 at end of input or on error, ending the loop; the buffer grows as needed
     and is freed once after the loop. */
  while (status == 0 && !stop_requested && (length = getline(&line, &capacity, stdin)) >= 0) {
    /* Only the trailing newline is dropped: an empty line becomes a zero-length sample and a last
       line without a newline is sent as it is. */
    if (length > 0 && line[length - 1] == '\n') --length;
    status = write_bytes(writer, line, (size_t)length) == DDS_RETCODE_OK ? 0 : 1;
    *written += status == 0;
  }
  free(line);
  return status;
}

/* pub: writes each text (or stdin line) once --readers readers matched, then waits for
 * the acknowledgements so that nothing is lost when the process exits right after. */
static int run_writer(const struct options* o, dds_entity_t participant) {
  dds_qos_t* qos = endpoint_qos(o);
  dds_entity_t topic = opaque_topic_create(participant, o->topic, o->type_name);
  dds_entity_t writer = topic < 0 ? topic : dds_create_writer(participant, topic, qos, NULL);
  dds_delete_qos(qos);
  if (writer < 0) {
    fprintf(stderr, "kelvane-dds-demo: cannot create the writer: %s\n", dds_strretcode(writer));
    return 1;
  }
  say_ready(o);
  /* Nothing is written before enough readers match, since a volatile reader matched later would
     never see earlier samples. */
  if (!await_readers(participant, writer, o->readers)) {
    fprintf(stderr, "kelvane-dds-demo: %u of %u readers of %s matched within 10 s; is the bridge running?\n",
            matched_readers(writer), o->readers, o->topic);
    return 1;
  }
  report(o, "matched-readers", matched_readers(writer));
  int status = 0;
  uint32_t written = 0;
  for (int i = 0; i < o->text_count && status == 0; ++i) {
    status = write_bytes(writer, o->texts[i], strlen(o->texts[i])) == DDS_RETCODE_OK ? 0 : 1;
    written += status == 0;
  }
  if (o->text_count == 0) status = publish_stdin(writer, &written);
  if (status == 0 && o->dispose) {
    /* The topic is keyless, so a zero-length sample names its single instance, and disposing it
       disposes the whole topic. */
    struct opaque_sample none = {0, NULL};
    status = dds_dispose(writer, &none) == DDS_RETCODE_OK ? 0 : 1;
  }
  if (status != 0) fprintf(stderr, "kelvane-dds-demo: write failed\n");
  /* Best-effort writers get no acknowledgements, so only reliable ones wait for them. */
  if (status == 0 && !o->best_effort && dds_wait_for_acks(writer, ACK_WAIT) != DDS_RETCODE_OK) {
    fprintf(stderr, "kelvane-dds-demo: not every reader acknowledged within 10 s\n");
    status = 1;
  }
  if (status == 0) report(o, "written", written);
  return status;
}

int main(int argc, char** argv) {
  /* Exit codes: 2 for a usage error, 1 for any DDS or write failure, 0 otherwise. */
  struct options o = {.type_name = "kelvane::Json", .readers = 1};
  if (!parse_options(argc, argv, &o)) {
    fputs(usage, stderr);
    return 2;
  }
  /* The handlers only set the flag; every loop ends on its next check, and cleanup still runs
     through the normal return path. */
  signal(SIGINT, on_stop);
  signal(SIGTERM, on_stop);
  dds_entity_t participant = dds_create_participant((dds_domainid_t)o.domain, NULL, NULL);
  if (participant < 0) {
    fprintf(stderr, "kelvane-dds-demo: cannot join domain %u: %s\n", o.domain, dds_strretcode(participant));
    return 1;
  }
  /* Any mode other than pub reached here is sub or echo, since parse_options rejects every other
     word. */
  const int status = strcmp(o.mode, "pub") == 0 ? run_writer(&o, participant) : run_reader(&o, participant);
  /* Deleting the participant announces its departure: peers forget it at once. */
  dds_delete(participant);
  return status;
}

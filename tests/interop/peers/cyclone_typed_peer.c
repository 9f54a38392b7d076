/* Interop peer on Eclipse Cyclone DDS with IDL types (Shapes.idl, or ShapesV2.idl when built
 * with KELVANE_SHAPES_V2): creates writers and readers of named types, finds topics of
 * other participants by their announced type, and prints what it sees:
 *   type NAME TYPEINFO-HEX TYPEMAP-HEX   (--describe: the type as idlc generated it)
 *   ready
 *   matched TOPIC COUNT                  (a writer's or reader's matched count changed)
 *   incompatible TOPIC POLICY            (an incompatible QoS, 24: the types)
 *   resolved TOPIC RC                    (--find: the announced type resolved, 0 = OK)
 *
 * usage: PEER [--domain N] [--describe] [--endpoint pub|sub:TYPE:TOPIC]... [--find TOPIC]... */

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dds/dds.h"
#include "peer_common.h"

#ifdef KELVANE_SHAPES_V2
#include "ShapesV2.h"
#else
#include "Shapes.h"
#endif

/* Parses the command line into endpoint descriptions and topic finders, then creates a domain from
   an in-memory configuration, a participant, and one waitset that every endpoint and the built-in
   publications reader are attached to. The main loop wakes at least every 100 ms. On each pass,
   find_topics turns newly announced publications on wanted topics into readers built from the
   resolved type, and report polls every endpoint's statuses and prints only changes. Command-line
   endpoints and found readers share the fixed MAX_ENTITIES array in main: find_topics appends to
   the same array that report walks. */
enum { MAX_ENTITIES = 32 };

/* Pairs the name accepted in an --endpoint description with the descriptor generated for that
   type. */
struct typed_type {
  const char* name;
  const dds_topic_descriptor_t* descriptor;
};

/* Without KELVANE_SHAPES_V2 all eleven names are available; with it only the six pairs types
   remain. find_type and describe both walk this table in order. */
static const struct typed_type types[] = {
#ifndef KELVANE_SHAPES_V2
    {"Point", &kelvane_geo_Point_desc},   {"Shape", &kelvane_Shape_desc},
    {"Reading", &kelvane_Reading_desc},   {"Envelope", &kelvane_Envelope_desc},
    {"Derived", &kelvane_Derived_desc},
#endif
    {"Grow", &kelvane_pairs_Grow_desc},   {"Rigid", &kelvane_pairs_Rigid_desc},
    {"Wide", &kelvane_pairs_Wide_desc},   {"Evolve", &kelvane_pairs_Evolve_desc},
    {"Named", &kelvane_pairs_Named_desc}, {"Pick", &kelvane_pairs_Pick_desc},
};

/* One created writer or reader. matched and incompatible keep the last seen current match count
   and total incompatible-QoS count, so report prints only on change; both start at zero because
   every creator memsets the struct first. */
struct endpoint {
  /* 128 bytes matches the %127s width in create_endpoint plus the terminator. */
  char topic[128];
  dds_entity_t entity;
  int is_writer;
  uint32_t matched;
  uint32_t incompatible;
};

/* A topic named by --find. resolved is set after the first resolution attempt whether it succeeded
   or not, so a topic is looked up at most once. */
struct finder {
  char topic[128];
  int resolved;
};

/* volatile sig_atomic_t lets the write in the signal handler be seen by the main loop's test. */
static volatile sig_atomic_t stop_requested = 0;
static void on_stop(int signal_number) {
  (void)signal_number;
  stop_requested = 1;
}

/* Exact, case-sensitive match by linear search; an unknown name returns NULL, which makes
   create_endpoint fail. */
static const dds_topic_descriptor_t* find_type(const char* name) {
  for (size_t i = 0; i < sizeof types / sizeof types[0]; ++i) {
    if (strcmp(types[i].name, name) == 0) return types[i].descriptor;
  }
  return NULL;
}

/* Two lowercase hex digits per byte with no separator; a size of 0 prints nothing. */
static void print_hex(const unsigned char* data, uint32_t size) {
  for (uint32_t i = 0; i < size; ++i) printf("%02x", data[i]);
}

/* Prints the serialized type information and type mapping stored in each generated descriptor; no
   DDS entity is needed, and main exits right after. */
static void describe(void) {
  for (size_t i = 0; i < sizeof types / sizeof types[0]; ++i) {
    const dds_topic_descriptor_t* d = types[i].descriptor;
    printf("type %s ", types[i].name);
    print_hex(d->type_information.data, d->type_information.sz);
    putchar(' ');
    print_hex(d->type_mapping.data, d->type_mapping.sz);
    putchar('\n');
  }
  fflush(stdout);
}

/* Reliable with a 1 s max blocking time, other policies left at their defaults; the caller owns
   the returned QoS and must delete it. */
static dds_qos_t* endpoint_qos(void) {
  dds_qos_t* qos = dds_create_qos();
  dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
  return qos;
}

/* "pub:TYPE:TOPIC" or "sub:TYPE:TOPIC" */
static int create_endpoint(dds_entity_t participant, dds_entity_t waitset, const char* description,
                           struct endpoint* out) {
  char role[8], type[64];
  /* Role takes up to 7 characters, type up to 63 and topic up to 127 non-whitespace characters;
     e.g. "sub:Shape:Square" gives role "sub", type "Shape", topic "Square". Fewer than three
     fields fails. */
  if (sscanf(description, "%7[^:]:%63[^:]:%127s", role, type, out->topic) != 3) return 0;
  const dds_topic_descriptor_t* descriptor = find_type(type);
  if (descriptor == NULL) return 0;
  dds_entity_t topic = dds_create_topic(participant, descriptor, out->topic, NULL, NULL);
  if (topic < 0) return 0;
  dds_qos_t* qos = endpoint_qos();
  /* Any role other than exactly "pub" produces a reader. */
  out->is_writer = strcmp(role, "pub") == 0;
  out->entity = out->is_writer ? dds_create_writer(participant, topic, qos, NULL)
                               : dds_create_reader(participant, topic, qos, NULL);
  /* Deleted right after the create call, on success or failure alike. */
  dds_delete_qos(qos);
  if (out->entity < 0) return 0;
  /* Only match and incompatible-QoS changes trigger the entity, so the waitset wakes for exactly
     the events report prints. */
  dds_set_status_mask(
      out->entity, out->is_writer ? DDS_PUBLICATION_MATCHED_STATUS | DDS_OFFERED_INCOMPATIBLE_QOS_STATUS
                                  : DDS_SUBSCRIPTION_MATCHED_STATUS | DDS_REQUESTED_INCOMPATIBLE_QOS_STATUS);
  dds_waitset_attach(waitset, out->entity, 0);
  return 1;
}

/* A failed status call leaves the value at 0. The incompatible line prints the policy id of the
   latest incompatibility, not the count, whenever the total count grows. */
static void report(struct endpoint* e) {
  uint32_t matched = 0, incompatible = 0, policy = 0;
  if (e->is_writer) {
    dds_publication_matched_status_t m;
    dds_offered_incompatible_qos_status_t q;
    if (dds_get_publication_matched_status(e->entity, &m) == 0) matched = m.current_count;
    if (dds_get_offered_incompatible_qos_status(e->entity, &q) == 0)
      incompatible = q.total_count, policy = q.last_policy_id;
  } else {
    dds_subscription_matched_status_t m;
    dds_requested_incompatible_qos_status_t q;
    if (dds_get_subscription_matched_status(e->entity, &m) == 0) matched = m.current_count;
    if (dds_get_requested_incompatible_qos_status(e->entity, &q) == 0)
      incompatible = q.total_count, policy = q.last_policy_id;
  }
  if (matched != e->matched) peer_say("matched %s %u", e->topic, matched);
  if (incompatible != e->incompatible) peer_say("incompatible %s %u", e->topic, policy);
  e->matched = matched;
  e->incompatible = incompatible;
}

/* Resolves the type another participant announced for the topic, by type lookup, and
 * reads the topic with it. */
static void find_topics(dds_entity_t participant, dds_entity_t publications, dds_entity_t waitset,
                        struct finder* finders, size_t n_finders, struct endpoint* endpoints,
                        size_t* n_endpoints) {
  /* A NULL entry asks dds_take for a loaned sample. Publications are taken one at a time until
     none remain, and each loan is returned after all finders have seen it. */
  void* samples[1] = {NULL};
  dds_sample_info_t info;
  while (dds_take(publications, samples, &info, 1, 1) > 0) {
    const dds_builtintopic_endpoint_t* publication = samples[0];
    const dds_typeinfo_t* type_info = NULL;
    /* A sample without valid data, such as a disposal, matches no finder but still has its loan
       returned. */
    for (size_t i = 0; info.valid_data && i < n_finders; ++i) {
      struct finder* f = &finders[i];
      if (f->resolved || strcmp(f->topic, publication->topic_name) != 0) continue;
      /* When the announcement carries no type information, the finder stays unresolved and a later
         announcement on the same topic can still resolve it. */
      if (dds_builtintopic_get_endpoint_type_info((dds_builtintopic_endpoint_t*)publication, &type_info) !=
              0 ||
          type_info == NULL)
        continue;
      dds_topic_descriptor_t* descriptor = NULL;
      /* Can block up to 10 s on type lookup with other participants, during which the main loop
         neither reports nor sees the stop flag. */
      const dds_return_t rc = dds_create_topic_descriptor(DDS_FIND_SCOPE_GLOBAL, participant, type_info,
                                                          DDS_SECS(10), &descriptor);
      peer_say("resolved %s %d", f->topic, (int)rc);
      f->resolved = 1;
      /* A failed lookup or a full endpoint array leaves the topic marked resolved but without a
         reader. */
      if (rc != 0 || *n_endpoints == MAX_ENTITIES) continue;
      struct endpoint* e = &endpoints[(*n_endpoints)++];
      memset(e, 0, sizeof *e);
      /* Both arrays are 128 bytes, so the copy keeps the terminator. */
      memcpy(e->topic, f->topic, sizeof e->topic);
      dds_entity_t topic = dds_create_topic(participant, descriptor, f->topic, NULL, NULL);
      dds_qos_t* qos = endpoint_qos();
      e->entity = dds_create_reader(participant, topic, qos, NULL);
      dds_delete_qos(qos);
      /* The descriptor is only needed to create the topic, so it is freed immediately afterwards. */
      dds_delete_topic_descriptor(descriptor);
      dds_set_status_mask(e->entity, DDS_SUBSCRIPTION_MATCHED_STATUS | DDS_REQUESTED_INCOMPATIBLE_QOS_STATUS);
      dds_waitset_attach(waitset, e->entity, 0);
    }
    dds_return_loan(publications, samples, 1);
  }
}

int main(int argc, char** argv) {
  /* Restricts traffic to the loopback interface with multicast; the "any" id makes the
     configuration apply to whichever domain number is chosen. */
  static const char config[] =
      "<CycloneDDS><Domain id=\"any\">"
      "<General><Interfaces><NetworkInterface name=\"lo\" multicast=\"true\"/></Interfaces>"
      "<AllowMulticast>true</AllowMulticast></General>"
      "</Domain></CycloneDDS>";
  struct endpoint endpoints[MAX_ENTITIES];
  struct finder finders[MAX_ENTITIES];
  size_t n_endpoints = 0, n_finders = 0;
  uint32_t domain = 0;
  const char* descriptions[MAX_ENTITIES];
  size_t n_descriptions = 0;
  /* --describe exits at once wherever it appears. Every other option needs a value, and that check
     comes before the name is recognised, so an unknown last argument is reported as needing a
     value. Options beyond MAX_ENTITIES fall through to the unknown-argument error. */
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--describe") == 0) {
      describe();
      return 0;
    }
    if (i + 1 >= argc) {
      fprintf(stderr, "typed peer: %s needs a value\n", argv[i]);
      return 2;
    }
    if (strcmp(argv[i], "--domain") == 0) {
      /* A non-numeric value parses as domain 0. */
      domain = (uint32_t)strtoul(argv[++i], NULL, 10);
    } else if (strcmp(argv[i], "--endpoint") == 0 && n_descriptions < MAX_ENTITIES) {
      descriptions[n_descriptions++] = argv[++i];
    } else if (strcmp(argv[i], "--find") == 0 && n_finders < MAX_ENTITIES) {
      memset(&finders[n_finders], 0, sizeof finders[n_finders]);
      /* Topics longer than 127 characters are truncated. */
      snprintf(finders[n_finders++].topic, sizeof finders[0].topic, "%s", argv[++i]);
    } else {
      fprintf(stderr, "typed peer: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  signal(SIGTERM, on_stop);
  signal(SIGINT, on_stop);
  /* The domain is created with the configuration before the participant so the participant joins
     that domain. All three results are checked together afterwards. */
  const dds_entity_t dds_domain = dds_create_domain(domain, config);
  const dds_entity_t participant = dds_create_participant(domain, NULL, NULL);
  const dds_entity_t waitset = dds_create_waitset(participant);
  if (dds_domain < 0 || participant < 0 || waitset < 0) {
    fprintf(stderr, "typed peer: cannot create the participant\n");
    return 1;
  }
  for (size_t i = 0; i < n_descriptions; ++i) {
    memset(&endpoints[n_endpoints], 0, sizeof endpoints[0]);
    if (!create_endpoint(participant, waitset, descriptions[i], &endpoints[n_endpoints++])) {
      fprintf(stderr, "typed peer: cannot create endpoint %s\n", descriptions[i]);
      return 1;
    }
  }
  dds_entity_t publications = 0;
  /* The built-in publications reader exists only when something must be found; otherwise
     publications stays 0, and the loop's > 0 test skips find_topics. */
  if (n_finders > 0) {
    publications = dds_create_reader(participant, DDS_BUILTIN_TOPIC_DCPSPUBLICATION, NULL, NULL);
    dds_set_status_mask(publications, DDS_DATA_AVAILABLE_STATUS);
    dds_waitset_attach(waitset, publications, 0);
  }
  peer_say("ready");
  while (!stop_requested) {
    /* The wait result is ignored: statuses are polled on every pass, whether it woke for an event
       or timed out. */
    dds_waitset_wait(waitset, NULL, 0, DDS_MSECS(100));
    if (publications > 0)
      find_topics(participant, publications, waitset, finders, n_finders, endpoints, &n_endpoints);
    for (size_t i = 0; i < n_endpoints; ++i) report(&endpoints[i]);
  }
  /* Deleting the domain entity also deletes the participant, waitset and all endpoints beneath it. */
  dds_delete(dds_domain);
  peer_say("bye");
  return 0;
}

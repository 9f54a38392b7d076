#include "opaque_type.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dds/ddsi/ddsi_serdata.h"
#include "dds/ddsi/ddsi_sertype.h"
#include "dds/ddsi/q_radmin.h"

enum { HEADER_SIZE = 4 };

/* The encapsulation header: XCDR2 little-endian; the low two bits of its last byte count
 * the padding bytes that round a sample up to a multiple of 4 (RTPS sends whole words). */
static const unsigned char opaque_header[HEADER_SIZE] = {0x00, 0x07, 0x00, 0x00};
enum { PADDING_BITS = 0x03 };

/* A sample in serialized form: the header, the bytes, the padding. Samples of kind
 * SDK_KEY (disposals, unregistrations) have a header only: the type has no key. */
struct opaque_serdata {
  struct ddsi_serdata c;
  uint32_t size;   /* serialized size: header + bytes + padding */
  uint32_t length; /* the bytes */
  unsigned char* data;
};

static struct opaque_serdata* as_opaque(const struct ddsi_serdata* d) {
  return (struct opaque_serdata*)d; /* d is the first member */
}

static uint32_t align4(uint32_t size) { return (size + 3u) & ~3u; }

static void serdata_free(struct ddsi_serdata* d) {
  free(((struct opaque_serdata*)d)->data);
  free(d);
}

/* A serdata of `size` serialized bytes, zero-filled (padded to a multiple of 4, as
 * Cyclone may read up to that boundary); NULL when out of memory. */
static struct opaque_serdata* serdata_new(const struct ddsi_sertype* type, enum ddsi_serdata_kind kind,
                                          size_t size) {
  if (size < HEADER_SIZE || size > UINT32_MAX - 3u) return NULL;
  struct opaque_serdata* d = malloc(sizeof *d);
  if (d == NULL) return NULL;
  d->data = calloc(align4((uint32_t)size), 1);
  if (d->data == NULL) {
    free(d);
    return NULL;
  }
  ddsi_serdata_init(&d->c, type, kind);
  d->c.hash = type->serdata_basehash; /* keyless: one instance */
  d->size = (uint32_t)size;
  d->length = (uint32_t)size - HEADER_SIZE;
  return d;
}

static struct ddsi_serdata* key_serdata(const struct ddsi_sertype* type) {
  struct opaque_serdata* d = serdata_new(type, SDK_KEY, HEADER_SIZE);
  if (d == NULL) return NULL;
  memcpy(d->data, opaque_header, HEADER_SIZE);
  return &d->c;
}

/* A received sample: the bytes are what the header's padding count leaves; NULL (the
 * sample is dropped) when that count exceeds what arrived. */
static struct ddsi_serdata* received(struct opaque_serdata* d) {
  const uint32_t padding = d->data[3] & PADDING_BITS;
  if (padding > d->length) {
    serdata_free(&d->c);
    return NULL;
  }
  d->length -= padding;
  return &d->c;
}

/* ---- serdata operations ---- */

static bool serdata_eqkey(const struct ddsi_serdata* a, const struct ddsi_serdata* b) {
  (void)a;
  (void)b;
  return true; /* keyless: every sample belongs to the one instance */
}

static uint32_t serdata_size(const struct ddsi_serdata* d) { return as_opaque(d)->size; }

/* Received samples arrive as a chain of fragments, each covering the byte range
 * [min, maxp1) of the serialized sample; ranges may overlap, so only the part beyond
 * what was already copied is taken from each. */
static struct ddsi_serdata* serdata_from_ser(const struct ddsi_sertype* type, enum ddsi_serdata_kind kind,
                                             const struct nn_rdata* fragchain, size_t size) {
  if (kind != SDK_DATA) return key_serdata(type);
  struct opaque_serdata* d = serdata_new(type, kind, size);
  if (d == NULL) return NULL;
  uint32_t copied = 0;
  for (const struct nn_rdata* frag = fragchain; frag != NULL; frag = frag->nextfrag) {
    if (frag->min > copied) break; /* a hole: cannot happen for a complete sample */
    if (frag->maxp1 <= copied) continue;
    const uint32_t end = frag->maxp1 < d->size ? frag->maxp1 : d->size;
    const unsigned char* payload = NN_RMSG_PAYLOADOFF(frag->rmsg, NN_RDATA_PAYLOAD_OFF(frag));
    memcpy(d->data + copied, payload + (copied - frag->min), end - copied);
    copied = end;
  }
  if (copied < d->size) {
    serdata_free(&d->c);
    return NULL;
  }
  return received(d);
}

static struct ddsi_serdata* serdata_from_ser_iov(const struct ddsi_sertype* type, enum ddsi_serdata_kind kind,
                                                 ddsrt_msg_iovlen_t niov, const ddsrt_iovec_t* iov,
                                                 size_t size) {
  if (kind != SDK_DATA) return key_serdata(type);
  struct opaque_serdata* d = serdata_new(type, kind, size);
  if (d == NULL) return NULL;
  size_t copied = 0;
  for (ddsrt_msg_iovlen_t i = 0; i < niov && copied < size; ++i) {
    size_t n = iov[i].iov_len < size - copied ? iov[i].iov_len : size - copied;
    memcpy(d->data + copied, iov[i].iov_base, n);
    copied += n;
  }
  if (copied < size) {
    serdata_free(&d->c);
    return NULL;
  }
  return received(d);
}

static struct ddsi_serdata* serdata_from_keyhash(const struct ddsi_sertype* type,
                                                 const struct ddsi_keyhash* keyhash) {
  (void)keyhash;
  return key_serdata(type);
}

static struct ddsi_serdata* serdata_from_sample(const struct ddsi_sertype* type, enum ddsi_serdata_kind kind,
                                                const void* sample) {
  if (kind != SDK_DATA) return key_serdata(type);
  const struct opaque_sample* s = sample;
  if (s->length > UINT32_MAX - 2 * HEADER_SIZE) return NULL;
  const uint32_t size = align4(HEADER_SIZE + s->length);
  struct opaque_serdata* d = serdata_new(type, kind, size);
  if (d == NULL) return NULL;
  memcpy(d->data, opaque_header, HEADER_SIZE);
  d->data[3] = (unsigned char)(size - HEADER_SIZE - s->length);
  d->length = s->length;
  if (s->length > 0) memcpy(d->data + HEADER_SIZE, s->bytes, s->length);
  return &d->c;
}

static void serdata_to_ser(const struct ddsi_serdata* d, size_t off, size_t sz, void* buf) {
  memcpy(buf, as_opaque(d)->data + off, sz);
}

static struct ddsi_serdata* serdata_to_ser_ref(const struct ddsi_serdata* d, size_t off, size_t sz,
                                               ddsrt_iovec_t* ref) {
  ref->iov_base = as_opaque(d)->data + off;
  ref->iov_len = (ddsrt_iov_len_t)sz;
  return ddsi_serdata_ref(d);
}

static void serdata_to_ser_unref(struct ddsi_serdata* d, const ddsrt_iovec_t* ref) {
  (void)ref;
  ddsi_serdata_unref(d);
}

/* Fills a sample with a copy of the bytes (malloc'ed, released by free_samples). */
static bool serdata_to_sample(const struct ddsi_serdata* d, void* sample, void** bufptr, void* buflim) {
  (void)bufptr;
  (void)buflim;
  const struct opaque_serdata* od = as_opaque(d);
  struct opaque_sample* s = sample;
  const uint32_t length = d->kind == SDK_DATA ? od->length : 0;
  unsigned char* bytes = realloc(s->bytes, length > 0 ? length : 1);
  if (bytes == NULL) return false;
  memcpy(bytes, od->data + HEADER_SIZE, length);
  s->bytes = bytes;
  s->length = length;
  return true;
}

static struct ddsi_serdata* serdata_to_untyped(const struct ddsi_serdata* d) { return key_serdata(d->type); }

static bool serdata_untyped_to_sample(const struct ddsi_sertype* type, const struct ddsi_serdata* d,
                                      void* sample, void** bufptr, void* buflim) {
  (void)type;
  (void)d;
  (void)bufptr;
  (void)buflim;
  ((struct opaque_sample*)sample)->length = 0;
  return true;
}

static size_t serdata_print(const struct ddsi_sertype* type, const struct ddsi_serdata* d, char* buf,
                            size_t size) {
  (void)type;
  const struct opaque_serdata* od = as_opaque(d);
  const int n = snprintf(buf, size, "%u bytes", (unsigned)od->length);
  return n < 0 ? 0 : (size_t)n;
}

static void serdata_get_keyhash(const struct ddsi_serdata* d, struct ddsi_keyhash* buf, bool force_md5) {
  (void)d;
  (void)force_md5;
  memset(buf, 0, sizeof *buf);
}

static const struct ddsi_serdata_ops opaque_serdata_ops = {
    .eqkey = serdata_eqkey,
    .get_size = serdata_size,
    .from_ser = serdata_from_ser,
    .from_ser_iov = serdata_from_ser_iov,
    .from_keyhash = serdata_from_keyhash,
    .from_sample = serdata_from_sample,
    .to_ser = serdata_to_ser,
    .to_ser_ref = serdata_to_ser_ref,
    .to_ser_unref = serdata_to_ser_unref,
    .to_sample = serdata_to_sample,
    .to_untyped = serdata_to_untyped,
    .untyped_to_sample = serdata_untyped_to_sample,
    .free = serdata_free,
    .print = serdata_print,
    .get_keyhash = serdata_get_keyhash,
};

/* ---- sertype operations ---- */

static void sertype_free(struct ddsi_sertype* type) {
  ddsi_sertype_fini(type);
  free(type);
}

static void sertype_zero_samples(const struct ddsi_sertype* type, void* samples, size_t count) {
  (void)type;
  memset(samples, 0, count * sizeof(struct opaque_sample));
}

static void sertype_realloc_samples(void** ptrs, const struct ddsi_sertype* type, void* old, size_t oldcount,
                                    size_t count) {
  (void)type;
  struct opaque_sample* samples = realloc(old, count * sizeof *samples);
  if (samples != NULL && count > oldcount)
    memset(samples + oldcount, 0, (count - oldcount) * sizeof *samples);
  for (size_t i = 0; i < count; ++i) ptrs[i] = samples != NULL ? &samples[i] : NULL;
}

static void sertype_free_samples(const struct ddsi_sertype* type, void** ptrs, size_t count,
                                 dds_free_op_t op) {
  (void)type;
  if (count == 0) return;
  for (size_t i = 0; i < count; ++i) {
    struct opaque_sample* s = ptrs[i];
    free(s->bytes);
    s->bytes = NULL;
    s->length = 0;
  }
  if (op & DDS_FREE_ALL_BIT) free(ptrs[0]); /* samples of one array, allocated by realloc_samples */
}

static bool sertype_equal(const struct ddsi_sertype* a, const struct ddsi_sertype* b) {
  (void)a;
  (void)b;
  return true; /* nothing beyond the name and the operations, which Cyclone compares */
}

static uint32_t sertype_hash(const struct ddsi_sertype* type) {
  (void)type;
  return 0;
}

static size_t sertype_serialized_size(const struct ddsi_sertype* type, const void* sample) {
  (void)type;
  return align4(HEADER_SIZE + ((const struct opaque_sample*)sample)->length);
}

static bool sertype_serialize_into(const struct ddsi_sertype* type, const void* sample, void* dst,
                                   size_t dst_size) {
  const struct opaque_sample* s = sample;
  const size_t size = sertype_serialized_size(type, sample);
  if (dst_size < size) return false;
  memset(dst, 0, size);
  memcpy(dst, opaque_header, HEADER_SIZE);
  ((unsigned char*)dst)[3] = (unsigned char)(size - HEADER_SIZE - s->length);
  if (s->length > 0) memcpy((unsigned char*)dst + HEADER_SIZE, s->bytes, s->length);
  return true;
}

static const struct ddsi_sertype_ops opaque_sertype_ops = {
    .version = ddsi_sertype_v0,
    .free = sertype_free,
    .zero_samples = sertype_zero_samples,
    .realloc_samples = sertype_realloc_samples,
    .free_samples = sertype_free_samples,
    .equal = sertype_equal,
    .hash = sertype_hash,
    .get_serialized_size = sertype_serialized_size,
    .serialize_into = sertype_serialize_into,
};

dds_entity_t opaque_topic_create(dds_entity_t participant, const char* topic_name, const char* type_name) {
  struct ddsi_sertype* type = calloc(1, sizeof *type);
  if (type == NULL) return DDS_RETCODE_OUT_OF_RESOURCES;
  ddsi_sertype_init_flags(type, type_name, &opaque_sertype_ops, &opaque_serdata_ops,
                          DDSI_SERTYPE_FLAG_TOPICKIND_NO_KEY);
  /* On success Cyclone owns the type (and may use an equal one it already knew). */
  const dds_entity_t topic = dds_create_topic_sertype(participant, topic_name, &type, NULL, NULL, NULL);
  if (topic < 0) sertype_free(type);
  return topic;
}

const unsigned char* opaque_serdata_bytes(const struct ddsi_serdata* serdata, uint32_t* length) {
  const struct opaque_serdata* d = as_opaque(serdata);
  *length = d->length;
  return d->data + HEADER_SIZE;
}

void opaque_serdata_release(struct ddsi_serdata* serdata) { ddsi_serdata_unref(serdata); }

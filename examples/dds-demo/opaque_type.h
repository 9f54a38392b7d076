#ifndef KELVANE_DDS_DEMO_OPAQUE_TYPE_H
#define KELVANE_DDS_DEMO_OPAQUE_TYPE_H

/* A keyless Cyclone DDS type whose samples are plain byte strings.
 *
 * kelvane-ws-bridged moves opaque bytes: the serialized payload of its samples is the
 * 4-byte encapsulation header 00 07 00 00 followed by whatever the WebSocket client sent
 * (for example the JSON text {"t":21.5}), then zero padding to a multiple of 4 whose
 * length the header's last byte announces. No IDL type's CDR accepts that, so this type
 * hands the bytes between header and padding to the application unchanged, and frames
 * the bytes it is given the same way. */

#include <stdint.h>

#include "dds/dds.h"

/* One sample as the application sees it. */
struct opaque_sample {
  uint32_t length;
  unsigned char* bytes;
};

/* A topic of the opaque type named type_name; a negative return code on failure.
 * Readers and writers of it take and write `struct opaque_sample` with dds_write and
 * dds_take, or serialized samples with dds_takecdr (below). */
dds_entity_t opaque_topic_create(dds_entity_t participant, const char* topic_name, const char* type_name);

/* The bytes of a sample taken with dds_takecdr from a reader of an opaque topic. */
const unsigned char* opaque_serdata_bytes(const struct ddsi_serdata* serdata, uint32_t* length);

/* Releases a sample taken with dds_takecdr. */
void opaque_serdata_release(struct ddsi_serdata* serdata);

#endif

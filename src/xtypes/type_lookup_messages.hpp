#pragma once

// The messages of the type-lookup service: requests for type objects (getTypes) or for
// the types a type depends on (getTypeDependencies), and their replies, in the standard
// RPC form: a request header naming the request, the call told apart by the hash of its
// operation name, each serialized payload starting with its encapsulation header.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cdr/buffer.hpp"
#include "cdr/errors.hpp"
#include "xtypes/type_identifier.hpp"
#include "xtypes/type_object.hpp"

namespace kelvane::xtypes {

// Discriminators of the calls (hashes of the operation names).
inline constexpr std::int32_t TYPE_LOOKUP_GET_TYPES_HASH_ID = 0x018252d3;
inline constexpr std::int32_t TYPE_LOOKUP_GET_DEPENDENCIES_HASH_ID = 0x05aafb31;
// Member ids of the calls' mutable structures (hashes of the member names).
inline constexpr std::uint32_t TYPE_LOOKUP_TYPE_IDS_ID = 0x0c536065;
inline constexpr std::uint32_t TYPE_LOOKUP_TYPES_ID = 0x02804ad1;
inline constexpr std::uint32_t TYPE_LOOKUP_COMPLETE_TO_MINIMAL_ID = 0x0b8e6577;
inline constexpr std::uint32_t TYPE_LOOKUP_DEPENDENT_TYPEIDS_ID = 0x0ba4dfc9;
inline constexpr std::uint32_t TYPE_LOOKUP_CONTINUATION_POINT_ID = 0x0508e3d2;

// Longest continuation point.
inline constexpr std::size_t MAX_CONTINUATION_POINT = 32;

// Encapsulation identifiers of the payloads: XCDR2, big- and little-endian.
inline constexpr std::uint16_t ENCAPSULATION_CDR2_BE = 0x0006;
inline constexpr std::uint16_t ENCAPSULATION_CDR2_LE = 0x0007;

// Names one sample: the GUID of its writer (16 bytes as carried) and its sequence number.
struct SampleIdentity {
  std::array<std::uint8_t, 16> writer_guid{};
  std::int64_t sequence_number = 0;
  friend bool operator==(const SampleIdentity&, const SampleIdentity&) = default;
};

struct GetTypesRequest {
  std::vector<TypeIdentifier> type_ids;
  friend bool operator==(const GetTypesRequest&, const GetTypesRequest&) = default;
};

struct GetTypeDependenciesRequest {
  std::vector<TypeIdentifier> type_ids;
  std::vector<std::uint8_t> continuation_point;  // at most MAX_CONTINUATION_POINT bytes
  friend bool operator==(const GetTypeDependenciesRequest&, const GetTypeDependenciesRequest&) = default;
};

struct TypeLookupRequest {
  SampleIdentity request_id;
  std::string instance_name;
  std::variant<GetTypesRequest, GetTypeDependenciesRequest> call;
  friend bool operator==(const TypeLookupRequest&, const TypeLookupRequest&) = default;
};

struct TypeIdentifierTypeObjectPair {
  TypeIdentifier type_identifier;
  TypeObject type_object;
  friend bool operator==(const TypeIdentifierTypeObjectPair&, const TypeIdentifierTypeObjectPair&) = default;
};

struct TypeIdentifierPair {
  TypeIdentifier type_identifier1;
  TypeIdentifier type_identifier2;
  friend bool operator==(const TypeIdentifierPair&, const TypeIdentifierPair&) = default;
};

// A reply with a return code other than 0 (OK) carries no lists.
struct GetTypesReply {
  std::int32_t return_code = 0;
  std::vector<TypeIdentifierTypeObjectPair> types;
  std::vector<TypeIdentifierPair> complete_to_minimal;
  friend bool operator==(const GetTypesReply&, const GetTypesReply&) = default;
};

struct GetTypeDependenciesReply {
  std::int32_t return_code = 0;
  std::vector<TypeIdentifierWithSize> dependent_typeids;
  std::vector<std::uint8_t> continuation_point;
  friend bool operator==(const GetTypeDependenciesReply&, const GetTypeDependenciesReply&) = default;
};

struct TypeLookupReply {
  SampleIdentity related_request_id;
  std::uint32_t remote_exception = 0;
  std::variant<GetTypesReply, GetTypeDependenciesReply> result;
  friend bool operator==(const TypeLookupReply&, const TypeLookupReply&) = default;
};

// A serialized payload: the XCDR2 little-endian encapsulation header, the message,
// padding to a multiple of 4 (the header's options say how much).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, cdr::EncodeError> encode_request(
    const TypeLookupRequest& request);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, cdr::EncodeError> encode_reply(
    const TypeLookupReply& reply);

// Accept either byte order of XCDR2; other encapsulations fail with InvalidValue carrying
// the identifier's low byte.
[[nodiscard]] std::expected<TypeLookupRequest, cdr::DecodeError> decode_request(
    std::span<const std::uint8_t> payload);
[[nodiscard]] std::expected<TypeLookupReply, cdr::DecodeError> decode_reply(
    std::span<const std::uint8_t> payload);

// A continuation point alone: u32 length (at most 32, else InvalidValue 0), the bytes.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, cdr::DecodeError> decode_continuation_point(
    cdr::BufferReader& reader);

}  // namespace kelvane::xtypes

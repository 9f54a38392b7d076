/*
 * Gives the discovery code short names for the builtin SPDP, SEDP and participant-message entity
 * ids, and single-bit flags for the builtin endpoint set a participant announces. The flags are
 * combined with | and tested with &. For example, a participant with both a publications announcer
 * and a publications detector sets (1U << 2) | (1U << 3) = 12.
 */
#pragma once

#include <cstdint>

#include "rtps/wire_types.hpp"

namespace kelvane::discovery {

// The builtin discovery endpoints, under the short names the discovery code uses.
inline constexpr rtps::EntityId ENTITYID_SPDP_WRITER = rtps::ENTITYID_SPDP_BUILTIN_PARTICIPANT_ANNOUNCER;
// Each builtin endpoint comes as a writer and reader pair, aliased one to one from the rtps names.
inline constexpr rtps::EntityId ENTITYID_SPDP_READER = rtps::ENTITYID_SPDP_BUILTIN_PARTICIPANT_DETECTOR;
inline constexpr rtps::EntityId ENTITYID_SEDP_PUBLICATIONS_WRITER =
    rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_ANNOUNCER;
inline constexpr rtps::EntityId ENTITYID_SEDP_PUBLICATIONS_READER =
    rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_DETECTOR;
inline constexpr rtps::EntityId ENTITYID_SEDP_SUBSCRIPTIONS_WRITER =
    rtps::ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_ANNOUNCER;
inline constexpr rtps::EntityId ENTITYID_SEDP_SUBSCRIPTIONS_READER =
    rtps::ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_DETECTOR;
inline constexpr rtps::EntityId ENTITYID_P2P_PARTICIPANT_MESSAGE_WRITER =
    rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_WRITER;
inline constexpr rtps::EntityId ENTITYID_P2P_PARTICIPANT_MESSAGE_READER =
    rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_READER;

// Bits of the builtin endpoint set (PID_BUILTIN_ENDPOINT_SET).
inline constexpr std::uint32_t BUILTIN_ENDPOINT_PARTICIPANT_ANNOUNCER = 1U << 0;
inline constexpr std::uint32_t BUILTIN_ENDPOINT_PARTICIPANT_DETECTOR = 1U << 1;
inline constexpr std::uint32_t BUILTIN_ENDPOINT_PUBLICATIONS_ANNOUNCER = 1U << 2;
inline constexpr std::uint32_t BUILTIN_ENDPOINT_PUBLICATIONS_DETECTOR = 1U << 3;
inline constexpr std::uint32_t BUILTIN_ENDPOINT_SUBSCRIPTIONS_ANNOUNCER = 1U << 4;
inline constexpr std::uint32_t BUILTIN_ENDPOINT_SUBSCRIPTIONS_DETECTOR = 1U << 5;
// The bit positions jump from 5 to 10; the positions in between have no name in this file.
inline constexpr std::uint32_t BUILTIN_ENDPOINT_PARTICIPANT_MESSAGE_WRITER = 1U << 10;
inline constexpr std::uint32_t BUILTIN_ENDPOINT_PARTICIPANT_MESSAGE_READER = 1U << 11;
inline constexpr std::uint32_t BUILTIN_ENDPOINT_TYPE_LOOKUP_REQUEST_WRITER = 1U << 12;
inline constexpr std::uint32_t BUILTIN_ENDPOINT_TYPE_LOOKUP_REQUEST_READER = 1U << 13;
inline constexpr std::uint32_t BUILTIN_ENDPOINT_TYPE_LOOKUP_REPLY_WRITER = 1U << 14;
inline constexpr std::uint32_t BUILTIN_ENDPOINT_TYPE_LOOKUP_REPLY_READER = 1U << 15;

}  // namespace kelvane::discovery

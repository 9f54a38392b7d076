/*
 * Decides whether data of a writer's type identifier can be read as a reader's type under
 * type-consistency options. The verdict carries a fixed reason text, or the identifiers that must
 * be looked up first. A Checker is built per call and carries the options, a nesting depth, the
 * pairs being compared and the verdicts already reached. Its check follows aliases, compares
 * primitives directly, treats strings, sequences, arrays and maps as collections and recurses into
 * their elements, and sends hash-named types to the struct, union, enum or bitmask rules.
 * TypeMatcher turns a QoS policy into options and runs the same check against a registry.
 */
#include "xtypes/assignability.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>

namespace kelvane::xtypes {

namespace {

using Verdict = Assignability::Verdict;

// The reasons are string_view constants with static storage, so an Assignability can hold them by
// view without owning a string.
constexpr std::string_view kCoercionNotAllowed = "types differ (no coercion allowed)";
constexpr std::string_view kKindsDiffer = "kinds do not match";
constexpr std::string_view kPrimitivesDiffer = "primitive kinds differ";
constexpr std::string_view kString8Bound = "writer string8 bound exceeds reader bound";
constexpr std::string_view kString16Bound = "writer string16 bound exceeds reader bound";
constexpr std::string_view kSequenceBound = "writer sequence bound exceeds reader bound";
constexpr std::string_view kArrayBounds = "array bounds differ";
constexpr std::string_view kMapBound = "writer map bound exceeds reader bound";
constexpr std::string_view kTooDeep = "type nesting too deep";
constexpr std::string_view kAliasCycle = "alias chain does not end";
constexpr std::string_view kTypeKindsDiffer = "type kinds do not match";
constexpr std::string_view kExtensibility = "extensibility mismatch";
constexpr std::string_view kKeysDiffer = "key members differ";
constexpr std::string_view kFinalCount = "final struct member count mismatch";
constexpr std::string_view kMemberIdDiffers = "member id differs";
constexpr std::string_view kFinalName = "final struct member name-hash differs";
constexpr std::string_view kAppendableName = "appendable: member name-hash differs";
constexpr std::string_view kMutableName = "mutable: member name-hash differs despite id match";
constexpr std::string_view kMutableId = "mutable: member id differs despite name match";
constexpr std::string_view kNoCommonMember = "no member in common";
constexpr std::string_view kBaseNotStruct = "base type is not a structure";
constexpr std::string_view kEnumBitBound = "enum bit_bound mismatch";
constexpr std::string_view kEnumLiterals = "enum writer literal unknown in reader";
constexpr std::string_view kBitmaskFlags = "bitmask flags differ";
constexpr std::string_view kUnionMembers = "union members differ";
constexpr std::string_view kUnionName = "union member name-hash differs";

// The default Assignability is Assignable with no reason and nothing missing.
Assignability yes() { return {}; }
Assignability no(std::string_view reason) { return {Verdict::NotAssignable, reason, {}}; }
// Exactly one identifier is listed; the caller fetches it and runs the check again.
Assignability unresolved(TypeIdentifier missing) { return {Verdict::Unresolved, {}, {std::move(missing)}}; }

enum class Extensibility { Final, Appendable, Mutable };

// FINAL wins over MUTABLE when both bits are set, and a type with neither bit is Appendable.
Extensibility extensibility_of(std::uint16_t flags) {
  if ((flags & IS_FINAL) != 0) return Extensibility::Final;
  if ((flags & IS_MUTABLE) != 0) return Extensibility::Mutable;
  return Extensibility::Appendable;
}

// A collection or string seen the same way whether it is a plain identifier or a
// (minimal) collection type object.
struct Collection {
  // Array leaves bound at 0 and keeps its sizes in dimensions; strings have no element, and only
  // Map has a key.
  enum class Kind { String8, String16, Sequence, Array, Map } kind;
  std::uint32_t bound = 0;  // 0: unbounded
  std::vector<std::uint32_t> dimensions;
  // element and key point into the identifier or type object given to collection_of, so a
  // Collection is valid only while that object lives.
  const TypeIdentifier* element = nullptr;
  const TypeIdentifier* key = nullptr;
};

// Small and Large variants fold into the same Kind, so a small and a large sequence compare by
// bound and element alone; every other alternative gives nullopt.
std::optional<Collection> collection_of(const TypeIdentifier& id) {
  using Kind = Collection::Kind;
  return std::visit(
      [](const auto& v) -> std::optional<Collection> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, String8Small> || std::is_same_v<T, String8Large>) {
          return Collection{Kind::String8, v.bound, {}, nullptr, nullptr};
        } else if constexpr (std::is_same_v<T, String16Small> || std::is_same_v<T, String16Large>) {
          return Collection{Kind::String16, v.bound, {}, nullptr, nullptr};
        } else if constexpr (std::is_same_v<T, PlainSequenceSmall> || std::is_same_v<T, PlainSequenceLarge>) {
          return Collection{Kind::Sequence, v.bound, {}, &v.element.get(), nullptr};
        } else if constexpr (std::is_same_v<T, PlainArraySmall> || std::is_same_v<T, PlainArrayLarge>) {
          return Collection{
              Kind::Array, 0, {v.dimensions.begin(), v.dimensions.end()}, &v.element.get(), nullptr};
        } else if constexpr (std::is_same_v<T, PlainMapSmall> || std::is_same_v<T, PlainMapLarge>) {
          return Collection{Kind::Map, v.bound, {}, &v.element.get(), &v.key.get()};
        } else {
          return std::nullopt;
        }
      },
      id.value);
}

// This overload recognises only sequence, array and map objects; any other object gives nullopt.
std::optional<Collection> collection_of(const MinimalTypeObject& object) {
  using Kind = Collection::Kind;
  if (const auto* s = std::get_if<MinimalSequenceType>(&object.value))
    return Collection{Kind::Sequence, s->bound, {}, &s->element.type, nullptr};
  if (const auto* a = std::get_if<MinimalArrayType>(&object.value))
    return Collection{Kind::Array, 0, a->bound_seq, &a->element.type, nullptr};
  if (const auto* m = std::get_if<MinimalMapType>(&object.value))
    return Collection{Kind::Map, m->bound, {}, &m->element.type, &m->key.type};
  return std::nullopt;
}

// A bound of 0 is unbounded: it takes any writer and passes any reader.
bool exceeds(std::uint32_t writer, std::uint32_t reader) {
  // Examples: writer 10 against reader 5 exceeds; writer 5 against reader 10 does not; reader 0
  // accepts anything; writer 0 against reader 5 exceeds, since an unbounded writer may send more
  // than 5.
  return reader != 0 && (writer == 0 || writer > reader);
}

// Holds the state of a single is_assignable call, so decided_ never carries verdicts over to
// another call with other options or types.
class Checker {
 public:
  Checker(const MinimalTypes& types, const AssignabilityOptions& options)
      : types_(types), options_(options) {}

  // Equal identifiers pass even when coercion is disallowed; anything else is refused in that
  // case. depth_ counts nested calls, so at 64 levels of elements or members the answer is
  // kTooDeep instead of deeper recursion.
  Assignability check(const TypeIdentifier& writer, const TypeIdentifier& reader) {
    if (writer == reader) return yes();
    if (!options_.allow_coercion) return no(kCoercionNotAllowed);
    if (depth_ >= MAX_ASSIGNABILITY_DEPTH) return no(kTooDeep);
    ++depth_;
    Assignability result = check_resolved(writer, reader);
    --depth_;
    return result;
  }

 private:
  // The type an identifier stands for once aliases are followed; a failure is the result.
  std::variant<TypeIdentifier, Assignability> resolve(const TypeIdentifier& id) {
    // max_alias_steps bounds how many alias links are followed, so a cycle ends as an error
    // instead of a loop.
    auto resolved = resolve_alias_chain(id, types_, options_.max_alias_steps);
    if (resolved) return std::move(*resolved);
    // A missing hash means a link of the chain is absent from the types, and the result asks for
    // it; any other failure is reported as a cycle.
    if (resolved.error().kind == AliasResolutionError::Kind::MissingHash)
      return unresolved(resolved.error().at);
    return no(kAliasCycle);
  }

  // The minimal type object a resolved hash identifier names; complete identifiers
  // take no part in assignability.
  std::variant<const MinimalTypeObject*, Assignability> minimal_object(const TypeIdentifier& id) {
    // Only minimal-equivalence hashes are looked up; any other hash identifier is refused as a
    // kind mismatch.
    const auto* m = std::get_if<EquivalenceMinimal>(&id.value);
    if (m == nullptr) return no(kKindsDiffer);
    const MinimalTypeObject* object = types_(m->hash);
    // The whole identifier goes into missing, so the caller can request it as it stands.
    if (object == nullptr) return unresolved(id);
    return object;
  }

  // Aliases are resolved on both sides first, so an alias and the type it names compare equal just
  // below.
  Assignability check_resolved(const TypeIdentifier& writer_id, const TypeIdentifier& reader_id) {
    auto writer = resolve(writer_id);
    if (auto* failed = std::get_if<Assignability>(&writer)) return std::move(*failed);
    auto reader = resolve(reader_id);
    if (auto* failed = std::get_if<Assignability>(&reader)) return std::move(*failed);
    const auto& w = std::get<TypeIdentifier>(writer);
    const auto& r = std::get<TypeIdentifier>(reader);
    if (w == r) return yes();

    // A primitive matches only the same primitive kind. int32 against int32 passes, while int32
    // against a string or a struct is kKindsDiffer; no primitive is widened to another.
    const auto* wp = std::get_if<Primitive>(&w.value);
    const auto* rp = std::get_if<Primitive>(&r.value);
    if (wp != nullptr || rp != nullptr) {
      if (wp == nullptr || rp == nullptr) return no(kKindsDiffer);
      return wp->kind == rp->kind ? yes() : no(kPrimitivesDiffer);
    }

    // Hash-named types are looked up first, so a collection described by a type object and one
    // written as a plain identifier meet as the same Collection.
    const MinimalTypeObject* w_object = nullptr;
    const MinimalTypeObject* r_object = nullptr;
    if (hashed_id_of(w)) {
      auto found = minimal_object(w);
      if (auto* failed = std::get_if<Assignability>(&found)) return std::move(*failed);
      w_object = std::get<const MinimalTypeObject*>(found);
    }
    if (hashed_id_of(r)) {
      auto found = minimal_object(r);
      if (auto* failed = std::get_if<Assignability>(&found)) return std::move(*failed);
      r_object = std::get<const MinimalTypeObject*>(found);
    }

    const auto w_collection = w_object != nullptr ? collection_of(*w_object) : collection_of(w);
    const auto r_collection = r_object != nullptr ? collection_of(*r_object) : collection_of(r);
    // If either side is a collection, both must be. Collections skip the pair bookkeeping below,
    // and their elements are checked through check and its depth limit.
    if (w_collection || r_collection) {
      if (!w_collection || !r_collection) return no(kKindsDiffer);
      return check_collections(*w_collection, *r_collection);
    }
    // Neither side is a primitive or a collection here, and without a type object on both sides
    // the kinds are taken to differ.
    if (w_object == nullptr || r_object == nullptr) return no(kKindsDiffer);

    // A pair met again while it is being compared (mutually recursive types) is taken
    // as assignable: whatever differs is found where the pair was first met. A pair
    // compared before is not compared again, so types that share their parts cost what
    // their distinct pairs cost, not what every path through them would.
    const auto pair = std::make_pair(*hashed_id_of(w), *hashed_id_of(r));
    if (const auto known = decided_.find(pair); known != decided_.end()) return known->second;
    if (!in_progress_.insert(pair).second) return yes();
    Assignability result = check_objects(*w_object, *r_object);
    // The pair leaves in_progress_ before its verdict is stored, so a later meeting finds it in
    // decided_.
    in_progress_.erase(pair);
    decided_.emplace(pair, result);
    return result;
  }

  // Kinds must match exactly: a sequence never reads an array, nor a string8 a string16. String
  // bounds are skipped under ignore_string_bounds, while sequence and map bounds both follow
  // ignore_sequence_bounds.
  Assignability check_collections(const Collection& w, const Collection& r) {
    using Kind = Collection::Kind;
    if (w.kind != r.kind) return no(kKindsDiffer);
    switch (w.kind) {
      case Kind::String8:
        return !options_.ignore_string_bounds && exceeds(w.bound, r.bound) ? no(kString8Bound) : yes();
      case Kind::String16:
        return !options_.ignore_string_bounds && exceeds(w.bound, r.bound) ? no(kString16Bound) : yes();
      case Kind::Sequence:
        if (!options_.ignore_sequence_bounds && exceeds(w.bound, r.bound)) return no(kSequenceBound);
        return check(*w.element, *r.element);
      case Kind::Array:
        // Dimensions must agree in count and in every size, whatever the bound options: 3x4
        // against 4x3 or against 12 fails.
        if (w.dimensions != r.dimensions) return no(kArrayBounds);
        return check(*w.element, *r.element);
      case Kind::Map:
        if (!options_.ignore_sequence_bounds && exceeds(w.bound, r.bound)) return no(kMapBound);
        // The key type is checked before the element type, so a map that differs in both reports
        // the key's reason.
        if (auto keys = check(*w.key, *r.key); !keys.assignable()) return keys;
        return check(*w.element, *r.element);
    }
    return no(kKindsDiffer);
  }

  // Once kind() matches, the reader's value is taken with std::get as the writer's alternative.
  Assignability check_objects(const MinimalTypeObject& w, const MinimalTypeObject& r) {
    if (w.kind() != r.kind()) return no(kTypeKindsDiffer);
    if (const auto* ws = std::get_if<MinimalStructType>(&w.value))
      return check_structs(*ws, std::get<MinimalStructType>(r.value));
    if (const auto* wu = std::get_if<MinimalUnionType>(&w.value))
      return check_unions(*wu, std::get<MinimalUnionType>(r.value));
    if (const auto* we = std::get_if<MinimalEnumeratedType>(&w.value))
      return check_enums(*we, std::get<MinimalEnumeratedType>(r.value));
    if (const auto* wb = std::get_if<MinimalBitmaskType>(&w.value))
      return check_bitmasks(*wb, std::get<MinimalBitmaskType>(r.value));
    // Bit sets and annotations are assignable only to themselves (equal identifiers).
    return no(kTypeKindsDiffer);
  }

  // The members of a structure with those of its base types first.
  std::variant<std::vector<const MinimalStructMember*>, Assignability> flattened(
      const MinimalStructType& type) {
    // chain starts at the type and follows base_type links until TK_NONE, resolving each base
    // through aliases. More than 64 links gives kTooDeep, so a cycle of bases ends.
    std::vector<const MinimalStructType*> chain{&type};
    while (chain.back()->base_type.discriminator() != TK_NONE) {
      if (chain.size() > MAX_ASSIGNABILITY_DEPTH) return no(kTooDeep);
      auto base = resolve(chain.back()->base_type);
      if (auto* failed = std::get_if<Assignability>(&base)) return std::move(*failed);
      auto object = minimal_object(std::get<TypeIdentifier>(base));
      if (auto* failed = std::get_if<Assignability>(&object)) return std::move(*failed);
      const auto* base_struct =
          std::get_if<MinimalStructType>(&std::get<const MinimalTypeObject*>(object)->value);
      if (base_struct == nullptr) return no(kBaseNotStruct);
      chain.push_back(base_struct);
    }
    std::vector<const MinimalStructMember*> members;
    // The walk runs from the last base back to the type itself, so for C deriving B deriving A the
    // members come as A's, then B's, then C's.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      for (const auto& m : (*it)->member_seq) members.push_back(&m);
    }
    return members;
  }

  // With ignore_member_names set, no two names differ.
  bool names_differ(const NameHash& a, const NameHash& b) const {
    return !options_.ignore_member_names && a != b;
  }

  Assignability check_structs(const MinimalStructType& w, const MinimalStructType& r) {
    // Extensibility is read from the flags, and writer and reader must agree on it before any
    // member is compared.
    const Extensibility extensibility = extensibility_of(w.struct_flags);
    if (extensibility != extensibility_of(r.struct_flags)) return no(kExtensibility);
    auto w_flat = flattened(w);
    if (auto* failed = std::get_if<Assignability>(&w_flat)) return std::move(*failed);
    auto r_flat = flattened(r);
    if (auto* failed = std::get_if<Assignability>(&r_flat)) return std::move(*failed);
    const auto& wm = std::get<std::vector<const MinimalStructMember*>>(w_flat);
    const auto& rm = std::get<std::vector<const MinimalStructMember*>>(r_flat);

    // Keys are compared as sets of member ids over the flattened lists, so a key declared in a
    // base counts and the order of keys does not matter.
    const auto keys = [](const std::vector<const MinimalStructMember*>& members) {
      std::set<std::uint32_t> ids;
      for (const auto* m : members) {
        if ((m->common.member_flags & IS_KEY) != 0) ids.insert(m->common.member_id);
      }
      return ids;
    };
    if (keys(wm) != keys(rm)) return no(kKeysDiffer);

    if (extensibility == Extensibility::Mutable) return check_mutable_members(wm, rm);
    // Final needs equal counts. Appendable compares only the first min(n, m) members, so a writer
    // with 3 members and a reader with 5 pass when the first 3 agree.
    if (extensibility == Extensibility::Final && wm.size() != rm.size()) return no(kFinalCount);
    // Appendable: the shorter list must be a prefix of the longer one.
    const std::string_view name_reason = extensibility == Extensibility::Final ? kFinalName : kAppendableName;
    // Each position must match in id, then name, then type, and the first mismatch is the result.
    for (std::size_t i = 0; i < std::min(wm.size(), rm.size()); ++i) {
      if (wm[i]->common.member_id != rm[i]->common.member_id) return no(kMemberIdDiffers);
      if (names_differ(wm[i]->detail.name_hash, rm[i]->detail.name_hash)) return no(name_reason);
      if (auto member = check(wm[i]->common.member_type_id, rm[i]->common.member_type_id);
          !member.assignable())
        return member;
    }
    return yes();
  }

  // Members are matched by id: a reader member with no writer counterpart takes its default, and a
  // writer member the reader lacks is ignored. Unless names are ignored, a reader member named
  // like writer member 2 but carrying id 5 is kMutableId.
  Assignability check_mutable_members(const std::vector<const MinimalStructMember*>& wm,
                                      const std::vector<const MinimalStructMember*>& rm) {
    std::map<std::uint32_t, const MinimalStructMember*> writer_by_id;
    // emplace keeps the first entry when ids or names repeat.
    std::map<NameHash, std::uint32_t> writer_id_by_name;
    for (const auto* m : wm) {
      writer_by_id.emplace(m->common.member_id, m);
      writer_id_by_name.emplace(m->detail.name_hash, m->common.member_id);
    }
    bool common = false;
    for (const auto* reader_member : rm) {
      if (!options_.ignore_member_names) {
        const auto same_name = writer_id_by_name.find(reader_member->detail.name_hash);
        if (same_name != writer_id_by_name.end() && same_name->second != reader_member->common.member_id)
          return no(kMutableId);
      }
      const auto found = writer_by_id.find(reader_member->common.member_id);
      if (found == writer_by_id.end()) continue;  // the reader takes its default
      common = true;
      if (names_differ(found->second->detail.name_hash, reader_member->detail.name_hash))
        return no(kMutableName);
      if (auto member = check(found->second->common.member_type_id, reader_member->common.member_type_id);
          !member.assignable())
        return member;
    }
    // At least one shared id is needed unless either side has no members at all, so two disjoint
    // non-empty lists give kNoCommonMember.
    return common || wm.empty() || rm.empty() ? yes() : no(kNoCommonMember);
  }

  // The discriminator types are checked first, and Final unions also need equal member counts.
  Assignability check_unions(const MinimalUnionType& w, const MinimalUnionType& r) {
    const Extensibility extensibility = extensibility_of(w.union_flags);
    if (extensibility != extensibility_of(r.union_flags)) return no(kExtensibility);
    if (auto disc = check(w.discriminator.type_id, r.discriminator.type_id); !disc.assignable()) return disc;
    if (extensibility == Extensibility::Final && w.member_seq.size() != r.member_seq.size())
      return no(kUnionMembers);
    // Each writer member pairs with the first reader member sharing any of its labels, so writer
    // labels {1,2} meet a reader member labelled {2,3}. Final demands identical label lists and a
    // partner for every member; otherwise an unmatched writer member is skipped.
    for (const auto& wm : w.member_seq) {
      const auto shares_label = [&](const MinimalUnionMember& rm) {
        return std::ranges::any_of(wm.common.label_seq, [&](std::int32_t label) {
          return std::ranges::find(rm.common.label_seq, label) != rm.common.label_seq.end();
        });
      };
      const auto found = std::ranges::find_if(r.member_seq, shares_label);
      if (found == r.member_seq.end()) {
        if (extensibility == Extensibility::Final) return no(kUnionMembers);
        continue;  // the reader sees its default
      }
      if (extensibility == Extensibility::Final && found->common.label_seq != wm.common.label_seq)
        return no(kUnionMembers);
      if (names_differ(wm.detail.name_hash, found->detail.name_hash)) return no(kUnionName);
      if (auto member = check(wm.common.type_id, found->common.type_id); !member.assignable()) return member;
    }
    return yes();
  }

  // bit_bound must match exactly, and both sides must be final or both not, with Appendable and
  // Mutable counting alike here.
  Assignability check_enums(const MinimalEnumeratedType& w, const MinimalEnumeratedType& r) {
    if (w.bit_bound != r.bit_bound) return no(kEnumBitBound);
    // Enumerations are final unless their flags say otherwise.
    const auto is_final = [](std::uint16_t flags) { return (flags & (IS_APPENDABLE | IS_MUTABLE)) == 0; };
    if (is_final(w.enum_flags) != is_final(r.enum_flags)) return no(kExtensibility);
    // A literal is its value paired with its name hash, or with a default NameHash on both sides
    // when names are ignored, so that only values decide.
    const auto literal = [&](const MinimalEnumeratedLiteral& l) {
      return std::make_pair(l.common.value, options_.ignore_member_names ? NameHash{} : l.detail.name_hash);
    };
    std::set<std::pair<std::int32_t, NameHash>> reader_literals;
    for (const auto& l : r.literal_seq) reader_literals.insert(literal(l));
    // Every writer literal must exist in the reader; a non-final reader may have more, and for
    // final ones the count check below also applies.
    for (const auto& l : w.literal_seq) {
      if (!reader_literals.contains(literal(l))) return no(kEnumLiterals);
    }
    // A final enumeration is assignable only to one with the very same literals.
    if (is_final(w.enum_flags) && w.literal_seq.size() != r.literal_seq.size()) return no(kEnumLiterals);
    return yes();
  }

  // The bit_bound and the set of (position, name hash) flags must be equal on both sides. Unlike
  // enumerations, extensibility flags are not read, and neither side may have extra flags.
  Assignability check_bitmasks(const MinimalBitmaskType& w, const MinimalBitmaskType& r) {
    if (w.bit_bound != r.bit_bound) return no(kEnumBitBound);
    const auto flags = [&](const MinimalBitmaskType& t) {
      std::set<std::pair<std::uint16_t, NameHash>> out;
      for (const auto& f : t.flag_seq)
        out.emplace(f.common.position, options_.ignore_member_names ? NameHash{} : f.detail.name_hash);
      return out;
    };
    return flags(w) == flags(r) ? yes() : no(kBitmaskFlags);
  }

  // These refer to the caller's objects, so the Checker must not outlive the is_assignable call.
  const MinimalTypes& types_;
  const AssignabilityOptions& options_;
  std::size_t depth_ = 0;
  // in_progress_ holds the hash pairs on the current comparison path; decided_ caches each
  // finished pair's verdict for the rest of the call.
  std::set<std::pair<HashedId, HashedId>> in_progress_;
  std::map<std::pair<HashedId, HashedId>, Assignability> decided_;
};

}  // namespace

// Looks types up in the registry's minimal types and gives the same verdicts as the overload
// below.
Assignability is_assignable(const TypeIdentifier& writer, const TypeIdentifier& reader,
                            const TypeRegistry& registry, const AssignabilityOptions& options) {
  return is_assignable(writer, reader, registry.minimal_types(), options);
}

// A fresh Checker per call, so the depth and the cached verdicts start empty.
Assignability is_assignable(const TypeIdentifier& writer, const TypeIdentifier& reader,
                            const MinimalTypes& types, const AssignabilityOptions& options) {
  return Checker(types, options).check(writer, reader);
}

// Copies the coercion kind and the three ignore flags. max_alias_steps keeps its default of 64,
// and the policy's other fields are not read.
AssignabilityOptions TypeMatcher::options_for(const TypeConsistencyEnforcementQosPolicy& policy) {
  AssignabilityOptions options;
  options.allow_coercion = policy.kind == TypeConsistencyEnforcementQosPolicy::Kind::ALLOW_TYPE_COERCION;
  options.ignore_sequence_bounds = policy.ignore_sequence_bounds;
  options.ignore_string_bounds = policy.ignore_string_bounds;
  options.ignore_member_names = policy.ignore_member_names;
  return options;
}

// Takes its options from the policy and its types from the registry.
Assignability TypeMatcher::match_types(const TypeConsistencyEnforcementQosPolicy& policy,
                                       const TypeIdentifier& writer, const TypeIdentifier& reader,
                                       const TypeRegistry& registry) {
  return is_assignable(writer, reader, registry, options_for(policy));
}

}  // namespace kelvane::xtypes

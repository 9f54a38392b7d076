/*
 * Keeps a map from hashed identifier to a type object and its serialized size, and walks the type
 * references inside those objects. add files local objects without limits, while add_as checks the
 * identifier's kind and hash against the object and charges it to the peer bounds.
 * for_each_referenced and HashCollector turn one object into its distinct hashed dependencies,
 * which dependencies_of and transitive_dependencies build on. resolve_alias_chain follows minimal
 * aliases through a lookup function.
 */
#include "xtypes/type_registry.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace kelvane::xtypes {

namespace {

// Calls `f` with every identifier the object refers to as a type, in dependency order.
template <typename F>
void for_each_referenced(const TypeObject& object, F&& f) {
  // type_of is needed because minimal and complete members keep their type at different paths.
  const auto members = [&](const auto& list, auto type_of) {
    for (const auto& m : list) f(type_of(m));
  };
  std::visit(
      [&](const auto& form) {
        std::visit(
            [&](const auto& t) {
              using T = std::decay_t<decltype(t)>;
              if constexpr (std::is_same_v<T, MinimalAliasType> || std::is_same_v<T, CompleteAliasType>) {
                f(t.body.related_type);
              } else if constexpr (std::is_same_v<T, MinimalStructType> ||
                                   std::is_same_v<T, CompleteStructType>) {
                // HashCollector adds nothing for an identifier that is neither hashed nor a plain
                // collection, so a base_type without a hash contributes nothing.
                f(t.base_type);
                members(t.member_seq,
                        [](const auto& m) -> const TypeIdentifier& { return m.common.member_type_id; });
              } else if constexpr (std::is_same_v<T, MinimalUnionType>) {
                f(t.discriminator.type_id);
                members(t.member_seq,
                        [](const auto& m) -> const TypeIdentifier& { return m.common.type_id; });
              } else if constexpr (std::is_same_v<T, CompleteUnionType>) {
                f(t.discriminator.common.type_id);
                members(t.member_seq,
                        [](const auto& m) -> const TypeIdentifier& { return m.common.type_id; });
              } else if constexpr (std::is_same_v<T, MinimalSequenceType> ||
                                   std::is_same_v<T, MinimalArrayType>) {
                f(t.element.type);
              } else if constexpr (std::is_same_v<T, CompleteSequenceType> ||
                                   std::is_same_v<T, CompleteArrayType>) {
                f(t.element.common.type);
              } else if constexpr (std::is_same_v<T, MinimalMapType>) {
                f(t.key.type);
                f(t.element.type);
              } else if constexpr (std::is_same_v<T, CompleteMapType>) {
                f(t.key.common.type);
                f(t.element.common.type);
              }
              // Enumerations, bit masks, bit sets and annotations refer to no other type.
            },
            form.value);
      },
      object.value);
}

// Collects the hashed identifiers in `id`, looking into plain collections.
class HashCollector {
 public:
  explicit HashCollector(std::size_t limit) : limit_(limit) {}

  void add(const TypeIdentifier& id) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // Plain maps are tested before the generic element case because they also have an
          // element; the element is added before the key.
          if constexpr (std::is_same_v<T, PlainMapSmall> || std::is_same_v<T, PlainMapLarge>) {
            add(v.element.get());
            add(v.key.get());
          } else if constexpr (requires { v.element; }) {
            add(v.element.get());
          } else if constexpr (std::is_same_v<T, EquivalenceMinimal> ||
                               std::is_same_v<T, EquivalenceComplete>) {
            // Deduplicating by HashedId keeps a hash at its first position; once limit identifiers
            // are stored, later ones are dropped.
            if (out_.size() < limit_ && seen_.insert(*hashed_id_of(id)).second) out_.push_back(id);
          }
        },
        id.value);
  }

  [[nodiscard]] std::vector<TypeIdentifier> take() { return std::move(out_); }

 private:
  std::size_t limit_;
  std::set<HashedId> seen_;
  std::vector<TypeIdentifier> out_;
};

}  // namespace

std::vector<TypeIdentifier> collect_referenced_hashes(const TypeObject& object, std::size_t limit) {
  HashCollector collector(limit);
  for_each_referenced(object, [&](const TypeIdentifier& id) { collector.add(id); });
  return collector.take();
}

std::expected<TypeIdentifier, RegisterOutcome> TypeRegistry::add(TypeObject object) {
  // Both the serialized form and the hash must succeed; the size is kept for serialized_size.
  auto bytes = object.to_bytes_le();
  auto id = hashed_identifier(object);
  if (!bytes || !id) return std::unexpected(RegisterOutcome::Unencodable);
  // try_emplace leaves an existing entry untouched, so adding the same object again returns the
  // same identifier; local objects never touch learnt_ or learnt_bytes_.
  entries_.try_emplace(*hashed_id_of(*id),
                       Entry{std::move(object), static_cast<std::uint32_t>(bytes->size())});
  return *id;
}

RegisterOutcome TypeRegistry::add_as(const TypeIdentifier& id, TypeObject object) {
  const auto key = hashed_id_of(id);
  // A non-hashed id, or one whose kind differs from the object's, is rejected before any encoding.
  if (!key || key->kind != object.equivalence_kind()) return RegisterOutcome::HashMismatch;
  // A held key answers Known without encoding, so a repeated object from a peer is never counted
  // twice.
  if (entries_.contains(*key)) return RegisterOutcome::Known;
  auto bytes = object.to_bytes_le();
  auto hash = equivalence_hash(object);
  if (!bytes || !hash) return RegisterOutcome::Unencodable;
  if (*hash != key->hash) return RegisterOutcome::HashMismatch;
  // Subtracting instead of adding avoids overflow: learnt_bytes_ never exceeds
  // MAX_REGISTERED_BYTES, so the difference cannot wrap. With 100 bytes left, a 101-byte object is
  // Full.
  if (learnt_ >= MAX_REGISTERED_TYPES || bytes->size() > MAX_REGISTERED_BYTES - learnt_bytes_)
    return RegisterOutcome::Full;
  entries_.emplace(*key, Entry{std::move(object), static_cast<std::uint32_t>(bytes->size())});
  ++learnt_;
  learnt_bytes_ += bytes->size();
  return RegisterOutcome::Added;
}

const MinimalTypeObject* TypeRegistry::get_minimal(const EquivalenceHash& hash) const {
  // Only the EK_MINIMAL key is searched; a complete object with an equal hash value sits under a
  // different key.
  const auto it = entries_.find(HashedId{EK_MINIMAL, hash});
  return it == entries_.end() ? nullptr : it->second.object.minimal();
}

const TypeObject* TypeRegistry::find(const TypeIdentifier& id) const {
  // Identifiers without a hash are never filed, so they find nothing.
  const auto key = hashed_id_of(id);
  if (!key) return nullptr;
  const auto it = entries_.find(*key);
  return it == entries_.end() ? nullptr : &it->second.object;
}

std::optional<std::uint32_t> TypeRegistry::serialized_size(const TypeIdentifier& id) const {
  const auto key = hashed_id_of(id);
  if (!key) return std::nullopt;
  const auto it = entries_.find(*key);
  if (it == entries_.end()) return std::nullopt;
  return it->second.serialized_size;
}

std::vector<TypeIdentifier> TypeRegistry::dependencies_of(const TypeIdentifier& id) const {
  const TypeObject* object = find(id);
  if (object == nullptr) return {};
  return collect_referenced_hashes(*object, MAX_COLLECTED_HASHES);
}

std::vector<TypeIdentifier> TypeRegistry::transitive_dependencies(const TypeIdentifier& id,
                                                                  std::size_t limit) const {
  std::vector<TypeIdentifier> result;
  // visited marks emitted hashes so each appears once and cycles end; the start is not marked, so
  // a cycle back to it lists it once.
  std::set<HashedId> visited;
  std::vector<TypeIdentifier> stack = dependencies_of(id);
  std::reverse(stack.begin(), stack.end());  // the first dependency is taken first
  // limit caps the result only, not the stack or the lookups.
  while (!stack.empty() && result.size() < limit) {
    TypeIdentifier next = std::move(stack.back());
    stack.pop_back();
    // A hash can be pushed twice before its first pop, and the later pop is skipped here.
    if (!visited.insert(*hashed_id_of(next)).second) continue;
    auto more = dependencies_of(next);
    result.push_back(std::move(next));
    // Pushing in reverse pops the first dependency first: if A needs B and C, and B needs D, the
    // result is B, D, C. An unheld type yields nothing and ends its branch.
    for (auto it = more.rbegin(); it != more.rend(); ++it) {
      if (!visited.contains(*hashed_id_of(*it))) stack.push_back(std::move(*it));
    }
  }
  return result;
}

std::expected<TypeIdentifier, AliasResolutionError> resolve_alias_chain(const TypeIdentifier& id,
                                                                        const MinimalTypes& types,
                                                                        std::size_t max_steps) {
  using Kind = AliasResolutionError::Kind;
  TypeIdentifier current = id;
  std::set<EquivalenceHash> visited;
  // Each step follows one alias; a max_steps of 0 fails at once with TooManySteps at id.
  for (std::size_t step = 0; step < max_steps; ++step) {
    const auto* hashed = std::get_if<EquivalenceMinimal>(&current.value);
    // A primitive, a plain collection or a complete identifier ends the chain as it is.
    if (hashed == nullptr) return current;
    // Seeing a hash again means the aliases loop.
    if (!visited.insert(hashed->hash).second)
      return std::unexpected(AliasResolutionError{Kind::Cycle, current});
    const MinimalTypeObject* object = types(hashed->hash);
    if (object == nullptr) return std::unexpected(AliasResolutionError{Kind::MissingHash, current});
    const auto* alias = std::get_if<MinimalAliasType>(&object->value);
    // The first non-alias object ends the chain, and its identifier is returned.
    if (alias == nullptr) return current;
    current = alias->body.related_type;
  }
  // Reached after max_steps hops; with max_steps 1, even an alias of a primitive ends here,
  // because the primitive is returned only at the start of a following step.
  return std::unexpected(AliasResolutionError{Kind::TooManySteps, current});
}

}  // namespace kelvane::xtypes

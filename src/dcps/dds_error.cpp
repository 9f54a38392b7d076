/*
 * Renders a DdsError as its variant name, followed by the variant's field and its JSON-escaped
 * text when that variant has a field.
 */
#include "dcps/dds_error.hpp"

#include <array>
#include <cstddef>

#include "common/json_escape.hpp"

namespace kelvane::dcps {

namespace {

struct VariantForm {
  std::string_view name;
  std::string_view field;  // empty: the variant carries no text
};

// In the order of DdsError::Kind.
constexpr std::array<VariantForm, 15> kForms{{
    {"BadParameter", "what"},
    {"PreconditionNotMet", "reason"},
    {"WireError", "message"},
    {"InconsistentPolicy", "what"},
    {"TransportError", "label"},
    {"OutOfResources", "what"},
    {"Timeout", ""},
    {"Unsupported", "feature"},
    {"NotAllowedBySecurity", "what"},
    {"IllegalOperation", "what"},
    {"ImmutablePolicy", "policy"},
    {"AlreadyDeleted", ""},
    {"NoData", ""},
    {"Other", "reason"},
    {"NotEnabled", ""},
}};

}  // namespace

std::string DdsError::describe() const {
  // kForms is indexed by the Kind's ordinal, so its order must follow the enum, and at() throws
  // std::out_of_range for an ordinal past the table. For example, Kind::Timeout gives just
  // Timeout, and Kind::Other with text x gives Other { reason: "x" }.
  const VariantForm& form = kForms.at(static_cast<std::size_t>(kind));
  std::string out(form.name);
  if (form.field.empty()) return out;
  out += " { ";
  out += form.field;
  out += ": \"";
  append_json_escaped(out, text);
  out += "\" }";
  return out;
}

}  // namespace kelvane::dcps

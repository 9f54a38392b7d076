#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace kelvane::dcps {

// The error of every runtime operation. Texts are fixed except WireError's message.
struct DdsError {
  enum class Kind {
    BadParameter,
    PreconditionNotMet,
    WireError,
    InconsistentPolicy,
    TransportError,
    OutOfResources,
    Timeout,
    Unsupported,
    NotAllowedBySecurity,
    IllegalOperation,
    ImmutablePolicy,
    AlreadyDeleted,
    NoData,
    Other,
    NotEnabled,
  };

  Kind kind = Kind::Other;
  std::string text;  // the variant's field value; empty for variants without a field

  // Structural diagnostic form, e.g. `BadParameter { what: "domain_id too large ..." }`.
  [[nodiscard]] std::string describe() const;

  friend bool operator==(const DdsError&, const DdsError&) = default;
};

}  // namespace kelvane::dcps

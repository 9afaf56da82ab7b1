#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "dispatch/edit_action.hpp"
#include "envelope/request.hpp"
#include "envelope/response.hpp"

namespace adapter {

// Reads the members of a code.* payload, each of the type it must have. The first faulty member
// is the refusal: once one is found, every later read gives its default and the fault stays.
// Members it is not asked for are ignored.
class MemberReader {
 public:
  // A payload that is not an object is the first fault.
  explicit MemberReader(const JsonValue& payload);

  // A text that must be present and not empty.
  std::string required_text(std::string_view key);
  std::optional<std::string> optional_text(std::string_view key);
  std::optional<bool> optional_flag(std::string_view key);
  // An integer of at least 1 (the decoder's unsigned integers: no fraction, no exponent).
  std::optional<std::uint64_t> optional_positive(std::string_view key);
  // A text that must be one of `names`: its index there. `required` refuses it absent.
  std::optional<std::size_t> choice(std::string_view key, std::span<const std::string_view> names,
                                    bool required);
  // A non-empty array of texts, each one of `names` (at most 64): the set of their indexes, bit
  // i for names[i].
  std::optional<std::uint64_t> choices(std::string_view key,
                                       std::span<const std::string_view> names);

  void refuse(std::string member, std::string_view must);
  const std::optional<MemberFault>& fault() const { return fault_; }

 private:
  const JsonValue* present(std::string_view key) const;

  const JsonValue& payload_;
  std::optional<MemberFault> fault_;
};

// The refusal of a faulty member: COMMON_BAD_REQUEST, the member named in its message and in
// details.member.
ResponseEnvelope refuse_member(RequestEnvelope&& request, const MemberFault& fault);

// "a", "b" or "c": the quoted names, for a refusal's text.
std::string quoted_names(std::span<const std::string_view> names);

}  // namespace adapter

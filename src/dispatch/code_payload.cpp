/*
 * Checks payload members one at a time and keeps the first fault found. A handler makes its reads
 * in the order faults should be reported, adds its own checks through refuse, and looks at fault()
 * once at the end, passing a fault to refuse_member for the response. Reads after a fault return
 * defaults without touching the payload, so a handler needs no check between them. The reader
 * holds a reference, so the payload must stay alive and in place while members are read.
 */
#include "dispatch/code_payload.hpp"

#include <utility>

namespace adapter {

MemberReader::MemberReader(const JsonValue& payload) : payload_(payload) {
  if (!payload.is_object()) refuse("payload", "must be an object");
}

// The text is built before member is moved from, as it copies the name. For "limit" and "must be a
// positive integer" it is "limit must be a positive integer".
void MemberReader::refuse(std::string member, std::string_view must) {
  if (fault_) return;
  std::string text = member + " " + std::string(must);
  fault_ = MemberFault{std::move(member), std::move(text)};
}

// Null means either an absent member or an earlier fault; callers treat both as nothing given.
const JsonValue* MemberReader::present(std::string_view key) const {
  if (fault_) return nullptr;
  return payload_.find(key);
}

std::string MemberReader::required_text(std::string_view key) {
  if (fault_) return {};
  const JsonValue* member = payload_.find(key);
  const std::string* text = member == nullptr ? nullptr : member->if_string();
  if (text == nullptr) {
    refuse(std::string(key), "must be a text");
    return {};
  }
  if (text->empty()) {
    refuse(std::string(key), "must not be empty");
    return {};
  }
  return *text;
}

// Unlike required_text, this lets an empty text through, so a caller that cannot use one must
// refuse it itself.
std::optional<std::string> MemberReader::optional_text(std::string_view key) {
  const JsonValue* member = present(key);
  if (member == nullptr) return std::nullopt;
  const std::string* text = member->if_string();
  if (text == nullptr) {
    refuse(std::string(key), "must be a text");
    return std::nullopt;
  }
  return *text;
}

std::optional<bool> MemberReader::optional_flag(std::string_view key) {
  const JsonValue* member = present(key);
  if (member == nullptr) return std::nullopt;
  const bool* flag = member->if_bool();
  if (flag == nullptr) {
    refuse(std::string(key), "must be a boolean");
    return std::nullopt;
  }
  return *flag;
}

std::optional<std::uint64_t> MemberReader::optional_positive(std::string_view key) {
  const JsonValue* member = present(key);
  if (member == nullptr) return std::nullopt;
  const std::uint64_t* number = member->if_unsigned();
  if (number == nullptr || *number == 0) {
    refuse(std::string(key), "must be a positive integer");
    return std::nullopt;
  }
  return *number;
}

std::optional<std::size_t> MemberReader::choice(std::string_view key,
                                                std::span<const std::string_view> names,
                                                bool required) {
  if (fault_) return std::nullopt;
  const JsonValue* member = payload_.find(key);
  if (member == nullptr && !required) return std::nullopt;
  // A required member that is absent ends in the same refusal as a wrong text, listing the names.
  const std::string* text = member == nullptr ? nullptr : member->if_string();
  if (text != nullptr) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == *text) return i;
    }
  }
  refuse(std::string(key), "must be " + quoted_names(names));
  return std::nullopt;
}

std::optional<std::uint64_t> MemberReader::choices(std::string_view key,
                                                   std::span<const std::string_view> names) {
  const JsonValue* member = present(key);
  if (member == nullptr) return std::nullopt;
  const JsonValue::Array* list = member->if_array();
  if (list == nullptr || list->empty()) {
    refuse(std::string(key), "must be a non-empty array of " + quoted_names(names));
    return std::nullopt;
  }
  std::uint64_t chosen = 0;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const std::string* text = (*list)[i].if_string();
    // names.size() marks an element as not found; one that is not a text skips the search and
    // keeps that mark.
    std::size_t found = names.size();
    for (std::size_t n = 0; text != nullptr && n < names.size(); ++n) {
      if (names[n] == *text) found = n;
    }
    if (found == names.size()) {
      refuse(std::string(key) + "[" + std::to_string(i) + "]", "must be " + quoted_names(names));
      return std::nullopt;
    }
    // A repeated name sets the same bit again and changes nothing. Indexes 0 and 5 give 1 + 32 =
    // 33. The shift is defined only for indexes below 64, hence the limit on names.
    chosen |= std::uint64_t{1} << found;
  }
  return chosen;
}

ResponseEnvelope refuse_member(RequestEnvelope&& request, const MemberFault& fault) {
  JsonValue details = JsonValue::object();
  details.set("member", fault.member);
  return error_response(std::move(request), errors::k_bad_member, fault.text, std::move(details));
}

std::string quoted_names(std::span<const std::string_view> names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Only the last name gets " or " before it, so two names have no comma and a single name
    // stands alone.
    if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
    text += "\"" + std::string(names[i]) + "\"";
  }
  return text;
}

}  // namespace adapter

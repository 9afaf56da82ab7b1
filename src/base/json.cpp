#include "base/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace adapter {

namespace {

// For each byte that needs an escape: the letter of its short escape, or 'u'.
constexpr std::array<char, 256> k_escape = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

template <typename Integer>
void write_integer(Integer value, std::string& out) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

}  // namespace

const JsonValue* JsonValue::find(std::string_view key) const {
  const Object* members = if_object();
  if (members == nullptr) return nullptr;
  const auto it = members->find(key);
  return it == members->end() ? nullptr : &it->second;
}

JsonValue& JsonValue::set(std::string key, JsonValue value) {
  if (is_null()) value_ = Object{};
  Object& members = std::get<Object>(value_);
  return members.insert_or_assign(std::move(key), std::move(value)).first->second;
}

JsonValue& JsonValue::push_back(JsonValue value) {
  if (is_null()) value_ = Array{};
  return std::get<Array>(value_).emplace_back(std::move(value));
}

void write_json_string(std::string_view text, std::string& out) {
  out.push_back('"');
  const char* run = text.data();
  const char* const end = run + text.size();
  for (const char* p = find_json_string_special(run, end); p != end;
       p = find_json_string_special(run, end)) {
    out.append(run, p);
    run = p + 1;
    out.push_back('\\');
    const char escape = k_escape[static_cast<unsigned char>(*p)];
    if (escape != 'u') {
      out.push_back(escape);
      continue;
    }
    static constexpr char k_hex[] = "0123456789abcdef";
    const auto byte = static_cast<unsigned char>(*p);
    const char unicode[] = {'u', '0', '0', k_hex[byte >> 4], k_hex[byte & 0xF]};
    out.append(unicode, sizeof unicode);
  }
  out.append(run, end);
  out.push_back('"');
}

ShortestDigits shortest_digits(double value) {
  // to_chars without a precision gives the shortest round-trip form, here "-1.2345e+29".
  char buffer[40];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  ShortestDigits shortest;
  if (text.front() == '-') {
    shortest.negative = true;
    text.remove_prefix(1);
  }
  const std::size_t e_pos = text.find('e');
  for (const char c : text.substr(0, e_pos)) {
    if (c != '.') shortest.digits[shortest.count++] = c;
  }
  std::string_view exponent_text = text.substr(e_pos + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  shortest.k = exponent + 1;
  return shortest;
}

void write_json_unsigned(std::uint64_t value, std::string& out) { write_integer(value, out); }

void write_json_double(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  const ShortestDigits shortest = shortest_digits(value);
  if (shortest.negative) out.push_back('-');
  const std::string_view digits = shortest.text();
  const int k = shortest.k;
  const int n = shortest.count;
  if (k > 0 && k <= 16) {
    if (n <= k) {  // integer-valued (zero too): every digit, the zeros, and ".0"
      out.append(digits);
      out.append(static_cast<std::size_t>(k - n), '0');
      out.append(".0");
    } else {
      out.append(digits.substr(0, static_cast<std::size_t>(k)));
      out.push_back('.');
      out.append(digits.substr(static_cast<std::size_t>(k)));
    }
    return;
  }
  if (k > -5 && k <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-k), '0');
    out.append(digits);
    return;
  }
  out.push_back(digits.front());
  if (n > 1) {
    out.push_back('.');
    out.append(digits.substr(1));
  }
  out.push_back('e');
  write_integer(k - 1, out);
}

void write_compact(const JsonValue& value, std::string& out) {
  value.visit([&out](const auto& held) {
    using Held = std::decay_t<decltype(held)>;
    if constexpr (std::is_same_v<Held, std::nullptr_t>) {
      out.append("null");
    } else if constexpr (std::is_same_v<Held, bool>) {
      out.append(held ? "true" : "false");
    } else if constexpr (std::is_same_v<Held, std::uint64_t> ||
                         std::is_same_v<Held, std::int64_t>) {
      write_integer(held, out);
    } else if constexpr (std::is_same_v<Held, double>) {
      write_json_double(held, out);
    } else if constexpr (std::is_same_v<Held, std::string>) {
      write_json_string(held, out);
    } else if constexpr (std::is_same_v<Held, JsonValue::Array>) {
      out.push_back('[');
      bool first = true;
      for (const JsonValue& element : held) {
        if (!first) out.push_back(',');
        first = false;
        write_compact(element, out);
      }
      out.push_back(']');
    } else {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : held) {
        if (!first) out.push_back(',');
        first = false;
        write_json_string(key, out);
        out.push_back(':');
        write_compact(member, out);
      }
      out.push_back('}');
    }
  });
}

std::string to_compact_json(const JsonValue& value) {
  std::string out;
  write_compact(value, out);
  return out;
}

}  // namespace adapter

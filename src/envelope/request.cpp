/*
 * Decodes a request line into an envelope, from an object with named members or an array of nine
 * values in declared order, and writes an envelope back as compact JSON. Both forms read their
 * values through read_field, which either builds the payload and meta trees at once or, when they
 * are deferred, keeps their checked text. Deferred text is a view and not a copy, so the line must
 * stay alive until build_deferred_trees has run. That call must also come before write_compact,
 * which writes only the trees.
 */
#include "envelope/request.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

namespace adapter {

namespace {

using Step = JsonReader::Step;

// The envelope's fields in declared order: the order of the array form and of the missing-field
// check.
enum class Field : std::uint8_t {
  // The values matter: each is the index into k_field_names, the position in the array form and
  // the bit number in `seen`.
  version,
  request_id,
  trace_id,
  session_id,
  source,
  target,
  action,
  payload,
  meta,
  // Equals 9, one past the last name, so it must not be used as an index.
  none,
};
// Leaves out `none`. The array form's error text spells this number out as well.
constexpr std::size_t k_field_count = 9;
constexpr std::array<std::string_view, k_field_count> k_field_names = {
    "version", "request_id", "trace_id", "session_id", "source",
    "target",  "action",     "payload",  "meta"};
// session_id and meta are missing here because an object may omit them. The order decides which
// absence is reported: {} fails on `version`.
constexpr std::array<Field, 7> k_required_fields = {
    Field::version, Field::request_id, Field::trace_id, Field::source,
    Field::target,  Field::action,     Field::payload};

// Every envelope member passes through here; the length alone leaves at most two candidates.
// Each comparison takes the name's length, a constant, so that it compiles to a few loads.
Field field_named(std::string_view key) {
  // Compares as many bytes as the name has, whatever the key's length, so it may be called only
  // for names as long as the key. The switch on the size ensures that; a shorter key would be read
  // past its end.
  const auto is = [key](Field field) {
    const std::string_view name = k_field_names[static_cast<std::size_t>(field)];
    return std::memcmp(key.data(), name.data(), name.size()) == 0;
  };
  switch (key.size()) {
    case 4:
      return is(Field::meta) ? Field::meta : Field::none;
    case 6:
      if (is(Field::action)) return Field::action;
      if (is(Field::source)) return Field::source;
      return is(Field::target) ? Field::target : Field::none;
    case 7:
      if (is(Field::payload)) return Field::payload;
      return is(Field::version) ? Field::version : Field::none;
    case 8:
      return is(Field::trace_id) ? Field::trace_id : Field::none;
    case 10:
      if (is(Field::request_id)) return Field::request_id;
      return is(Field::session_id) ? Field::session_id : Field::none;
    default:
      return Field::none;
  }
}

// version gives 1 and meta gives 256, so one unsigned holds a mark for each field.
constexpr unsigned field_bit(Field field) { return 1U << static_cast<unsigned>(field); }

// A value checked and kept as its text.
bool skip_to_text(JsonReader& reader, std::string_view& text) {
  // Skipped first so that the kept text begins at the value itself. A value has at least one byte,
  // so an empty text can later stand for "nothing deferred".
  reader.skip_white_space();
  const char* const start = reader.position();
  if (!reader.skip_value()) return false;
  text = std::string_view(start, static_cast<std::size_t>(reader.position() - start));
  return true;
}

bool read_field(JsonReader& reader, Field field, Trees trees, RequestEnvelope& out) {
  switch (field) {
    case Field::version:
      return reader.read_string_value(out.version);
    case Field::request_id:
      return reader.read_string_value(out.request_id);
    case Field::trace_id:
      return reader.read_string_value(out.trace_id);
    case Field::session_id:
      // Of the JSON values only null starts with n. It leaves session_id empty, just as if the
      // member were absent.
      if (!reader.at_end() && reader.peek() == 'n') return reader.read_null();
      return reader.read_string_value(out.session_id.emplace());
    case Field::source:
      return reader.read_string_value(out.source);
    case Field::target:
      return reader.read_string_value(out.target);
    case Field::action:
      return reader.read_string_value(out.action);
    case Field::payload:
      if (trees == Trees::deferred) return skip_to_text(reader, out.payload_json);
      return reader.read_value(out.payload);
    case Field::meta:
      // A null meta sets neither the tree nor the text, so it ends up the same as a missing one. A
      // deferred null payload, in contrast, is kept as the text null.
      if (!reader.at_end() && reader.peek() == 'n') return reader.read_null();
      if (trees == Trees::deferred) return skip_to_text(reader, out.meta_json);
      return reader.read_value(out.meta.emplace());
    case Field::none:
      break;
  }
  return true;
}

// Gives, for example, "missing field `version`". The field must be a real one, since it indexes
// the names.
std::string field_message(std::string_view what, Field field) {
  std::string text(what);
  text.append(" `").append(k_field_names[static_cast<std::size_t>(field)]).push_back('`');
  return text;
}

bool read_envelope_object(JsonReader& reader, Trees trees, RequestEnvelope& out) {
  // The level is left only on success; after a failure the reader is used for nothing but its
  // error.
  if (!reader.enter_level()) return false;
  unsigned seen = 0;
  for (bool first = true;;) {
    const Step step = reader.next_key(first);
    if (step == Step::failed) return false;
    if (step == Step::end) break;
    std::string_view key;
    if (!reader.read_string_view(key)) return false;
    const Field field = field_named(key);
    if (field == Field::none) {
      // Checked by the same grammar and limits as the payload, then dropped.
      if (!reader.read_colon() || !reader.skip_value()) return false;
      // Not marked in `seen`, so an unknown key may be repeated where a known one may not.
      continue;
    }
    if ((seen & field_bit(field)) != 0) {
      // Raised after the key and the white space behind it: the repeated member's value is
      // never read. A closing brace there counts as read, any other byte as only looked at.
      reader.skip_white_space();
      const std::string message = field_message("duplicate field", field);
      if (!reader.at_end() && reader.peek() == '}') return reader.fail_with_next(message);
      return reader.fail_here(message);
    }
    seen |= field_bit(field);
    if (!reader.read_colon() || !read_field(reader, field, trees, out)) return false;
  }
  reader.leave_level();
  // Checked only after the closing brace, because members may come in any order.
  for (const Field field : k_required_fields) {
    if ((seen & field_bit(field)) == 0) {
      return reader.fail_here(field_message("missing field", field));
    }
  }
  return true;
}

// The position alone names the field, so all nine elements must be there, with null for an unused
// session_id or meta.
bool read_envelope_array(JsonReader& reader, Trees trees, RequestEnvelope& out) {
  if (!reader.enter_level()) return false;
  bool first = true;
  for (std::size_t i = 0; i < k_field_count; ++i) {
    const Step step = reader.next_element(first);
    if (step == Step::failed) return false;
    if (step == Step::end) {
      // Here i is the number of elements already read: an array of eight reports "invalid length
      // 8".
      std::string text = "invalid length ";
      text.append(std::to_string(i)).append(", expected struct RequestEnvelope with 9 elements");
      return reader.fail_here(text);
    }
    if (!read_field(reader, static_cast<Field>(i), trees, out)) return false;
  }
  // Nine elements make the envelope: anything but the closing bracket is left over.
  if (reader.at_end()) return reader.fail_peeked(JsonFault::eof_list);
  const char next = reader.peek();
  if (next == ',') {
    reader.advance();
    // Tells two faults apart: ",]" after the ninth element is a trailing comma, while ",1]" is
    // trailing characters.
    const bool closes = !reader.at_end() && reader.peek() == ']';
    return reader.fail_peeked(closes ? JsonFault::trailing_comma : JsonFault::trailing_characters);
  }
  if (next != ']') return reader.fail_peeked(JsonFault::trailing_characters);
  reader.advance();
  reader.leave_level();
  return true;
}

// The first byte picks the form; a value of another kind is reported as a wrong type and an empty
// line as an early end.
bool read_envelope(JsonReader& reader, Trees trees, RequestEnvelope& out) {
  if (reader.at_end()) return reader.fail_peeked(JsonFault::eof_value);
  switch (reader.peek()) {
    case '{':
      return read_envelope_object(reader, trees, out);
    case '[':
      return read_envelope_array(reader, trees, out);
    default:
      return reader.fail_invalid_type("struct RequestEnvelope");
  }
}

}  // namespace

// Nothing here resets `out`, and absent optional fields are not written, so pass a fresh envelope.
// After a failure it may be partly filled. read_end runs only when the envelope was read, and it
// rejects anything left behind it.
Result<void> decode_request(std::string_view line, Trees trees, RequestEnvelope& out) {
  JsonReader reader(line);
  if (!read_envelope(reader, trees, out) || !reader.read_end()) return fail(reader.take_error());
  return {};
}

Result<RequestEnvelope> decode_request(std::string_view line, Trees trees) {
  RequestEnvelope envelope;
  Result<void> decoded = decode_request(line, trees, envelope);
  if (!decoded) return std::move(decoded).failure();
  return envelope;
}

namespace {

// The text was checked by the same reader, so only running out of memory can stop it, and that
// throws.
JsonValue tree_of_checked(std::string_view text) {
  JsonReader reader(text);
  JsonValue value;
  if (!reader.read_value(value)) throw std::logic_error("checked text did not decode: " + reader.take_error());
  return value;
}

}  // namespace

void build_deferred_trees(RequestEnvelope& envelope) {
  // Empty text means the tree was built during decoding or the field is absent, so the tree is
  // left as it is.
  if (!envelope.payload_json.empty()) envelope.payload = tree_of_checked(envelope.payload_json);
  if (!envelope.meta_json.empty()) envelope.meta = tree_of_checked(envelope.meta_json);
  // Clearing the views drops the references into the line and makes a second call do nothing.
  envelope.payload_json = {};
  envelope.meta_json = {};
}

// The result is an upper bound for short texts and the measured size for longer ones.
std::size_t deferred_tree_bytes(const RequestEnvelope& envelope, std::size_t small) {
  // No tree takes more than this many times its text (a text of one-member objects comes
  // closest), so a short text need not be read again to know it is small.
  constexpr std::size_t k_most_bytes_per_text_byte = 48;
  const std::size_t text = envelope.payload_json.size() + envelope.meta_json.size();
  // Dividing `small` rounds down, so the bound returned never exceeds it: with small = 4800 the
  // limit is 100 bytes, a text of 100 returns 4800, and one of 101 is measured.
  if (text <= small / k_most_bytes_per_text_byte) return text * k_most_bytes_per_text_byte;
  std::size_t bytes = 0;
  if (!envelope.payload_json.empty()) bytes += json_tree_bytes(envelope.payload_json);
  if (!envelope.meta_json.empty()) bytes += json_tree_bytes(envelope.meta_json);
  return bytes;
}

// Writes the members in declared order, with null for an absent session_id or meta, which decoding
// reads back as absent.
void write_compact(const RequestEnvelope& envelope, std::string& out) {
  JsonWriter writer(out);
  writer.literal(R"({"version":)");
  writer.string(envelope.version);
  writer.literal(R"(,"request_id":)");
  writer.string(envelope.request_id);
  writer.literal(R"(,"trace_id":)");
  writer.string(envelope.trace_id);
  writer.literal(R"(,"session_id":)");
  if (envelope.session_id) {
    writer.string(*envelope.session_id);
  } else {
    writer.literal("null");
  }
  writer.literal(R"(,"source":)");
  writer.string(envelope.source);
  writer.literal(R"(,"target":)");
  writer.string(envelope.target);
  writer.literal(R"(,"action":)");
  writer.string(envelope.action);
  writer.literal(R"(,"payload":)");
  // The tree is written straight to the output, so what the writer still holds has to be there
  // first to keep the order.
  write_compact(envelope.payload, writer.flushed());
  writer.literal(R"(,"meta":)");
  if (envelope.meta) {
    write_compact(*envelope.meta, writer.flushed());
  } else {
    writer.literal("null");
  }
  writer.literal("}");
}

}  // namespace adapter

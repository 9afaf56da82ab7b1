/*
 * Holds JSON trees in compact form and writes them as text. A value is one 64-bit word: a number
 * inside the word, or a tag with a payload that may point to a block the value owns. Arrays and
 * objects keep their items in a single block behind a small header, and an object's members are
 * sorted by key so that lookup can bisect. Filling an object by appending may suspend that order,
 * which must be restored before it is searched. Writing walks the tree recursively and appends to
 * the caller's string.
 */
#include "base/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace adapter {

namespace {

// For each byte that needs an escape: the letter of its short escape, or 'u'.
constexpr std::array<char, 256> k_escape = [] {
  // Zero means that a byte needs no escape. The loop marks all control bytes first, and the short
  // escapes then overwrite their entries, so the order matters.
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
  // The longest 64-bit integer takes 20 characters with its sign, so the conversion cannot run out
  // of room and its error code is not looked at.
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

const std::string& empty_string() {
  static const std::string empty;
  return empty;
}
// What the view of a boolean points at.
constexpr bool k_false = false;
constexpr bool k_true = true;

[[noreturn]] void out_of_memory() { throw std::bad_alloc(); }

// A block of `header` bytes followed by `count` items of `item` bytes, grown or shrunk in place
// where the allocator can. Items hold no pointer into themselves, so realloc may move them.
// Like operator new, it asks the new-handler for memory before it gives up.
template <typename Block>
Block* resize_block(Block* block, std::size_t item, std::size_t count) {
  // A null block makes realloc allocate a new one, whose header the caller must fill in. When
  // realloc fails the old block is untouched, so the loop can retry after the handler, and an
  // exception leaves the caller's data whole.
  for (;;) {
    void* moved = std::realloc(static_cast<void*>(block), sizeof(Block) + item * count);
    if (moved != nullptr) return static_cast<Block*>(moved);
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) out_of_memory();
    handler();
  }
}

}  // namespace

// A double is stored as its own bits unless they would read as another kind. 1.5 is
// 3FF8000000000000 with top byte 3F and stays inline; 0.0 has top byte 00, would read as the
// unsigned integer 0, and is boxed.
JsonValue::JsonValue(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const std::uint64_t top = bits >> 56;
  // The doubles whose patterns integers and tags use: +0.0 and the tiniest positive ones,
  // negative ones beyond 2^1009, and quiet NaNs.
  if (top == 0 || top == 0xFF || (bits >> 51) == json_word::k_tagged_prefix) {
    set_box(Tag::boxed_double, new double(value));
  } else {
    word_.d = value;
  }
}

// An empty string allocates nothing: its tag has a zero payload, which the readers take as a null
// box.
JsonValue::JsonValue(std::string value) {
  if (value.empty()) {
    set_bits(json_word::tagged(Tag::string, 0));
  } else {
    set_box(Tag::string, new std::string(std::move(value)));
  }
}

JsonValue::JsonValue(std::string_view value) {
  if (value.empty()) {
    set_bits(json_word::tagged(Tag::string, 0));
  } else {
    set_box(Tag::string, new std::string(value));
  }
}

JsonValue::JsonValue(const JsonValue& other) {
  set_bits(other.bits());
  // Inline numbers, and tagged words with a zero payload such as empty strings, own no memory, so
  // the copied bits are already the complete copy.
  if ((bits() >> 51) != json_word::k_tagged_prefix || (bits() & json_word::k_payload_mask) == 0) {
    return;
  }
  switch (static_cast<Tag>((bits() >> 48) & 7)) {
    case Tag::string:
      set_box(Tag::string, new std::string(*other.box<std::string>()));
      break;
    case Tag::array:
      set_bits(k_null);
      // The bits copied above still name the other value's block. Building the array in place
      // makes a deep copy, so that the two values do not free the same block.
      new (&word_.a) JsonArray(other.word_.a);
      break;
    case Tag::object:
      set_bits(k_null);
      new (&word_.o) JsonObject(other.word_.o);
      break;
    case Tag::boxed_unsigned:
      set_box(Tag::boxed_unsigned, new std::uint64_t(*other.box<std::uint64_t>()));
      break;
    case Tag::boxed_signed:
      set_box(Tag::boxed_signed, new std::int64_t(*other.box<std::int64_t>()));
      break;
    case Tag::boxed_double:
      set_box(Tag::boxed_double, new double(*other.box<double>()));
      break;
    case Tag::null:
    case Tag::boolean:
      break;
  }
}

JsonValue& JsonValue::operator=(const JsonValue& other) {
  // The copy is finished before the old content goes, so an element of a tree can be assigned to
  // the tree that holds it.
  if (this != &other) *this = JsonValue(other);
  return *this;
}

// Reads the tag without testing the prefix, so the word must be a tagged one; in an inline number
// these bits are part of the value. A null string box is fine, as deleting null does nothing. The
// word ends as null, so nothing is freed twice.
void JsonValue::release_box() noexcept {
  switch (static_cast<Tag>((bits() >> 48) & 7)) {
    case Tag::string:
      delete box<std::string>();
      break;
    case Tag::array:
      word_.a.~JsonArray();
      break;
    case Tag::object:
      word_.o.~JsonObject();
      break;
    case Tag::boxed_unsigned:
      delete box<std::uint64_t>();
      break;
    case Tag::boxed_signed:
      delete box<std::int64_t>();
      break;
    case Tag::boxed_double:
      delete box<double>();
      break;
    case Tag::null:
    case Tag::boolean:
      break;
  }
  set_bits(k_null);
}

// A boolean is just the lowest bit of the word, so there is no bool object to point at; the result
// points at a constant and does not follow later changes of the value.
const bool* JsonValue::if_bool() const {
  if (!tag_is(Tag::boolean)) return nullptr;
  return (bits() & 1) != 0 ? &k_true : &k_false;
}

const std::uint64_t* JsonValue::if_unsigned() const {
  // Integers below 2^56 have a zero top byte and are their own word, so the pointer leads into
  // this value. 2^56 itself has top byte 01 and needs a box.
  if (bits() >> 56 == 0) return &word_.u;
  return tag_is(Tag::boxed_unsigned) ? box<std::uint64_t>() : nullptr;
}

const std::int64_t* JsonValue::if_signed() const {
  // Negative integers from -1 down to -2^56 have FF as their top byte in two's complement and stay
  // inline; those further from zero are boxed.
  if (bits() >> 56 == 0xFF) return &word_.i;
  return tag_is(Tag::boxed_signed) ? box<std::int64_t>() : nullptr;
}

const double* JsonValue::if_floating() const {
  if (kind() != Kind::floating) return nullptr;
  return tag_is(Tag::boxed_double) ? box<double>() : &word_.d;
}

const std::string* JsonValue::if_string() const {
  if (!tag_is(Tag::string)) return nullptr;
  const auto* text = box<std::string>();
  // Readers share one constant for the empty string that has no box.
  return text != nullptr ? text : &empty_string();
}

const JsonArray* JsonValue::if_array() const { return is_array() ? &word_.a : nullptr; }
const JsonObject* JsonValue::if_object() const { return is_object() ? &word_.o : nullptr; }
JsonArray* JsonValue::if_array() { return is_array() ? &word_.a : nullptr; }
JsonObject* JsonValue::if_object() { return is_object() ? &word_.o : nullptr; }

std::string* JsonValue::if_string() {
  if (!tag_is(Tag::string)) return nullptr;
  // The caller may write through this pointer, so an empty string gets a box of its own here
  // instead of the shared constant. A string value can therefore also have a box that holds an
  // empty text.
  if (box<std::string>() == nullptr) set_box(Tag::string, new std::string());
  return box<std::string>();
}

std::string& JsonValue::emplace_string() {
  release();
  set_box(Tag::string, new std::string());
  return *box<std::string>();
}

JsonArray& JsonValue::emplace_array() {
  release();
  // An empty array is a tag without a block; memory is taken when the first element arrives.
  set_bits(JsonArray::k_empty);
  return word_.a;
}

JsonObject& JsonValue::emplace_object() {
  release();
  set_bits(JsonObject::k_empty);
  return word_.o;
}

// Null means either that this is not an object or that the key is missing. A member whose value is
// JSON null gives a pointer to that value.
const JsonValue* JsonValue::find(std::string_view key) const {
  const Object* members = if_object();
  if (members == nullptr) return nullptr;
  const auto it = members->find(key);
  return it == members->end() ? nullptr : &it->second;
}

JsonValue& JsonValue::set(std::string_view key, JsonValue value) {
  // Null turns into an object on first use. Any other kind must already be an object, since the
  // next line dereferences what if_object() gives. The returned reference holds until a later
  // insertion moves the members.
  if (is_null()) set_bits(JsonObject::k_empty);
  return if_object()->insert_or_assign(key, std::move(value)).first->second;
}

JsonValue& JsonValue::push_back(JsonValue value) {
  // As in set(): null becomes an array, and any other kind must already be one.
  if (is_null()) set_bits(JsonArray::k_empty);
  return if_array()->emplace_back(std::move(value));
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  using Kind = JsonValue::Kind;
  const Kind kind = a.kind();
  // Kinds are compared before values, so the unsigned integer 1 and the floating 1.0 are
  // different.
  if (kind != b.kind()) return false;
  switch (kind) {
    case Kind::null:
      return true;
    case Kind::boolean:
      return *a.if_bool() == *b.if_bool();
    case Kind::unsigned_integer:
      return *a.if_unsigned() == *b.if_unsigned();
    case Kind::signed_integer:
      return *a.if_signed() == *b.if_signed();
    case Kind::floating:
      // Compares as doubles, not as bits: 0.0 equals -0.0, although one is boxed and the other is
      // inline.
      return *a.if_floating() == *b.if_floating();
    case Kind::string:
      return *a.if_string() == *b.if_string();
    case Kind::array:
      return *a.if_array() == *b.if_array();
    case Kind::object:
      break;
  }
  return *a.if_object() == *b.if_object();
}

JsonArray::JsonArray(std::initializer_list<JsonValue> values) {
  reserve(values.size());
  for (const JsonValue& value : values) emplace_back(value);
}

JsonArray::JsonArray(const JsonArray& other) {
  reserve(other.size());
  for (const JsonValue& value : other) emplace_back(value);
}

JsonArray& JsonArray::operator=(const JsonArray& other) {
  if (this != &other) *this = JsonArray(other);
  return *this;
}

JsonArray& JsonArray::operator=(JsonArray&& other) noexcept {
  if (this != &other) {
    // Frees the elements held so far, then takes over the other's block and leaves the other
    // empty, so the block keeps one owner.
    this->~JsonArray();
    word_ = std::exchange(other.word_, k_empty);
  }
  return *this;
}

JsonArray::~JsonArray() {
  clear();
  std::free(static_cast<void*>(block()));
  // The destructor is also called by hand, from move assignment and from release_box(), so it
  // leaves a valid empty array behind.
  word_ = k_empty;
}

// Destroys the elements but keeps the block and its capacity for reuse.
void JsonArray::clear() noexcept {
  if (block() == nullptr) return;
  JsonValue* const elements = data();
  for (std::size_t i = 0; i < block()->size; ++i) elements[i].~JsonValue();
  block()->size = 0;
}

// The capacity must not be below the size: elements cut off would lose their memory without being
// destroyed. Zero is therefore for an array that has no elements left.
void JsonArray::reallocate(std::size_t capacity) {
  if (capacity == 0) {
    std::free(static_cast<void*>(block()));
    word_ = k_empty;
    return;
  }
  // Read before the block is resized, because a new block's header is uninitialised until the two
  // assignments below.
  const std::size_t size = this->size();
  Block* const moved = resize_block(block(), sizeof(JsonValue), capacity);
  moved->size = size;
  moved->capacity = capacity;
  // The block may have moved, so the word is made anew from its address.
  word_ = json_word::tagged_pointer(json_word::Tag::array, moved);
}

bool operator==(const JsonArray& a, const JsonArray& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// A short text lies in the key itself with its length in the tag byte. A longer one is copied to
// the heap; the key then holds the pointer in the first 8 bytes, the length in the next 8 and a
// mark in the tag byte. The copy has no terminator, so the length must be used.
JsonKey::JsonKey(std::string_view text) {
  if (text.size() < k_tag_index) {
    std::memcpy(bytes_, text.data(), text.size());
    bytes_[k_tag_index] = static_cast<char>(text.size());
    return;
  }
  char* copy = new char[text.size()];
  std::memcpy(copy, text.data(), text.size());
  const std::uint64_t size = text.size();
  const char* stored = copy;
  std::memcpy(bytes_, &stored, sizeof stored);
  std::memcpy(bytes_ + 8, &size, sizeof size);
  bytes_[k_tag_index] = static_cast<char>(k_on_heap);
}

JsonObject::JsonObject(const JsonObject& other) {
  if (other.empty()) return;
  reallocate(other.size());
  JsonMember* const out = members();
  for (const JsonMember& member : other) {
    new (out + block()->size) JsonMember(member);
    // Counted after the member is built, so that the size covers constructed members and nothing
    // else.
    ++block()->size;
  }
}

JsonObject& JsonObject::operator=(const JsonObject& other) {
  if (this != &other) *this = JsonObject(other);
  return *this;
}

JsonObject& JsonObject::operator=(JsonObject&& other) noexcept {
  if (this != &other) {
    this->~JsonObject();
    word_ = std::exchange(other.word_, k_empty);
  }
  return *this;
}

JsonObject::~JsonObject() {
  if (block() == nullptr) return;
  JsonMember* const all = members();
  for (std::size_t i = 0; i < block()->size; ++i) all[i].~JsonMember();
  std::free(static_cast<void*>(block()));
  word_ = k_empty;
}

void JsonObject::reallocate(std::size_t capacity) {
  const std::size_t size = this->size();
  // The flag lives in the header and must outlast growth, or an object that is still unsorted
  // would pass for a sorted one.
  const bool out_of_order = block() != nullptr && block()->out_of_order;
  Block* const moved = resize_block(block(), sizeof(JsonMember), capacity);
  moved->size = size;
  moved->capacity = capacity;
  moved->out_of_order = out_of_order;
  word_ = json_word::tagged_pointer(json_word::Tag::object, moved);
}

// Bisects, so the members must be in key order. After append_member() that may not hold until
// restore_order() has run.
JsonObject::iterator JsonObject::lower_bound(std::string_view key) const {
  return std::lower_bound(members(), members() + size(), key,
                          [](const JsonMember& member, std::string_view wanted) {
                            return member.first.view() < wanted;
                          });
}

JsonObject::iterator JsonObject::find(std::string_view key) {
  const iterator it = lower_bound(key);
  // lower_bound() gives the first key that is not less than the wanted one, which can be a greater
  // key, so equality is tested too.
  return it != end() && it->first.view() == key ? it : end();
}

JsonObject::const_iterator JsonObject::find(std::string_view key) const {
  const iterator it = lower_bound(key);
  return it != end() && it->first.view() == key ? it : end();
}

JsonMember* JsonObject::insert_at(JsonMember* position, std::string_view key, JsonValue value) {
  // Kept as an index because grow() may move the block and leave `position` dangling.
  const auto index = static_cast<std::size_t>(position - members());
  if (size() == capacity()) grow();
  JsonMember* const slot = members() + index;
  // Members hold no pointer into themselves: shifting their bytes moves them.
  std::memmove(static_cast<void*>(slot + 1), static_cast<const void*>(slot),
               (block()->size - index) * sizeof(JsonMember));
  // The slot's old bytes now live one place higher, so the new member is built over them without
  // destroying anything. With five members and index 2, three were shifted.
  new (slot) JsonMember{JsonKey(key), std::move(value)};
  ++block()->size;
  return slot;
}

std::pair<JsonObject::iterator, bool> JsonObject::insert_or_assign(std::string_view key,
                                                                   JsonValue value) {
  // Builders mostly insert in key order, so the end is tried first.
  const bool after_last = empty() || members()[size() - 1].first.view() < key;
  // A key beyond the last one goes to the end, where neither a search nor a shift is needed.
  const iterator it = after_last ? end() : lower_bound(key);
  if (it != end() && it->first.view() == key) {
    it->second = std::move(value);
    return {it, false};
  }
  return {insert_at(it, key, std::move(value)), true};
}

// Gives the slot for a member's value, to be filled before the next append, which may move the
// block. A repeated key ends with its latest value: at once while the order holds, otherwise when
// restore_order() drops the earlier ones.
JsonValue& JsonObject::append_member(std::string_view key) {
  const std::size_t size = this->size();
  if (size != 0) {
    JsonMember& last = members()[size - 1];
    const std::string_view last_key = last.first.view();
    if (key == last_key) {
      last.second = JsonValue();
      return last.second;
    }
    if (key < last_key && !block()->out_of_order) {
      // A small object is kept in order as it fills, which costs less than sorting it; a large
      // one is sorted once at the end, so that members in reverse order stay linear.
      if (size <= k_members_kept_in_order) {
        const iterator it = lower_bound(key);
        // No test for the end is needed: the last key is greater than this one, so the search
        // stops at a member.
        if (it->first.view() == key) {
          it->second = JsonValue();
          return it->second;
        }
        return insert_at(it, key, JsonValue())->second;
      }
      // From here on keys are appended without a search, duplicates among them, until the order is
      // restored.
      block()->out_of_order = true;
    }
  }
  if (size == capacity()) grow();
  JsonMember* const member = new (members() + size) JsonMember{JsonKey(key), JsonValue()};
  ++block()->size;
  return member->second;
}

void JsonObject::restore_order() {
  if (block() == nullptr) return;
  if (block()->out_of_order) {
    block()->out_of_order = false;
    // Stable, so that of equal keys the one met last stays last and wins.
    std::stable_sort(begin(), end(), [](const JsonMember& a, const JsonMember& b) {
      return a.first.view() < b.first.view();
    });
    JsonMember* const all = members();
    const std::size_t size = block()->size;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size; ++i) {
      // Skips a member when the next has the same key, so the last of a run survives. From a=1,
      // a=2, b=3 the first is skipped and the others move to places 0 and 1; the leftover at place
      // 2 is destroyed below.
      if (i + 1 < size && all[i + 1].first.view() == all[i].first.view()) continue;
      if (kept != i) all[kept] = std::move(all[i]);
      ++kept;
    }
    for (std::size_t i = kept; i < size; ++i) all[i].~JsonMember();
    block()->size = kept;
  }
  // More than 16 spare slots are given back; fewer are not worth a reallocation.
  if (capacity() - size() > 16) reallocate(size());
}

bool operator==(const JsonObject& a, const JsonObject& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

void write_json_string(std::string_view text, std::string& out) {
  out.push_back('"');
  const char* run = text.data();
  const char* const end = run + text.size();
  for (const char* p = find_json_string_special(run, end); p != end;
       p = find_json_string_special(run, end)) {
    // Copies the stretch before the special byte in one piece; the next stretch starts just after
    // it.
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

namespace {

// Whether any byte of `word` is a quote, a backslash or a control byte; the test of
// find_json_string_special, which can flag a byte wrongly only above a true hit.
template <typename Word>
bool has_json_string_special(Word word) {
  // For a 32-bit word the casts keep the lower four bytes of the patterns.
  constexpr Word k_ones = static_cast<Word>(0x0101010101010101);
  constexpr Word k_high_bits = static_cast<Word>(0x8080808080808080);
  // The XOR turns a matching byte into zero. Subtracting one then sets its high bit: for a quote,
  // 22 ^ 22 is 00 and 00 - 01 is FF.
  const Word quote = word ^ (k_ones * '"');
  const Word backslash = word ^ (k_ones * '\\');
  // Masking with the inverted word drops bytes whose high bit was set already. 0A - 20 gives EA
  // and is flagged as a control byte; C3 - 20 gives A3, but C3 itself has the high bit, so it is
  // not.
  return ((((quote - k_ones) & ~quote) | ((backslash - k_ones) & ~backslash) |
           ((word - k_ones * 0x20) & ~word)) &
          k_high_bits) != 0;
}

char* put_escaped_json_string_body(std::string_view text, char* out);

}  // namespace

char* put_json_string_body(std::string_view text, char* out) {
  // Answers are mostly short texts that need no escape (identifiers, codes, messages): they
  // are tested and copied a word at a time, the last word overlapping the one before it. Long
  // texts and escapes go to the wider scan.
  std::size_t plain = 0;
  if (text.size() >= 8 && text.size() <= 64) {
    std::uint64_t word;
    for (; plain + 8 <= text.size(); plain += 8) {
      std::memcpy(&word, text.data() + plain, sizeof word);
      if (has_json_string_special(word)) break;
      std::memcpy(out + plain, &word, sizeof word);
    }
    // True when the loop met no special byte. For 20 bytes it stops at 16, and the last word is
    // read at 12, overlapping four bytes already copied. If that word needs an escape, the slower
    // path goes on from 16.
    if (plain + 8 > text.size()) {
      const std::size_t tail_at = text.size() - 8;
      std::memcpy(&word, text.data() + tail_at, sizeof word);
      if (!has_json_string_special(word)) {
        std::memcpy(out + tail_at, &word, sizeof word);
        return out + text.size();
      }
    }
  } else if (text.size() >= 4 && text.size() < 8) {
    std::uint32_t head;
    std::uint32_t tail;
    // Two words of four bytes cover the text with an overlap: for six bytes they start at 0 and 2.
    const std::size_t tail_at = text.size() - 4;
    std::memcpy(&head, text.data(), sizeof head);
    std::memcpy(&tail, text.data() + tail_at, sizeof tail);
    if (!has_json_string_special(head) && !has_json_string_special(tail)) {
      std::memcpy(out, &head, sizeof head);
      std::memcpy(out + tail_at, &tail, sizeof tail);
      return out + text.size();
    }
  } else if (text.size() < 4) {
    std::size_t i = 0;
    while (i != text.size() && k_escape[static_cast<unsigned char>(text[i])] == 0) {
      out[i] = text[i];
      ++i;
    }
    if (i == text.size()) return out + i;
  }
  // Whole words already copied are skipped. The shorter cases leave `plain` at 0, so their text is
  // written again from its start.
  text.remove_prefix(plain);
  return put_escaped_json_string_body(text, out + plain);
}

namespace {

// Apart from the cases above, so that they are a leaf that saves no registers.
[[gnu::noinline]] char* put_escaped_json_string_body(std::string_view text, char* out) {
  const char* run = text.data();
  const char* const end = run + text.size();
  // Short texts, the most common, are tested a byte at a time: the word-wide scan only pays
  // from about eight bytes on.
  if (text.size() < 16) {
    const char* p = run;
    while (p != end && k_escape[static_cast<unsigned char>(*p)] == 0) *out++ = *p++;
    if (p == end) return out;
    // The text from here starts with a special byte, so the scan below finds it at once with
    // nothing to copy before it.
    run = p;
  }
  for (const char* p = find_json_string_special(run, end); p != end;
       p = find_json_string_special(run, end)) {
    std::memcpy(out, run, static_cast<std::size_t>(p - run));
    out += p - run;
    run = p + 1;
    *out++ = '\\';
    const char escape = k_escape[static_cast<unsigned char>(*p)];
    if (escape != 'u') {
      *out++ = escape;
      continue;
    }
    static constexpr char k_hex[] = "0123456789abcdef";
    const auto byte = static_cast<unsigned char>(*p);
    const char unicode[] = {'u', '0', '0', k_hex[byte >> 4], k_hex[byte & 0xF]};
    std::memcpy(out, unicode, sizeof unicode);
    out += sizeof unicode;
  }
  std::memcpy(out, run, static_cast<std::size_t>(end - run));
  out += end - run;
  return out;
}

}  // namespace

// Gives sign, digits and the place of the decimal point, so that the value is 0.DIGITS times ten
// to the power k. The value must be finite, as the text of an infinity or a NaN has no exponent to
// split at.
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
  // from_chars takes a minus sign but not a plus.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  // The exponent counts from after the first digit and k from before it: -1.2345e+29 gives digits
  // 12345 and k 30, and zero gives digit 0 and k 1.
  shortest.k = exponent + 1;
  return shortest;
}

void write_json_unsigned(std::uint64_t value, std::string& out) { write_integer(value, out); }

void write_json_double(double value, std::string& out) {
  // JSON has no text for infinities and NaNs.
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
    // Digits 15 with k 4 give 1500.0. In the other branch the point falls among the digits: 125
    // with k 2 gives 12.5.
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
  // Small fractions get their zeros written out: 0.00015 has digits 15 and k -3, which gives "0.",
  // three zeros and 15.
  if (k > -5 && k <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-k), '0');
    out.append(digits);
    return;
  }
  // What is left is very large or very small and takes an exponent, counted from the first digit:
  // digits 15 with k 21 give 1.5e20, and digit 1 with k -6 gives 1e-7.
  out.push_back(digits.front());
  if (n > 1) {
    out.push_back('.');
    out.append(digits.substr(1));
  }
  out.push_back('e');
  write_integer(k - 1, out);
}

// Appends to `out` and keeps what is there. Arrays and objects recurse, so stack use grows with
// the depth of the tree.
void write_compact(const JsonValue& value, std::string& out) {
  switch (value.kind()) {
    case JsonValue::Kind::null:
      out.append("null");
      return;
    case JsonValue::Kind::boolean:
      out.append(*value.if_bool() ? "true" : "false");
      return;
    case JsonValue::Kind::unsigned_integer:
      write_integer(*value.if_unsigned(), out);
      return;
    case JsonValue::Kind::signed_integer:
      write_integer(*value.if_signed(), out);
      return;
    case JsonValue::Kind::floating:
      write_json_double(*value.if_floating(), out);
      return;
    case JsonValue::Kind::string:
      write_json_string(*value.if_string(), out);
      return;
    case JsonValue::Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const JsonValue& element : *value.if_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_compact(element, out);
      }
      out.push_back(']');
      return;
    }
    case JsonValue::Kind::object:
      break;
  }
  out.push_back('{');
  bool first = true;
  // Members come out in stored order, so equal objects give their keys in the same sequence.
  for (const auto& [key, member] : *value.if_object()) {
    if (!first) out.push_back(',');
    first = false;
    write_json_string(key, out);
    out.push_back(':');
    write_compact(member, out);
  }
  out.push_back('}');
}

std::string to_compact_json(const JsonValue& value) {
  std::string out;
  write_compact(value, out);
  return out;
}

}  // namespace adapter

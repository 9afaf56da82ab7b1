#pragma once

#include <bit>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace adapter {

class JsonValue;
struct JsonMember;

// The 64-bit word that a JsonValue is. Integers below 2^56 in magnitude stand for themselves
// (top byte 0x00 or 0xFF), and so do doubles outside the patterns below; every other value is a
// quiet-NaN pattern whose bits 48-50 are its tag and whose low 48 bits are a pointer, a flag or
// zero. User-space heap addresses on x86-64 and AArch64 Linux fit in 48 bits (the kernel hands
// out higher ones only to a mapping that asks for them).
namespace json_word {
enum class Tag : std::uint64_t {
  null,
  boolean,
  string,
  array,
  object,
  boxed_unsigned,
  boxed_signed,
  boxed_double
};
inline constexpr std::uint64_t k_tagged_base = 0x7FF8'0000'0000'0000;
inline constexpr std::uint64_t k_tagged_prefix = k_tagged_base >> 51;
inline constexpr std::uint64_t k_payload_mask = (std::uint64_t{1} << 48) - 1;
constexpr std::uint64_t tagged(Tag tag, std::uint64_t payload) {
  return k_tagged_base | static_cast<std::uint64_t>(tag) << 48 | payload;
}
inline std::uint64_t tagged_pointer(Tag tag, const void* pointer) {
  return tagged(tag, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pointer)));
}
template <typename T>
T* pointer(std::uint64_t word) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(word & k_payload_mask));
}
static_assert(sizeof(void*) == 8, "a value keeps pointers in 48 bits of a 64-bit word");
}  // namespace json_word

// A growable sequence of values, used like std::vector<JsonValue>. It is itself one tagged word
// (its storage block's address), so that a JsonValue holding an array is that word and the
// array needs no box of its own. Storage grows with realloc, which for large arrays remaps
// pages instead of copying them.
class JsonArray {
 public:
  using value_type = JsonValue;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = JsonValue&;
  using const_reference = const JsonValue&;
  using pointer = JsonValue*;
  using const_pointer = const JsonValue*;
  using iterator = JsonValue*;
  using const_iterator = const JsonValue*;

  JsonArray() noexcept = default;
  JsonArray(std::initializer_list<JsonValue> values);
  template <std::input_iterator It>
  JsonArray(It first, It last) {
    for (; first != last; ++first) emplace_back(*first);
  }
  JsonArray(const JsonArray& other);
  JsonArray(JsonArray&& other) noexcept : word_(std::exchange(other.word_, k_empty)) {}
  JsonArray& operator=(const JsonArray& other);
  JsonArray& operator=(JsonArray&& other) noexcept;
  ~JsonArray();

  iterator begin() noexcept { return data(); }
  iterator end() noexcept;
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept;
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  JsonValue* data() noexcept;
  const JsonValue* data() const noexcept;
  std::size_t size() const noexcept { return block() == nullptr ? 0 : block()->size; }
  std::size_t capacity() const noexcept { return block() == nullptr ? 0 : block()->capacity; }
  bool empty() const noexcept { return size() == 0; }
  JsonValue& operator[](std::size_t i);
  const JsonValue& operator[](std::size_t i) const;
  JsonValue& front();
  const JsonValue& front() const;
  JsonValue& back();
  const JsonValue& back() const;

  void reserve(std::size_t capacity) {
    if (capacity > this->capacity()) reallocate(capacity);
  }
  void shrink_to_fit() {
    if (capacity() != size()) reallocate(size());
  }
  template <typename... Args>
  JsonValue& emplace_back(Args&&... args);
  void push_back(const JsonValue& value);
  void push_back(JsonValue&& value);
  void pop_back();
  void clear() noexcept;

  friend bool operator==(const JsonArray& a, const JsonArray& b);

 private:
  friend class JsonValue;
  struct Block {
    std::size_t size;
    std::size_t capacity;
  };  // the elements follow
  static constexpr std::uint64_t k_empty = json_word::tagged(json_word::Tag::array, 0);

  Block* block() const noexcept { return json_word::pointer<Block>(word_); }
  void grow() { reallocate(capacity() < 4 ? 4 : capacity() * 2); }
  void reallocate(std::size_t capacity);

  std::uint64_t word_ = k_empty;
};

// Members sorted by key in ascending byte order, each key once; iterated in that order as
// (key, value) pairs. Like JsonArray it is one tagged word, the address of its storage block.
class JsonObject {
 public:
  using value_type = JsonMember;
  using size_type = std::size_t;
  using iterator = JsonMember*;
  using const_iterator = const JsonMember*;

  JsonObject() noexcept = default;
  JsonObject(const JsonObject& other);
  JsonObject(JsonObject&& other) noexcept : word_(std::exchange(other.word_, k_empty)) {}
  JsonObject& operator=(const JsonObject& other);
  JsonObject& operator=(JsonObject&& other) noexcept;
  ~JsonObject();

  iterator begin() noexcept { return members(); }
  iterator end() noexcept;
  const_iterator begin() const noexcept { return members(); }
  const_iterator end() const noexcept;
  std::size_t size() const noexcept { return block() == nullptr ? 0 : block()->size; }
  bool empty() const noexcept { return size() == 0; }

  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != end(); }
  std::size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  // The member under `key`, replaced by `value` when it was there; true when it was not.
  std::pair<iterator, bool> insert_or_assign(std::string_view key, JsonValue value);

  // For a reader that meets members in document order: adds a null member and returns its
  // value. A key met before reuses its member, since the later one wins. Large objects met out
  // of order are put right by restore_order(), which must run before the object is read.
  JsonValue& append_member(std::string_view key);
  void restore_order();

  friend bool operator==(const JsonObject& a, const JsonObject& b);

 private:
  friend class JsonValue;
  struct Block {
    std::size_t size;
    std::size_t capacity;
    bool out_of_order;
  };  // the members follow
  static constexpr std::uint64_t k_empty = json_word::tagged(json_word::Tag::object, 0);
  static constexpr std::size_t k_members_kept_in_order = 16;

  Block* block() const noexcept { return json_word::pointer<Block>(word_); }
  JsonMember* members() const noexcept;
  JsonMember* insert_at(JsonMember* position, std::string_view key, JsonValue value);
  void grow() { reallocate(capacity() < 4 ? 4 : capacity() * 2); }
  std::size_t capacity() const noexcept { return block() == nullptr ? 0 : block()->capacity; }
  void reallocate(std::size_t capacity);
  iterator lower_bound(std::string_view key) const;

  std::uint64_t word_ = k_empty;
};

// The dynamic JSON tree. Objects keep their members sorted by key in ascending byte order and
// are written in that order; setting an existing key replaces its value. Integers that are zero
// or above are held unsigned, negative ones signed.
//
// A value is one 64-bit word (see json_word), so that a decoded tree costs a few times its text
// rather than tens of times: the typed views of integers and most doubles point into the word
// itself, an array or object is the word of its JsonArray or JsonObject, and a string, a large
// integer or one of the few doubles whose bits the tags use has a heap box of its own. An empty
// string needs no box. Nothing holds a pointer into a word, so a value may be moved by copying
// its bytes (arrays and objects grow with realloc).
class JsonValue {
 public:
  using Array = JsonArray;
  using Object = JsonObject;

  enum class Kind { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };

  JsonValue() noexcept = default;
  JsonValue(std::nullptr_t) noexcept {}
  JsonValue(bool value) noexcept { set_bits(json_word::tagged(Tag::boolean, value ? 1 : 0)); }
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  JsonValue(I value) {
    if constexpr (std::is_signed_v<I>) {
      if (value < 0) {
        set_signed(static_cast<std::int64_t>(value));
        return;
      }
    }
    set_unsigned(static_cast<std::uint64_t>(value));
  }
  JsonValue(double value);
  JsonValue(std::string value);
  JsonValue(std::string_view value);
  JsonValue(const char* value) : JsonValue(std::string_view(value)) {}
  JsonValue(Array value) noexcept { set_bits(std::exchange(value.word_, Array::k_empty)); }
  JsonValue(Object value) noexcept { set_bits(std::exchange(value.word_, Object::k_empty)); }

  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept {
    set_bits(other.bits());
    other.set_bits(k_null);
  }
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept {
    if (this != &other) {
      release();
      set_bits(other.bits());
      other.set_bits(k_null);
    }
    return *this;
  }
  ~JsonValue() { release(); }

  static JsonValue object() { return JsonValue(Object{}); }
  static JsonValue array() { return JsonValue(Array{}); }
  // Holds a negative integer as signed even when a caller passes it through an unsigned path.
  static JsonValue signed_integer(std::int64_t value) {
    JsonValue v;
    v.set_signed(value);
    return v;
  }

  Kind kind() const noexcept {
    const std::uint64_t bits = this->bits();
    const std::uint64_t top = bits >> 56;
    if (top == 0) return Kind::unsigned_integer;
    if (top == 0xFF) return Kind::signed_integer;
    if ((bits >> 51) != json_word::k_tagged_prefix) return Kind::floating;
    // Indexed by Tag.
    static constexpr Kind k_of_tag[] = {
        Kind::null,   Kind::boolean,          Kind::string,         Kind::array,
        Kind::object, Kind::unsigned_integer, Kind::signed_integer, Kind::floating};
    return k_of_tag[(bits >> 48) & 7];
  }
  bool is_null() const { return bits() == k_null; }
  bool is_bool() const { return tag_is(Tag::boolean); }
  bool is_string() const { return tag_is(Tag::string); }
  bool is_array() const { return tag_is(Tag::array); }
  bool is_object() const { return tag_is(Tag::object); }
  bool is_number() const {
    const Kind k = kind();
    return k == Kind::unsigned_integer || k == Kind::signed_integer || k == Kind::floating;
  }

  // Typed views: nullptr when the value is of another kind. The const view of an empty string
  // points at one shared empty string; the mutable one gives the value its own.
  const bool* if_bool() const;
  const std::uint64_t* if_unsigned() const;
  const std::int64_t* if_signed() const;
  const double* if_floating() const;
  const std::string* if_string() const;
  const Array* if_array() const;
  const Object* if_object() const;
  std::string* if_string();
  Array* if_array();
  Object* if_object();

  // Replace the value with an empty string, array or object and give access to it, so that a
  // reader can build a tree in place without moving subtrees around.
  std::string& emplace_string();
  Array& emplace_array();
  Object& emplace_object();

  // Calls `f` with the held alternative: std::nullptr_t, bool, std::uint64_t, std::int64_t,
  // double, std::string, Array or Object.
  template <typename F>
  decltype(auto) visit(F&& f) const;

  // The member under exactly this key; nullptr when this is not an object or has no such key.
  const JsonValue* find(std::string_view key) const;

  // On an object: inserts or replaces the member. Turns a null value into an empty object first.
  JsonValue& set(std::string_view key, JsonValue value);
  // On an array: appends. Turns a null value into an empty array first.
  JsonValue& push_back(JsonValue value);

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  using Tag = json_word::Tag;
  static constexpr std::uint64_t k_null = json_word::tagged(Tag::null, 0);

  // An array or object is its handle; the other kinds are read through u, i or d. GCC reads a
  // union through any of its members, which the typed views rely on.
  union Word {
    std::uint64_t u;
    std::int64_t i;
    double d;
    JsonArray a;
    JsonObject o;
    Word() : u(k_null) {}
    ~Word() {}
  };

  std::uint64_t bits() const noexcept {
    std::uint64_t bits;
    std::memcpy(&bits, static_cast<const void*>(&word_), sizeof bits);
    return bits;
  }
  void set_bits(std::uint64_t bits) noexcept {
    std::memcpy(static_cast<void*>(&word_), &bits, sizeof bits);
  }
  bool tag_is(Tag tag) const {
    return (bits() & ~json_word::k_payload_mask) == json_word::tagged(tag, 0);
  }
  template <typename T>
  T* box() const {
    return json_word::pointer<T>(bits());
  }
  void set_box(Tag tag, const void* box) { set_bits(json_word::tagged_pointer(tag, box)); }
  void set_unsigned(std::uint64_t value) {
    if (value >> 56 == 0) {
      word_.u = value;
    } else {
      set_box(Tag::boxed_unsigned, new std::uint64_t(value));
    }
  }
  void set_signed(std::int64_t value) {
    if (static_cast<std::uint64_t>(value) >> 56 == 0xFF) {
      word_.i = value;
    } else {
      set_box(Tag::boxed_signed, new std::int64_t(value));
    }
  }
  void release() noexcept {
    // Only a pointer needs releasing; a null payload is an empty string, array or object.
    if ((bits() >> 51) == json_word::k_tagged_prefix && (bits() & json_word::k_payload_mask) != 0) {
      release_box();
    }
  }
  void release_box() noexcept;

  Word word_;
};

static_assert(sizeof(JsonValue) == 8);

// An object member's key: up to 23 bytes in place (most keys a client sends), longer ones in a
// heap block of their own.
// Read it as a std::string_view.
class JsonKey {
 public:
  explicit JsonKey(std::string_view text);
  JsonKey(const JsonKey& other) : JsonKey(other.view()) {}
  JsonKey(JsonKey&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.bytes_[k_tag_index] = 0;
  }
  JsonKey& operator=(const JsonKey& other) {
    if (this != &other) *this = JsonKey(other);
    return *this;
  }
  JsonKey& operator=(JsonKey&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(bytes_, other.bytes_, sizeof bytes_);
      other.bytes_[k_tag_index] = 0;
    }
    return *this;
  }
  ~JsonKey() { release(); }

  std::string_view view() const noexcept {
    const auto tag = static_cast<unsigned char>(bytes_[k_tag_index]);
    if (tag != k_on_heap) return {bytes_, tag};
    const char* text;
    std::uint64_t size;
    std::memcpy(&text, bytes_, sizeof text);
    std::memcpy(&size, bytes_ + 8, sizeof size);
    return {text, static_cast<std::size_t>(size)};
  }
  operator std::string_view() const noexcept { return view(); }
  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return view().size(); }

  friend bool operator==(const JsonKey& a, const JsonKey& b) { return a.view() == b.view(); }
  friend bool operator==(const JsonKey& a, std::string_view b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const JsonKey& a, const JsonKey& b) {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const JsonKey& a, std::string_view b) {
    return a.view() <=> b;
  }

 private:
  static constexpr std::size_t k_tag_index = 23;  // the in-place length, or k_on_heap
  static constexpr unsigned char k_on_heap = 0xFF;
  void release() noexcept {
    if (static_cast<unsigned char>(bytes_[k_tag_index]) == k_on_heap) delete[] view().data();
  }

  char bytes_[24];
};

// Named like std::pair's members, so that code written for a map of members reads the same.
struct JsonMember {
  JsonKey first;
  JsonValue second;
  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

inline JsonValue* JsonArray::data() noexcept {
  return block() == nullptr ? nullptr : reinterpret_cast<JsonValue*>(block() + 1);
}
inline const JsonValue* JsonArray::data() const noexcept {
  return block() == nullptr ? nullptr : reinterpret_cast<const JsonValue*>(block() + 1);
}
template <typename... Args>
JsonValue& JsonArray::emplace_back(Args&&... args) {
  if (size() == capacity()) grow();
  JsonValue* slot = new (data() + block()->size) JsonValue(std::forward<Args>(args)...);
  ++block()->size;
  return *slot;
}
inline void JsonArray::push_back(const JsonValue& value) { emplace_back(value); }
inline void JsonArray::push_back(JsonValue&& value) { emplace_back(std::move(value)); }
inline void JsonArray::pop_back() { data()[--block()->size].~JsonValue(); }

inline JsonValue* JsonArray::end() noexcept { return data() + size(); }
inline const JsonValue* JsonArray::end() const noexcept { return data() + size(); }
inline JsonValue& JsonArray::operator[](std::size_t i) { return data()[i]; }
inline const JsonValue& JsonArray::operator[](std::size_t i) const { return data()[i]; }
inline JsonValue& JsonArray::front() { return data()[0]; }
inline const JsonValue& JsonArray::front() const { return data()[0]; }
inline JsonValue& JsonArray::back() { return data()[size() - 1]; }
inline const JsonValue& JsonArray::back() const { return data()[size() - 1]; }

inline JsonMember* JsonObject::members() const noexcept {
  return block() == nullptr ? nullptr : reinterpret_cast<JsonMember*>(block() + 1);
}
inline JsonMember* JsonObject::end() noexcept { return members() + size(); }
inline const JsonMember* JsonObject::end() const noexcept { return members() + size(); }


template <typename F>
decltype(auto) JsonValue::visit(F&& f) const {
  switch (kind()) {
    case Kind::null:
      return std::forward<F>(f)(nullptr);
    case Kind::boolean:
      return std::forward<F>(f)(*if_bool());
    case Kind::unsigned_integer:
      return std::forward<F>(f)(*if_unsigned());
    case Kind::signed_integer:
      return std::forward<F>(f)(*if_signed());
    case Kind::floating:
      return std::forward<F>(f)(*if_floating());
    case Kind::string:
      return std::forward<F>(f)(*if_string());
    case Kind::array:
      return std::forward<F>(f)(*if_array());
    case Kind::object:
      break;
  }
  return std::forward<F>(f)(*if_object());
}

// The compact encoding: no white space, object members in key order, shortest round-trip
// floats (".0" where they would read as integers, NaN and infinities as null), control bytes,
// quote and backslash escaped, every other byte copied as it is.
void write_compact(const JsonValue& value, std::string& out);
std::string to_compact_json(const JsonValue& value);

// The first byte in [p, end) that a JSON string cannot hold as it is (a quote, a backslash or a
// control byte), or `end`. Both the reader and the writer spend most of their time here on long
// strings, so it takes eight bytes per step.
inline const char* find_json_string_special(const char* p, const char* const end) {
#if defined(__SSE2__)
  // Sixteen bytes per step where the text allows: most strings are short, and the scan stops at
  // their closing quote, well inside the line.
  const __m128i quote16 = _mm_set1_epi8('"');
  const __m128i backslash16 = _mm_set1_epi8('\\');
  const __m128i below_space16 = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(bytes, below_space16), below_space16);
    const __m128i hits = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, quote16), _mm_cmpeq_epi8(bytes, backslash16)), control);
    const int mask = _mm_movemask_epi8(hits);
    if (mask != 0) return p + std::countr_zero(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  constexpr std::uint64_t k_ones = 0x0101010101010101;
  constexpr std::uint64_t k_high_bits = 0x8080808080808080;
  const auto is_special = [](unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; };
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const std::uint64_t quote = word ^ (k_ones * '"');
    const std::uint64_t backslash = word ^ (k_ones * '\\');
    // Each term flags bytes that are zero (or below 0x20 for the last); borrows can only flag
    // bytes above a true hit, so the lowest flagged byte is always exact. Bytes of multi-byte
    // characters (0x80 and above) are never flagged.
    const std::uint64_t hits = (((quote - k_ones) & ~quote) | ((backslash - k_ones) & ~backslash) |
                                ((word - k_ones * 0x20) & ~word)) &
                               k_high_bits;
    if (hits != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return p + (std::countr_zero(hits) >> 3);
      } else {
        return p + (std::countl_zero(hits) >> 3);
      }
    }
    p += 8;
  }
  while (p != end && !is_special(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// A JSON string literal, quotes included, escaped as the compact encoding escapes it.
void write_json_string(std::string_view text, std::string& out);
// The same without the quotes into raw memory with room for json_string_bound(text) bytes, so
// that pieces of one string can be written one after another; returns the end.
char* put_json_string_body(std::string_view text, char* out);
// The string literal, quotes included, into raw memory as above.
inline char* put_json_string(std::string_view text, char* out) {
  *out++ = '"';
  out = put_json_string_body(text, out);
  *out++ = '"';
  return out;
}
constexpr std::size_t json_string_bound(std::string_view text) { return 6 * text.size() + 2; }
void write_json_double(double value, std::string& out);
void write_json_unsigned(std::uint64_t value, std::string& out);

// The shortest decimal digits that read back as `value` (finite), without sign or point, and
// the decimal exponent k of its magnitude: the value is 0.digits times 10^k, so it lies in
// [10^(k-1), 10^k). Zero has the digits "0" and k = 1.
struct ShortestDigits {
  bool negative = false;
  char digits[20] = {};
  int count = 0;
  int k = 0;
  std::string_view text() const { return {digits, static_cast<std::size_t>(count)}; }
};
ShortestDigits shortest_digits(double value);

}  // namespace adapter

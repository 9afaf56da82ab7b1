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

class JsonArray;
class JsonObject;

// The dynamic JSON tree. Objects keep their members sorted by key in ascending byte order and
// are written in that order; setting an existing key replaces its value. Integers that are zero
// or above are held unsigned, negative ones signed.
//
// A value is one 64-bit word, so that a decoded tree costs a few times its text rather than tens
// of times: integers below 2^56 in magnitude and most doubles are held in the word itself (the
// typed views point into it), everything else in the low 48 bits of a quiet-NaN pattern, as a
// flag or a pointer to its own heap box. An empty string, array or object needs no box. The word
// holds no pointer into itself, so a value may be moved by copying its bytes (arrays grow with
// realloc).
class JsonValue {
 public:
  using Array = JsonArray;
  using Object = JsonObject;

  enum class Kind { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };

  JsonValue() noexcept = default;
  JsonValue(std::nullptr_t) noexcept {}
  JsonValue(bool value) noexcept { word_.u = tagged(Tag::boolean, value ? 1 : 0); }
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
  JsonValue(Array value);
  JsonValue(Object value);

  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept : word_(other.word_) { other.word_.u = k_null; }
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept {
    if (this != &other) {
      release();
      word_ = other.word_;
      other.word_.u = k_null;
    }
    return *this;
  }
  ~JsonValue() { release(); }

  static JsonValue object();
  static JsonValue array();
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
    if ((bits >> 51) != k_boxed_prefix) return Kind::floating;
    static constexpr Kind k_of_tag[] = {Kind::null,   Kind::boolean,          Kind::string,
                                 Kind::array,  Kind::object,           Kind::unsigned_integer,
                                 Kind::signed_integer, Kind::floating};
    return k_of_tag[(bits >> 48) & 7];
  }
  bool is_null() const { return bits() == k_null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_string() const { return tag_is(Tag::string); }
  bool is_array() const { return tag_is(Tag::array); }
  bool is_object() const { return tag_is(Tag::object); }
  bool is_number() const {
    const Kind k = kind();
    return k == Kind::unsigned_integer || k == Kind::signed_integer || k == Kind::floating;
  }

  // Typed views: nullptr when the value is of another kind. The const views of an empty string,
  // array or object point at one shared empty instance; the mutable ones give the value its own.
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
  // The low three bits of the 16 after the quiet-NaN prefix; the order is fixed by k_of_tag.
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
  static constexpr std::uint64_t k_boxed_prefix = 0x7FF8'0000'0000'0000 >> 51;
  static constexpr std::uint64_t k_payload_mask = (std::uint64_t{1} << 48) - 1;
  static constexpr std::uint64_t tagged(Tag tag, std::uint64_t payload) {
    return 0x7FF8'0000'0000'0000 | static_cast<std::uint64_t>(tag) << 48 | payload;
  }
  static constexpr std::uint64_t k_null = 0x7FF8'0000'0000'0000;  // tagged(Tag::null, 0)

  // The member last written is the one the typed views point at.
  union Word {
    std::uint64_t u;
    std::int64_t i;
    double d;
  };

  std::uint64_t bits() const noexcept { return std::bit_cast<std::uint64_t>(word_); }
  bool tag_is(Tag tag) const {
    return (bits() & ~k_payload_mask) == tagged(tag, 0);
  }
  template <typename T>
  T* box() const {
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(bits() & k_payload_mask));
  }
  template <typename T>
  void set_box(Tag tag, T* box) {
    word_.u = tagged(tag, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(box)));
  }
  void set_unsigned(std::uint64_t value);
  void set_signed(std::int64_t value);
  void release() noexcept {
    // Only boxes have a pointer; a null payload is an empty string, array or object.
    if ((bits() >> 51) == k_boxed_prefix && (bits() & k_payload_mask) != 0) release_box();
  }
  void release_box() noexcept;

  Word word_{.u = k_null};
};

static_assert(sizeof(JsonValue) == 8);

// A growable sequence of values, used like std::vector<JsonValue>. Its storage grows with
// realloc, which for large arrays remaps pages instead of copying them.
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
  JsonArray(std::initializer_list<JsonValue> values) { assign(values.begin(), values.end()); }
  template <std::input_iterator It>
  JsonArray(It first, It last) {
    for (; first != last; ++first) emplace_back(*first);
  }
  JsonArray(const JsonArray& other) { assign(other.begin(), other.end()); }
  JsonArray(JsonArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  JsonArray& operator=(const JsonArray& other);
  JsonArray& operator=(JsonArray&& other) noexcept;
  ~JsonArray();

  iterator begin() noexcept { return data_; }
  iterator end() noexcept { return data_ + size_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  const_iterator cbegin() const noexcept { return data_; }
  const_iterator cend() const noexcept { return data_ + size_; }
  JsonValue* data() noexcept { return data_; }
  const JsonValue* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  JsonValue& operator[](std::size_t i) { return data_[i]; }
  const JsonValue& operator[](std::size_t i) const { return data_[i]; }
  JsonValue& front() { return data_[0]; }
  const JsonValue& front() const { return data_[0]; }
  JsonValue& back() { return data_[size_ - 1]; }
  const JsonValue& back() const { return data_[size_ - 1]; }

  void reserve(std::size_t capacity) {
    if (capacity > capacity_) reallocate(capacity);
  }
  void shrink_to_fit() {
    if (capacity_ != size_) reallocate(size_);
  }
  template <typename... Args>
  JsonValue& emplace_back(Args&&... args) {
    if (size_ == capacity_) grow();
    JsonValue* slot = new (data_ + size_) JsonValue(std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }
  void push_back(const JsonValue& value) { emplace_back(value); }
  void push_back(JsonValue&& value) { emplace_back(std::move(value)); }
  void pop_back() { data_[--size_].~JsonValue(); }
  void clear() noexcept;

  friend bool operator==(const JsonArray& a, const JsonArray& b);

 private:
  template <typename It>
  void assign(It first, It last) {
    reserve(static_cast<std::size_t>(std::distance(first, last)));
    for (; first != last; ++first) emplace_back(*first);
  }
  void grow() { reallocate(capacity_ < 4 ? 4 : capacity_ * 2); }
  void reallocate(std::size_t capacity);

  JsonValue* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// An object member's key: up to 15 bytes in place, longer ones in a heap block of their own.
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
    return {text, static_cast<std::size_t>(size & ~(std::uint64_t{0xFF} << 56))};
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
  static constexpr std::size_t k_tag_index = 15;  // the in-place length, or k_on_heap
  static constexpr unsigned char k_on_heap = 0xFF;
  void release() noexcept {
    if (static_cast<unsigned char>(bytes_[k_tag_index]) == k_on_heap) delete[] view().data();
  }

  char bytes_[16];
};

// Named like std::pair's members, so that code written for a map of members reads the same.
struct JsonMember {
  JsonKey first;
  JsonValue second;
  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

// Members sorted by key in ascending byte order, each key once; iterated in that order as
// (key, value) pairs.
class JsonObject {
 public:
  using value_type = JsonMember;
  using size_type = std::size_t;
  using iterator = JsonMember*;
  using const_iterator = const JsonMember*;

  JsonObject() noexcept = default;
  JsonObject(const JsonObject& other);
  JsonObject(JsonObject&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        out_of_order_(std::exchange(other.out_of_order_, false)) {}
  JsonObject& operator=(const JsonObject& other);
  JsonObject& operator=(JsonObject&& other) noexcept;
  ~JsonObject();

  iterator begin() noexcept { return data_; }
  iterator end() noexcept { return data_ + size_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != end(); }
  std::size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  // The member under `key`, replaced by `value` when it was there; true when it was not.
  std::pair<iterator, bool> insert_or_assign(std::string_view key, JsonValue value);

  // For a reader that meets members in document order: appends a null member and returns its
  // value. A key equal to the last one reuses that member, since the later one wins; any other
  // order is put right by restore_order(), which must run before the object is read.
  JsonValue& append_member(std::string_view key);
  void restore_order();

  friend bool operator==(const JsonObject& a, const JsonObject& b);

 private:
  static constexpr std::size_t k_members_kept_in_order = 16;

  void grow();
  void reallocate(std::size_t capacity);
  iterator lower_bound(std::string_view key) const;

  JsonMember* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool out_of_order_ = false;
};

inline JsonValue JsonValue::object() { return JsonValue(Object{}); }
inline JsonValue JsonValue::array() { return JsonValue(Array{}); }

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
void write_json_double(double value, std::string& out);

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

// The one JSON value of the system, its reader, its two writers and its
// truth value.
// Objects keep insertion order and unique keys; lookups are linear scans.
// Nothing here is shared between threads, locks anything or does I/O.
#pragma once

#include <algorithm>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <initializer_list>
#include <iosfwd>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum class JsonKind : std::uint8_t { Null, Flag, Number, Text, List, Object };

struct JsonValue;

// A value is 16 bytes: its kind and flag, then one 8-byte word that is either
// the number or a pointer to the value's text, items or entries. A pointer is
// kept inside a negative quiet NaN with tag bits no arithmetic or parse ever
// produces, so the word tells by itself whether it holds a block and which
// kind: a big plan answer is millions of coordinates, and 16 bytes a value
// keeps its tree within about 3 bytes per byte of text.
namespace json_word {

inline constexpr std::uint64_t kAddressMask = (std::uint64_t{1} << 48) - 1;
inline constexpr std::uint64_t kTextTag = std::uint64_t{0xFFFD} << 48;
inline constexpr std::uint64_t kItemsTag = std::uint64_t{0xFFFE} << 48;
inline constexpr std::uint64_t kEntriesTag = std::uint64_t{0xFFFF} << 48;

inline bool holds_block(double word) {
  return (std::bit_cast<std::uint64_t>(word) & ~kAddressMask) >= kTextTag;
}

inline void* block_of(double word, std::uint64_t tag) {
  const auto bits = std::bit_cast<std::uint64_t>(word);
  if ((bits & ~kAddressMask) != tag) return nullptr;
  return reinterpret_cast<void*>(bits & kAddressMask);
}

inline double word_of(const void* block, std::uint64_t tag) {
  const auto address = reinterpret_cast<std::uint64_t>(block);
  if (address & ~kAddressMask) std::abort();  // outside the 48-bit user address space
  return std::bit_cast<double>(address | tag);
}

// Frees whatever block the word holds; a plain number is left alone.
void release(double word) noexcept;
// The word of a deep copy: a new block, or the same number.
double clone(double word);

}  // namespace json_word

// A growable array in one heap block (size and capacity in front of the
// elements), held as a tagged word: the items of a list and the entries of an
// object.
template <class T, std::uint64_t Tag>
class JsonArray {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;

  JsonArray() noexcept = default;
  JsonArray(std::initializer_list<T> init) {
    reserve(init.size());
    for (const T& x : init) push_back(x);
  }
  JsonArray(const JsonArray& other) {
    reserve(other.size());
    for (const T& x : other) push_back(x);
  }
  JsonArray(JsonArray&& other) noexcept : word_(other.word_) { other.word_ = 0.0; }
  JsonArray& operator=(const JsonArray& other) {
    if (this != &other) {
      JsonArray copy(other);
      swap(copy);
    }
    return *this;
  }
  JsonArray& operator=(JsonArray&& other) noexcept {
    JsonArray taken(std::move(other));
    swap(taken);
    return *this;
  }
  ~JsonArray() { free_block(word_); }

  void swap(JsonArray& other) noexcept { std::swap(word_, other.word_); }

  size_type size() const { return header() ? header()->size : 0; }
  size_type capacity() const { return header() ? header()->capacity : 0; }
  bool empty() const { return size() == 0; }
  T* data() { return header() ? elements(header()) : nullptr; }
  const T* data() const { return header() ? elements(header()) : nullptr; }
  iterator begin() { return data(); }
  iterator end() { return data() + size(); }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size(); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  T& operator[](size_type i) { return data()[i]; }
  const T& operator[](size_type i) const { return data()[i]; }
  T& at(size_type i) {
    if (i >= size()) throw std::out_of_range("JsonArray::at");
    return data()[i];
  }
  const T& at(size_type i) const {
    if (i >= size()) throw std::out_of_range("JsonArray::at");
    return data()[i];
  }
  T& front() { return data()[0]; }
  const T& front() const { return data()[0]; }
  T& back() { return data()[size() - 1]; }
  const T& back() const { return data()[size() - 1]; }

  void reserve(size_type wanted) {
    if (wanted > capacity()) regrow(wanted);
  }
  void push_back(const T& x) { emplace_back(x); }
  void push_back(T&& x) { emplace_back(std::move(x)); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    const size_type n = size();
    if (n == capacity()) {
      // The argument may live in this array: build it before regrowing.
      T made(std::forward<Args>(args)...);
      regrow(n < 4 ? 4 : n * 2);
      T* slot = ::new (static_cast<void*>(elements(header()) + n)) T(std::move(made));
      ++header()->size;
      return *slot;
    }
    T* slot = ::new (static_cast<void*>(elements(header()) + n)) T(std::forward<Args>(args)...);
    ++header()->size;
    return *slot;
  }
  void pop_back() {
    back().~T();
    --header()->size;
  }
  void clear() {
    while (!empty()) pop_back();
  }
  iterator erase(const_iterator position) { return erase(position, position + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    T* const base = data();
    const auto from = static_cast<size_type>(first - base);
    const auto count = static_cast<size_type>(last - first);
    if (count == 0) return base + from;
    const size_type n = size();
    for (size_type i = from; i + count < n; ++i) base[i] = std::move(base[i + count]);
    for (size_type i = 0; i < count; ++i) pop_back();
    return data() + from;
  }

  // Like std::erase_if on a vector (called unqualified).
  template <class Pred>
  friend size_type erase_if(JsonArray& xs, Pred pred) {
    T* const kept_end = std::remove_if(xs.begin(), xs.end(), pred);
    const auto removed = static_cast<size_type>(xs.end() - kept_end);
    xs.erase(kept_end, xs.end());
    return removed;
  }

  // An array of exactly `count` elements moved from `source`, in one block.
  static JsonArray take(T* source, size_type count) {
    JsonArray out;
    if (count == 0) return out;
    out.regrow(count);
    T* const to = elements(out.header());
    for (size_type i = 0; i < count; ++i) ::new (static_cast<void*>(to + i)) T(std::move(source[i]));
    out.header()->size = static_cast<std::uint32_t>(count);
    return out;
  }

  // Used by the value's own copy and release, which see only the word.
  static void free_block(double word) noexcept {
    auto* const h = static_cast<Header*>(json_word::block_of(word, Tag));
    if (h == nullptr) return;
    T* const xs = elements(h);
    for (std::uint32_t i = 0; i < h->size; ++i) xs[i].~T();
    ::operator delete(h);
  }
  static double copy_block(double word) {
    const auto* const h = static_cast<const Header*>(json_word::block_of(word, Tag));
    JsonArray copy;
    copy.reserve(h->size);
    for (std::uint32_t i = 0; i < h->size; ++i) copy.push_back(elements(h)[i]);
    return copy.release_word();
  }
  double release_word() noexcept {
    const double word = word_;
    word_ = 0.0;
    return word;
  }

 private:
  struct Header {
    std::uint32_t size;
    std::uint32_t capacity;
  };

  static T* elements(Header* h) { return reinterpret_cast<T*>(h + 1); }
  static const T* elements(const Header* h) { return reinterpret_cast<const T*>(h + 1); }
  Header* header() const { return static_cast<Header*>(json_word::block_of(word_, Tag)); }

  void regrow(size_type wanted) {
    static_assert(alignof(T) <= alignof(Header) * 2 && sizeof(Header) % alignof(T) == 0);
    if (wanted > UINT32_MAX) throw std::length_error("JsonArray");
    auto* const fresh = static_cast<Header*>(::operator new(sizeof(Header) + wanted * sizeof(T)));
    fresh->capacity = static_cast<std::uint32_t>(wanted);
    fresh->size = 0;
    if (Header* const old = header()) {
      T* const from = elements(old);
      T* const to = elements(fresh);
      for (std::uint32_t i = 0; i < old->size; ++i) {
        ::new (static_cast<void*>(to + i)) T(std::move(from[i]));
        from[i].~T();
      }
      fresh->size = old->size;
      ::operator delete(old);
    }
    word_ = json_word::word_of(fresh, Tag);
  }

  // Kept as a double so that a value's number and its block word are one
  // object type to the compiler.
  double word_ = 0.0;
};

// A value's text: a string in its own block, read as a std::string.
class JsonText {
 public:
  JsonText() noexcept = default;
  explicit JsonText(std::string text) { assign(std::move(text)); }
  explicit JsonText(std::string_view text) { assign(std::string(text)); }
  explicit JsonText(const char* text) { assign(std::string(text)); }
  JsonText(const JsonText& other) : word_(json_word::clone(other.word_)) {}
  JsonText(JsonText&& other) noexcept : word_(other.word_) { other.word_ = 0.0; }
  JsonText& operator=(const JsonText& other) {
    if (this != &other) assign(other.str());
    return *this;
  }
  JsonText& operator=(JsonText&& other) noexcept {
    std::swap(word_, other.word_);
    return *this;
  }
  JsonText& operator=(std::string text) {
    assign(std::move(text));
    return *this;
  }
  JsonText& operator=(std::string_view text) {
    assign(std::string(text));
    return *this;
  }
  JsonText& operator=(const char* text) {
    assign(std::string(text));
    return *this;
  }
  ~JsonText() { json_word::release(word_); }

  const std::string& str() const {
    static const std::string kEmpty;
    const auto* const s = static_cast<const std::string*>(json_word::block_of(word_, json_word::kTextTag));
    return s ? *s : kEmpty;
  }
  operator const std::string&() const { return str(); }
  operator std::string_view() const { return str(); }

  std::size_t size() const { return str().size(); }
  std::size_t length() const { return str().size(); }
  bool empty() const { return str().empty(); }
  const char* data() const { return str().data(); }
  const char* c_str() const { return str().c_str(); }
  std::string::const_iterator begin() const { return str().begin(); }
  std::string::const_iterator end() const { return str().end(); }
  char operator[](std::size_t i) const { return str()[i]; }
  char front() const { return str().front(); }
  char back() const { return str().back(); }
  std::string substr(std::size_t pos = 0, std::size_t n = std::string::npos) const { return str().substr(pos, n); }
  std::size_t find(std::string_view s, std::size_t pos = 0) const { return str().find(s, pos); }
  std::size_t find(char c, std::size_t pos = 0) const { return str().find(c, pos); }
  std::size_t rfind(std::string_view s, std::size_t pos = std::string::npos) const { return str().rfind(s, pos); }
  std::size_t rfind(char c, std::size_t pos = std::string::npos) const { return str().rfind(c, pos); }
  bool starts_with(std::string_view s) const { return str().starts_with(s); }
  bool starts_with(char c) const { return str().starts_with(c); }
  bool ends_with(std::string_view s) const { return str().ends_with(s); }
  bool ends_with(char c) const { return str().ends_with(c); }
  int compare(std::string_view s) const { return str().compare(s); }

  friend bool operator==(const JsonText& a, const JsonText& b) { return a.str() == b.str(); }
  friend bool operator==(const JsonText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const JsonText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const JsonText& a, const char* b) { return a.str() == b; }
  friend auto operator<=>(const JsonText& a, const JsonText& b) { return a.str() <=> b.str(); }
  friend auto operator<=>(const JsonText& a, std::string_view b) { return std::string_view(a.str()) <=> b; }
  friend std::string operator+(const JsonText& a, std::string_view b) { return std::string(a.str()).append(b); }
  friend std::string operator+(std::string_view a, const JsonText& b) { return std::string(a).append(b.str()); }
  friend std::string operator+(const JsonText& a, const char* b) { return a.str() + b; }
  friend std::string operator+(const char* a, const JsonText& b) { return a + b.str(); }
  friend std::string operator+(const JsonText& a, const std::string& b) { return a.str() + b; }
  friend std::string operator+(const std::string& a, const JsonText& b) { return a + b.str(); }
  friend std::string operator+(const JsonText& a, char b) { return a.str() + b; }
  friend std::string operator+(char a, const JsonText& b) { return a + b.str(); }
  friend std::ostream& operator<<(std::ostream& out, const JsonText& text);

  static double copy_block(double word) {
    return JsonText(*static_cast<const std::string*>(json_word::block_of(word, json_word::kTextTag))).release_word();
  }
  static void free_block(double word) noexcept {
    delete static_cast<std::string*>(json_word::block_of(word, json_word::kTextTag));
  }
  double release_word() noexcept {
    const double word = word_;
    word_ = 0.0;
    return word;
  }

 private:
  void assign(std::string text) {
    if (auto* const s = static_cast<std::string*>(json_word::block_of(word_, json_word::kTextTag))) {
      *s = std::move(text);
      return;
    }
    json_word::release(word_);
    word_ = 0.0;
    word_ = json_word::word_of(new std::string(std::move(text)), json_word::kTextTag);
  }

  double word_ = 0.0;
};

using JsonItems = JsonArray<JsonValue, json_word::kItemsTag>;
using JsonEntry = std::pair<std::string, JsonValue>;
using JsonEntries = JsonArray<JsonEntry, json_word::kEntriesTag>;

// A tagged value. Only the member that matches `kind` is meaningful. The
// number, the text, the items and the entries share one word: the others read
// as empty (a text, list or object reads as NaN through `number`).
struct JsonValue {
  JsonKind kind = JsonKind::Null;
  bool flag = false;
  union {
    double number = 0.0;
    JsonText text;
    JsonItems items;
    JsonEntries entries;
  };

  JsonValue() noexcept {}
  JsonValue(const JsonValue& other) : kind(other.kind), flag(other.flag), number(json_word::clone(other.number)) {}
  JsonValue(JsonValue&& other) noexcept : kind(other.kind), flag(other.flag), number(other.number) {
    if (json_word::holds_block(other.number)) other.number = 0.0;
  }
  JsonValue& operator=(const JsonValue& other) {
    if (this == &other) return *this;
    const double word = json_word::clone(other.number);
    kind = other.kind;
    flag = other.flag;
    json_word::release(number);
    number = word;
    return *this;
  }
  // The source may be inside this value's own tree: take it before releasing.
  JsonValue& operator=(JsonValue&& other) noexcept {
    if (this == &other) return *this;
    const double word = other.number;
    if (json_word::holds_block(word)) other.number = 0.0;
    const JsonKind taken_kind = other.kind;
    const bool taken_flag = other.flag;
    json_word::release(number);
    number = word;
    kind = taken_kind;
    flag = taken_flag;
    return *this;
  }
  ~JsonValue() { json_word::release(number); }

  static JsonValue null() { return {}; }
  static JsonValue boolean(bool b) {
    JsonValue v;
    v.kind = JsonKind::Flag;
    v.flag = b;
    return v;
  }
  static JsonValue num(double d) {
    JsonValue v;
    v.kind = JsonKind::Number;
    v.number = d;
    return v;
  }
  static JsonValue str(std::string s) {
    JsonValue v;
    v.kind = JsonKind::Text;
    v.number = JsonText(std::move(s)).release_word();
    return v;
  }
  static JsonValue list(JsonItems xs = {}) {
    JsonValue v;
    v.kind = JsonKind::List;
    v.number = xs.release_word();
    return v;
  }
  static JsonValue object(JsonEntries es = {}) {
    JsonValue v;
    v.kind = JsonKind::Object;
    v.number = es.release_word();
    return v;
  }

  bool is_null() const { return kind == JsonKind::Null; }
  bool is_flag() const { return kind == JsonKind::Flag; }
  bool is_number() const { return kind == JsonKind::Number; }
  bool is_text() const { return kind == JsonKind::Text; }
  bool is_list() const { return kind == JsonKind::List; }
  bool is_object() const { return kind == JsonKind::Object; }

  // Object lookup by exact key bytes; nullptr when absent or not an object.
  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);
};

static_assert(sizeof(JsonValue) == 16);

std::expected<JsonValue, std::string> parse_json(std::string_view text);
// The value of one hexadecimal digit of either case; -1 for anything else.
int hex_digit(char c);
// A value's truth: null, false, 0, "", [] and {} are false, everything else
// (NaN too) is true.
bool json_truthy(const JsonValue& value);

void write_json_compact(const JsonValue& value, std::string& out);
void write_json_pretty(const JsonValue& value, std::string& out, int depth = 0);
void write_json_string(std::string_view text, std::string& out);
// One number as the compact writer writes it (not finite: null); for callers
// that stream a document without building the tree.
void write_json_number(double x, std::string& out);
// units * 10^-decimals (units below 2^53, decimals 0 to 22) as the writer lays
// out a number with those digits: trailing zeros dropped, never an exponent.
void write_json_decimal(std::uint64_t units, int decimals, std::string& out);
std::string to_json_compact(const JsonValue& value);  // convenience: a fresh string

// Replaces an existing key in place or appends; a non-object target is left alone.
void json_set_key(JsonValue& target, std::string_view key, JsonValue value);

JsonValue clone_json_value(const JsonValue& value);
JsonItems clone_json_items(const JsonItems& items);
JsonEntries clone_json_entries(const JsonEntries& entries);

JsonValue json_string(std::string_view text);
JsonValue json_string_array(std::vector<std::string> texts);

// The machinery behind json.h: the pull reader, the writer, the per-type
// traits and the record templates. Included by json.h only.
//
// Adding a kind: specialise json::Traits<T> with
//   static bool read(Reader& r, T& out);   // false: r holds the error
//   static void write(Writer& w, const T& value);
//   static std::string expected();         // "a string", "u64", ...
// (see rfc3339.h for an example).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace json {

// A JSON number as read: exact unsigned / negative integers, or a double
// (anything with a fraction or exponent, or out of 64-bit range).
struct Number {
  enum class Kind { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

// How a value found in the text is named in "invalid type" messages:
// null, boolean `true`, integer `5`, floating point `1.5`, string "a", ...
std::string describe_number(const Number& n);
std::string describe_string(std::string_view s);
// Shortest text that reads back as `d`; whole values keep ".0", large and
// tiny ones use an exponent ("1e300"). Used by the writer too.
std::string format_double(double d);

// Strict RFC 8259 pull reader over UTF-8 text. It keeps only a byte index;
// line and column are worked out when an error is raised. Every operation
// that can fail returns false (or -1) and records the first error.
class Reader {
 public:
  Reader(std::string_view text, Source source) : text_(text), source_(source) {}

  Source source() const { return source_; }

  // Where the outermost record notes its absent defaulted fields (none: not
  // noted). Records nested inside it note nothing.
  void note_absent_in(AbsentFields* absent) { absent_ = absent; }
  void note_absent(std::string_view key) {
    if (absent_ && depth_ == 0) absent_->push_back(key);
  }

  // Skips white space (space, tab, line feed, carriage return) and gives the
  // next byte without consuming it, or -1 at the end of the text.
  int peek() {
    while (pos_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++pos_;
    }
    return -1;
  }
  void eat() { ++pos_; }
  std::size_t offset() const { return pos_; }
  std::string_view text() const { return text_; }

  // Error reporting. fail_peek places the error after the byte just peeked
  // (it counts as consumed); fail_here after what was consumed.
  bool fail_peek(std::string_view message);
  bool fail_here(std::string_view message);
  // "invalid type: <found>, expected <what>". Consumes a scalar to describe
  // it (a container is named without being read); a token that is no value
  // gives its syntax error instead.
  bool fail_type(std::string_view expected);
  // "invalid value: <found>, expected <what>" for a value already read.
  bool fail_value(std::string_view found, std::string_view expected);
  bool fail_type_found(std::string_view found, std::string_view expected);

  bool failed() const { return failed_; }
  const std::string& error_message() const { return error_; }
  // The message, with " at line L column C" for file text.
  std::string error_text() const;

  // Scalars; call after peek() showed the first byte.
  // `null`, `true`, `false`: the whole word must follow.
  bool read_literal(std::string_view word);
  // A string value into `out` (decoded); the next byte must be '"'.
  bool read_string(std::string& out);
  // A string without keeping it (still checked).
  bool skip_string();
  // A number; the next byte must be '-' or a digit.
  bool read_number(Number& out);
  // A number checked for its syntax only, never converted, so any value
  // that RFC 8259 allows passes (an unknown key's 1e400 included).
  bool skip_number();

  // Skips one value of any shape, however deeply it nests (no recursion).
  bool skip_value();

  // Nesting guard for containers read with recursion (limit 128 levels).
  // Call with the opening bracket peeked.
  bool enter();
  void leave() { --depth_; }

  // Array elements, after '[' was eaten: 1 when an element follows, 0 when
  // ']' is next (not consumed), -1 on error. `first` starts true.
  int next_element(bool& first);
  // Object members, after '{' was eaten: 1 with `key` set (valid until the
  // next key is read), 0 when '}' is next (not consumed), -1 on error.
  int next_key(bool& first, std::string_view& key);
  // The ':' between a key and its value.
  bool object_colon();
  // The closing ']' / '}' (refusing anything else there).
  bool end_array();
  bool end_object();
  // Only white space may remain.
  bool finish();

 private:
  bool string_body(std::string* out);
  // read_number (converted set) or skip_number (null).
  bool scan_number(Number* converted);
  bool hex_escape(std::uint16_t& unit);
  bool fail_at(std::size_t offset, std::string_view message);

  std::string_view text_;
  Source source_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool failed_ = false;
  std::size_t error_offset_ = 0;
  std::string error_;
  std::string key_;
  AbsentFields* absent_ = nullptr;
};

// Builds JSON text, compact or pretty (two-space indent, one member or
// element per line, "key": value, empty containers as [] and {}).
class Writer {
 public:
  explicit Writer(Style style) : style_(style) {}

  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  // Before each array element.
  void element() { separate(); }
  // Before each member's value.
  void key(std::string_view k) {
    separate();
    string(k);
    out_ += style_ == Style::Pretty ? ": " : ":";
  }

  void null() { out_ += "null"; }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);  // non-finite values are written as null
  void string(std::string_view s);
  void raw(std::string_view json_text) { out_ += json_text; }

  std::string take() { return std::move(out_); }

 private:
  void open(char c) {
    out_ += c;
    ++depth_;
    first_ = true;
  }
  void close(char c) {
    --depth_;
    if (!first_ && style_ == Style::Pretty) newline();
    out_ += c;
    first_ = false;
  }
  void separate() {
    if (!first_) out_ += ',';
    if (style_ == Style::Pretty) newline();
    first_ = false;
  }
  void newline() {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }

  std::string out_;
  Style style_;
  int depth_ = 0;
  bool first_ = true;
};

// ---- Traits ------------------------------------------------------------------

template <class T>
struct Traits;  // specialised per kind; see the top of this file

template <>
struct Traits<std::string> {
  static bool read(Reader& r, std::string& out) {
    if (r.peek() == '"') return r.read_string(out);
    return r.fail_type(expected());
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static std::string expected() { return "a string"; }
};

template <>
struct Traits<bool> {
  static bool read(Reader& r, bool& out) {
    int c = r.peek();
    if (c == 't' || c == 'f') {
      out = c == 't';
      return r.read_literal(out ? "true" : "false");
    }
    return r.fail_type(expected());
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static std::string expected() { return "a boolean"; }
};

template <>
struct Traits<std::uint64_t> {
  static bool read(Reader& r, std::uint64_t& out);
  static void write(Writer& w, std::uint64_t v) { w.u64(v); }
  static std::string expected() { return "u64"; }
};

template <>
struct Traits<std::int64_t> {
  static bool read(Reader& r, std::int64_t& out);
  static void write(Writer& w, std::int64_t v) { w.i64(v); }
  static std::string expected() { return "i64"; }
};

template <>
struct Traits<double> {
  static bool read(Reader& r, double& out);
  static void write(Writer& w, double v) { w.f64(v); }
  static std::string expected() { return "f64"; }
};

template <>
struct Traits<Value> {
  static bool read(Reader& r, Value& out);
  static void write(Writer& w, const Value& v);
  static std::string expected() { return "any valid JSON value"; }
};

template <class T>
struct Traits<std::optional<T>> {
  static bool read(Reader& r, std::optional<T>& out) {
    if (r.peek() == 'n') {
      out.reset();
      return r.read_literal("null");
    }
    return Traits<T>::read(r, out.emplace());
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Traits<T>::write(w, *v);
    } else {
      w.null();
    }
  }
  static std::string expected() { return Traits<T>::expected(); }
};

template <class T>
struct Traits<std::vector<T>> {
  static bool read(Reader& r, std::vector<T>& out) {
    out.clear();
    if (r.peek() != '[') return r.fail_type(expected());
    if (!r.enter()) return false;
    r.eat();
    bool first = true;
    for (;;) {
      int more = r.next_element(first);
      if (more < 0) return false;
      if (more == 0) break;
      if (!Traits<T>::read(r, out.emplace_back())) return false;
    }
    r.leave();
    return r.end_array();
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& item : v) {
      w.element();
      Traits<T>::write(w, item);
    }
    w.end_array();
  }
  static std::string expected() { return "a sequence"; }
};

// ---- Records -------------------------------------------------------------------

// Specialised by each record type: `name` and the constexpr tuple `fields`.
template <class T>
struct Record;

template <class M>
struct ValueInit {
  M operator()() const { return M{}; }
};

// The field kinds. Each says whether the field takes its default when an
// object leaves its key out and when an array ends before its position.
template <class T, class M>
struct RequiredField {
  using Member = M;
  static constexpr bool kDefaultInObject = false;
  static constexpr bool kDefaultInArray = false;
  std::string_view key;
  M T::*member;
};

template <class T, class M, class F, bool InArray>
struct DefaultedField {
  using Member = M;
  static constexpr bool kDefaultInObject = true;
  static constexpr bool kDefaultInArray = InArray;
  std::string_view key;
  M T::*member;
  F make_default;
};

// A field that must be present.
template <class T, class M>
constexpr RequiredField<T, M> required(std::string_view key, M T::*member) {
  return {key, member};
}

// A field that takes M{} when absent.
template <class T, class M>
constexpr DefaultedField<T, M, ValueInit<M>, true> defaulted(std::string_view key, M T::*member) {
  return {key, member, {}};
}

// A field that takes make_default() when absent.
template <class T, class M, class F>
constexpr DefaultedField<T, M, F, true> defaulted(std::string_view key, M T::*member,
                                                  F make_default) {
  return {key, member, make_default};
}

// A field that takes M{} when an object leaves its key out, but whose
// element an array must still hold (null for an optional that is none): an
// array ending before it is "invalid length <its position>".
template <class T, class M>
constexpr DefaultedField<T, M, ValueInit<M>, false> defaulted_in_object(std::string_view key,
                                                                        M T::*member) {
  return {key, member, {}};
}

template <class T>
concept IsRecord = requires {
  Record<T>::name;
  Record<T>::fields;
};

namespace detail {

std::string struct_expected(std::string_view name, std::size_t count);
std::string quoted_field_error(std::string_view what, std::string_view key);

template <class T, std::size_t... I>
bool read_record_object(Reader& r, T& out, std::index_sequence<I...>) {
  constexpr auto& fields = Record<T>::fields;
  std::array<bool, sizeof...(I)> seen{};
  bool first = true;
  for (;;) {
    std::string_view key;
    int more = r.next_key(first, key);
    if (more < 0) return false;
    if (more == 0) break;
    int index = -1;
    ((index < 0 && key == std::get<I>(fields).key ? (index = static_cast<int>(I)) : 0), ...);
    if (index < 0) {
      if (!r.object_colon() || !r.skip_value()) return false;
      continue;
    }
    if (seen[static_cast<std::size_t>(index)]) {
      return r.fail_here(quoted_field_error("duplicate field", key));
    }
    seen[static_cast<std::size_t>(index)] = true;
    if (!r.object_colon()) return false;
    bool ok = true;
    ((static_cast<int>(I) == index
          ? (ok = Traits<typename std::tuple_element_t<I, std::remove_cvref_t<decltype(fields)>>::
                             Member>::read(r, out.*(std::get<I>(fields).member)))
          : false),
     ...);
    if (!ok) return false;
  }
  r.leave();
  if (!r.end_object()) return false;
  // Absent fields, in declaration order: the first missing required one fails.
  bool ok = true;
  (
      [&] {
        const auto& field = std::get<I>(fields);
        if (!ok || seen[I]) return;
        if constexpr (!std::remove_cvref_t<decltype(field)>::kDefaultInObject) {
          ok = r.fail_here(quoted_field_error("missing field", field.key));
        } else {
          out.*(field.member) = field.make_default();
          r.note_absent(field.key);
        }
      }(),
      ...);
  return ok;
}

template <class T, std::size_t... I>
bool read_record_array(Reader& r, T& out, std::index_sequence<I...>) {
  constexpr auto& fields = Record<T>::fields;
  constexpr std::size_t kCount = sizeof...(I);
  bool first = true;
  bool ended = false;
  bool ok = true;
  std::size_t read_count = 0;
  std::size_t short_at = kCount;  // index of the first field left without an element it needs
  (
      [&] {
        const auto& field = std::get<I>(fields);
        if (!ok || short_at < kCount) return;
        if (!ended) {
          int more = r.next_element(first);
          if (more < 0) {
            ok = false;
            return;
          }
          if (more == 1) {
            using M = typename std::remove_cvref_t<decltype(field)>::Member;
            ok = Traits<M>::read(r, out.*(field.member));
            ++read_count;
            return;
          }
          ended = true;
        }
        if constexpr (std::remove_cvref_t<decltype(field)>::kDefaultInArray) {
          out.*(field.member) = field.make_default();
        } else {
          short_at = I;
        }
      }(),
      ...);
  if (!ok) return false;
  r.leave();
  if (short_at == kCount)  // the fields after the last element took their defaults
    ((I >= read_count ? r.note_absent(std::get<I>(fields).key) : void()), ...);
  if (short_at < kCount) {
    if (!r.end_array()) return false;
    return r.fail_here("invalid length " + std::to_string(short_at) + ", expected " +
                       struct_expected(Record<T>::name, kCount));
  }
  if (!ended && r.source() == Source::Argument) {
    // An argument names the whole length when it is too long.
    std::size_t total = read_count;
    for (;;) {
      int more = r.next_element(first);
      if (more < 0) return false;
      if (more == 0) break;
      if (!r.skip_value()) return false;
      ++total;
    }
    if (total > read_count) {
      return r.fail_here("invalid length " + std::to_string(total) +
                         ", expected fewer elements in array");
    }
  }
  return r.end_array();
}

}  // namespace detail

template <IsRecord T>
struct Traits<T> {
  static bool read(Reader& r, T& out) {
    constexpr std::size_t kCount =
        std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
    int c = r.peek();
    if (c == '{') {
      if (!r.enter()) return false;
      r.eat();
      return detail::read_record_object(r, out, std::make_index_sequence<kCount>{});
    }
    if (c == '[') {
      if (!r.enter()) return false;
      r.eat();
      return detail::read_record_array(r, out, std::make_index_sequence<kCount>{});
    }
    return r.fail_type(expected());
  }

  static void write(Writer& w, const T& value) {
    w.begin_object();
    std::apply(
        [&](const auto&... field) {
          ((w.key(field.key), Traits<typename std::remove_cvref_t<decltype(field)>::Member>::write(
                                  w, value.*(field.member))),
           ...);
        },
        Record<T>::fields);
    w.end_object();
  }

  static std::string expected() { return "struct " + std::string(Record<T>::name); }
};

// ---- Entry points ------------------------------------------------------------------

template <class T>
Result<T> read_text(std::string_view text) {
  Reader r(text, Source::File);
  T value{};
  if (!Traits<T>::read(r, value) || !r.finish()) return std::unexpected(r.error_text());
  return value;
}

template <class T>
Result<T> read_text(std::string_view text, AbsentFields& absent) {
  absent.clear();
  Reader r(text, Source::File);
  r.note_absent_in(&absent);
  T value{};
  if (!Traits<T>::read(r, value) || !r.finish()) return std::unexpected(r.error_text());
  return value;
}

template <class T>
Result<T> read_argument(std::string_view value_text) {
  Reader r(value_text, Source::Argument);
  T value{};
  if (!Traits<T>::read(r, value) || !r.finish()) return std::unexpected(r.error_text());
  return value;
}

template <class T>
std::string write(const T& value, Style style) {
  Writer w(style);
  Traits<T>::write(w, value);
  return w.take();
}

}  // namespace json

// JSON reading and writing for every file and command record.
//
// A record type declares its fields once, by specialising json::Record<T>;
// reading and writing come from that declaration:
//
//   struct Settings { std::string gamePath; std::string catalogUrl; ... };
//   template <> struct json::Record<Settings> {
//     static constexpr std::string_view name = "Settings";
//     static constexpr auto fields = std::tuple{
//         json::required("gamePath", &Settings::gamePath),
//         json::defaulted("catalogUrl", &Settings::catalogUrl,
//                         [] { return std::string(kDefaultCatalogUrl); }),
//         json::defaulted("libraryPath", &Settings::libraryPath),  // T{} when absent
//         ...};
//   };
//
// Reading is strict RFC 8259. A record is read from an object by key (keys
// compared exactly; unknown keys skipped, however deeply their values nest;
// a repeated key is refused) or from an array by position (absent trailing
// elements take their defaults, except a json::defaulted_in_object field's:
// an array that ends before it is too short). Error texts:
//   "missing field `k`", "duplicate field `k`", "invalid type: <found>, expected <what>",
//   "invalid value: <found>, expected <what>", "invalid length N, expected <what>",
//   "expected value", "trailing characters", "EOF while parsing a value", ...
// where <found> is e.g. null, boolean `true`, integer `5`, floating point `1.5`,
// string "abc", sequence, map; and <what> e.g. a string, a boolean, u64,
// a sequence, struct Settings, struct Settings with 4 elements.
// Reading file text (read_text) appends " at line L column C" (1-based line,
// column = bytes into the line up to and including the byte where the fault
// was found; at the end of input the line's length). A value of the wrong
// type is reported once it has been read ("integer `5`" after the 5), a
// container of the wrong type before its bracket; a record's missing field
// after its closing brace, a duplicate key right after that key. Reading a
// command argument (read_argument) appends nothing.
//
// std::optional<T> reads null as none, but its key is still required unless
// the field is declared with json::defaulted or json::defaulted_in_object.
//
// Numbers: integers without fraction or exponent are exact (u64, or i64 when
// negative); anything else is a double, so 1.0 is refused where u64 is
// expected. A double beyond the finite range is "number out of range".
//
// Writing: compact (command answers) or pretty (files: two-space indent,
// "key": value, empty containers as [] / {}, no newline at the end). Strings
// escape only '"', '\\' and control characters; other UTF-8 is written as is.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"

namespace json {

enum class Style { Compact, Pretty };

// Where text comes from: decides the error suffix and one array rule
// (a record array with too many elements: "trailing characters" for a file,
// "invalid length N, expected fewer elements in array" for an argument).
enum class Source { File, Argument };

// Reads one value of type T from the whole of `text` (only white space may
// follow it). Errors carry " at line L column C".
template <class T>
Result<T> read_text(std::string_view text);

// The keys of the outermost record's defaulted fields that the text left
// out (so they took their defaults), in declaration order. For telling a
// stored `false` from a field that an older file did not have yet.
using AbsentFields = std::vector<std::string_view>;

// read_text that also notes the record's absent defaulted fields in `absent`.
template <class T>
Result<T> read_text(std::string_view text, AbsentFields& absent);

// Reads one value of type T from the JSON text of one command argument.
// Errors carry no position.
template <class T>
Result<T> read_argument(std::string_view value_text);

// Writes a value as JSON text.
template <class T>
std::string write(const T& value, Style style);

// `s` as a JSON string: in quotation marks, escaping only '"', '\\' and the
// control characters below U+0020; other bytes, UTF-8 included, unchanged.
// The one string escaper: the writer and the window's answers use it.
std::string quote(std::string_view s);
void append_quoted(std::string& out, std::string_view s);

// The members of a command's argument object, each value kept as its JSON
// text. Arguments that are not an object, or not valid JSON, give an empty
// set (every key then counts as missing).
class Arguments {
 public:
  static Arguments parse(std::string_view text);
  // The JSON text of the value under `key`, or none when absent.
  std::optional<std::string_view> find(std::string_view key) const;

 private:
  std::string text_;
  std::vector<std::pair<std::string, std::pair<std::size_t, std::size_t>>> members_;
};

// ---- Generic values (for tests and loosely-shaped answers) ----------------

struct Value;
using Array = std::vector<Value>;
using Object = std::vector<std::pair<std::string, Value>>;  // in document order

struct Value {
  // Numbers keep their kind: exact unsigned / signed integers, or a double.
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string,
               std::shared_ptr<Array>, std::shared_ptr<Object>>
      data = nullptr;

  bool is_null() const;
  const std::string* as_string() const;
  const Array* as_array() const;
  const Object* as_object() const;
  // The value under `key` of an object (the last one when repeated), or null.
  const Value* get(std::string_view key) const;
};

// Parses any JSON text into a Value (nesting is limited to 128 levels:
// "recursion limit exceeded"); errors carry " at line L column C".
Result<Value> parse(std::string_view text);

}  // namespace json

// The record machinery (json::Record, json::required, json::defaulted), the
// per-kind json::Traits<T> (std::string, bool, std::uint64_t, std::int64_t,
// double, std::optional<T>, std::vector<T>, records, json::Value) and the
// Reader/Writer classes follow. Other modules add kinds by specialising
// json::Traits (see the top of json_impl.h).
#include "common/json_impl.h"

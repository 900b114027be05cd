// Feeds arbitrary bytes to the JSON reader (generic values, a record, command
// arguments) and the RFC 3339 reader, and checks that whatever they accept
// writes out and reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/rfc3339.h"

namespace {

struct FuzzItem {
  std::string id;
  std::vector<std::string> paths;
  bool flag = false;
  std::int64_t delta = 0;
  double ratio = 0;
  std::optional<UtcTime> when;
  json::Value extra;
};

struct FuzzDoc {
  std::vector<FuzzItem> items;
  std::uint64_t count = 0;
};

}  // namespace

template <>
struct json::Record<FuzzItem> {
  static constexpr std::string_view name = "FuzzItem";
  static constexpr auto fields = std::tuple{
      json::required("id", &FuzzItem::id),        json::defaulted("paths", &FuzzItem::paths),
      json::defaulted("flag", &FuzzItem::flag),   json::defaulted("delta", &FuzzItem::delta),
      json::defaulted("ratio", &FuzzItem::ratio), json::defaulted("when", &FuzzItem::when),
      json::defaulted("extra", &FuzzItem::extra),
  };
};

template <>
struct json::Record<FuzzDoc> {
  static constexpr std::string_view name = "FuzzDoc";
  static constexpr auto fields = std::tuple{
      json::defaulted("items", &FuzzDoc::items),
      json::required("count", &FuzzDoc::count),
  };
};

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "json_fuzz: %s\n", what);
    std::abort();
  }
}

// Faults of value rather than syntax: the generic parser converts every number
// and counts nesting, while the record and argument readers skip unknown
// members by syntax alone, so only these may differ between them.
bool is_value_fault(const std::string& e) {
  return e.starts_with("recursion limit exceeded") || e.starts_with("number out of range");
}

// Writing what was read and reading it again gives the same text, pretty or compact.
template <class T>
void check_round_trip(const T& value) {
  std::string compact = json::write(value, json::Style::Compact);
  std::string pretty = json::write(value, json::Style::Pretty);
  auto from_compact = json::read_text<T>(compact);
  check(from_compact.has_value(), "compact output does not read back");
  check(json::write(*from_compact, json::Style::Compact) == compact, "compact round trip differs");
  auto from_pretty = json::read_text<T>(pretty);
  check(from_pretty.has_value(), "pretty output does not read back");
  check(json::write(*from_pretty, json::Style::Compact) == compact, "pretty round trip differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = json::parse(text);
  if (value) check_round_trip(*value);

  auto doc = json::read_text<FuzzDoc>(text);
  if (doc) check_round_trip(*doc);
  // Any syntax fault the generic parser finds, the record reader meets too
  // (it reads over unknown keys with the same rules), unless it stopped
  // earlier on a type fault or the parser met only a value fault.
  if (!value && !is_value_fault(value.error()))
    check(!doc.has_value(), "record reader accepted bad JSON");

  auto args = json::Arguments::parse(text);
  for (std::string_view key : {"id", "count", "items", "settings"}) {
    auto member = args.find(key);
    if (!member) continue;
    auto member_value = json::parse(*member);
    check(member_value.has_value() || is_value_fault(member_value.error()),
          "argument span is not JSON");
    auto item = json::read_argument<FuzzItem>(*member);
    if (item) check_round_trip(*item);
    (void)json::read_argument<std::uint64_t>(*member);  // any answer will do; only a crash fails
  }

  if (size <= 64) {
    auto time = parse_rfc3339(text);
    if (time) {
      auto again = parse_rfc3339(format_rfc3339_utc(*time));
      check(again.has_value() && *again == *time, "RFC 3339 round trip differs");
    }
  }
  return 0;
}

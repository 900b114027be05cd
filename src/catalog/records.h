// The catalogue service's records: the catalogue (`/api/catalog`), its mods,
// and the application release with its downloadable files (`/api/app`, and
// the catalogue's `app` member).
//
// Reading follows the service's JSON strictly (see common/json.h): each
// record is an object (keys in any order, unknown keys skipped, a repeated key
// refused) or an array of its values by position. Values are kept exactly as
// sent: no trimming, no case change, no check of a digest's or an address's
// form. The optional parts (`app`, `publishedAt`, `installer`, `portable`)
// may be left out of an object but must stand in an array, as null when
// there is none.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace catalog {

// One downloadable file of a release (the installer or the portable build).
struct CatalogArtifact {
  std::string filename;     // the name the service suggests for the download
  std::string sha256;       // hex digest; compared ignoring ASCII case
  std::uint64_t sizeBytes = 0;
  std::string downloadUrl;  // fetched with GET
  bool operator==(const CatalogArtifact&) const = default;
};

// The newest release of the application that the service offers.
struct AppRelease {
  std::string version;
  std::string changelog;                  // empty when absent
  std::optional<std::string> publishedAt; // kept, never read
  std::optional<CatalogArtifact> installer;
  std::optional<CatalogArtifact> portable;  // a zip
  bool operator==(const AppRelease&) const = default;
};

// One mod that the catalogue offers.
struct CatalogMod {
  std::string id;             // library mods are matched against it
  std::string name;
  std::string latestVersion;  // shown, never compared
  std::string changelog;      // empty when absent
  std::string filename;
  std::string sha256;         // hex digest of the zip at downloadUrl; compared ignoring ASCII case
  std::uint64_t sizeBytes = 0;
  std::string downloadUrl;
  std::string publishedAt;    // as the service sends it; empty when absent
  bool operator==(const CatalogMod&) const = default;
};

// The whole `/api/catalog` answer. Mods stay in document order, duplicates
// included.
struct CatalogFile {
  std::vector<CatalogMod> mods;
  std::optional<AppRelease> app;
  bool operator==(const CatalogFile&) const = default;
};

// Reads a catalogue answer: the whole text is one CatalogFile, with only
// white space around it. Errors: the reader's message followed by
// " at line L column C" (the caller adds its own prefix).
Result<CatalogFile> read_catalog_file(std::string_view text);

// Reads an `/api/app` answer: null (no release published) or one AppRelease.
// Errors as for read_catalog_file.
Result<std::optional<AppRelease>> read_app_release(std::string_view text);

// The compact JSON array of the mods, each object with all nine keys in
// declaration order (the answer of list_catalog_mods).
std::string write_catalog_mods(const std::vector<CatalogMod>& mods);

}  // namespace catalog

// ---- JSON declarations -------------------------------------------------------
//
// The object form comes from json::Record. The array form differs from the
// generic one in two ways, so these records read it themselves: a field that
// is optional in an object still needs its element (null for none), and a
// short array is reported at the position of the first field left without a
// value ("invalid length 4" for a mod of three values, whose changelog at
// position 3 takes its default).

namespace catalog::detail {

// Which fields take their default when an array ends before them.
template <class T>
struct ArrayDefaults;

template <>
struct ArrayDefaults<CatalogArtifact> {
  static constexpr std::array<bool, 4> value{false, false, false, false};
};
template <>
struct ArrayDefaults<AppRelease> {
  static constexpr std::array<bool, 5> value{false, true, false, false, false};
};
template <>
struct ArrayDefaults<CatalogMod> {
  static constexpr std::array<bool, 9> value{false, false, false, true, false,
                                             false, false, false, true};
};
template <>
struct ArrayDefaults<CatalogFile> {
  static constexpr std::array<bool, 2> value{true, false};
};

// Reads a record in object or array form (the reader stands before it).
template <class T>
bool read_record(json::Reader& r, T& out);
// Writes a record as an object with every key in declaration order.
template <class T>
void write_record(json::Writer& w, const T& value);

}  // namespace catalog::detail

template <>
struct json::Record<catalog::CatalogArtifact> {
  static constexpr std::string_view name = "CatalogArtifact";
  static constexpr auto fields = std::tuple{
      json::required("filename", &catalog::CatalogArtifact::filename),
      json::required("sha256", &catalog::CatalogArtifact::sha256),
      json::required("sizeBytes", &catalog::CatalogArtifact::sizeBytes),
      json::required("downloadUrl", &catalog::CatalogArtifact::downloadUrl),
  };
};

template <>
struct json::Record<catalog::AppRelease> {
  static constexpr std::string_view name = "AppRelease";
  static constexpr auto fields = std::tuple{
      json::required("version", &catalog::AppRelease::version),
      json::defaulted("changelog", &catalog::AppRelease::changelog),
      json::defaulted("publishedAt", &catalog::AppRelease::publishedAt),
      json::defaulted("installer", &catalog::AppRelease::installer),
      json::defaulted("portable", &catalog::AppRelease::portable),
  };
};

template <>
struct json::Record<catalog::CatalogMod> {
  static constexpr std::string_view name = "CatalogMod";
  static constexpr auto fields = std::tuple{
      json::required("id", &catalog::CatalogMod::id),
      json::required("name", &catalog::CatalogMod::name),
      json::required("latestVersion", &catalog::CatalogMod::latestVersion),
      json::defaulted("changelog", &catalog::CatalogMod::changelog),
      json::required("filename", &catalog::CatalogMod::filename),
      json::required("sha256", &catalog::CatalogMod::sha256),
      json::required("sizeBytes", &catalog::CatalogMod::sizeBytes),
      json::required("downloadUrl", &catalog::CatalogMod::downloadUrl),
      json::defaulted("publishedAt", &catalog::CatalogMod::publishedAt),
  };
};

template <>
struct json::Record<catalog::CatalogFile> {
  static constexpr std::string_view name = "CatalogFile";
  static constexpr auto fields = std::tuple{
      json::defaulted("mods", &catalog::CatalogFile::mods),
      json::defaulted("app", &catalog::CatalogFile::app),
  };
};

// The catalogue's records: json::Record declarations whose array form
// follows ArrayDefaults. More constrained than the generic record traits,
// so chosen over them.
namespace catalog::detail {
template <class T>
concept CatalogRecord = json::IsRecord<T> && requires { ArrayDefaults<T>::value; };
}  // namespace catalog::detail

template <catalog::detail::CatalogRecord T>
struct json::Traits<T> {
  static bool read(json::Reader& r, T& out) { return catalog::detail::read_record(r, out); }
  static void write(json::Writer& w, const T& value) { catalog::detail::write_record(w, value); }
  static std::string expected() { return "struct " + std::string(json::Record<T>::name); }
};

namespace catalog::detail {

template <class T, std::size_t... I>
bool read_array_form(json::Reader& r, T& out, std::index_sequence<I...>) {
  constexpr auto& fields = json::Record<T>::fields;
  constexpr std::size_t kCount = sizeof...(I);
  bool first = true;
  bool ended = false;
  bool ok = true;
  std::size_t short_at = kCount;
  (
      [&] {
        const auto& field = std::get<I>(fields);
        using Field = std::remove_cvref_t<decltype(field)>;
        if (!ok || short_at < kCount) return;
        if (!ended) {
          int more = r.next_element(first);
          if (more < 0) {
            ok = false;
            return;
          }
          if (more == 1) {
            ok = json::Traits<typename Field::Member>::read(r, out.*(field.member));
            return;
          }
          ended = true;
        }
        if constexpr (!Field::kRequired) {
          if (ArrayDefaults<T>::value[I]) {
            out.*(field.member) = field.make_default();
            return;
          }
        }
        short_at = I;
      }(),
      ...);
  if (!ok) return false;
  r.leave();
  if (!r.end_array()) return false;
  if (short_at < kCount) {
    return r.fail_here("invalid length " + std::to_string(short_at) + ", expected " +
                       json::detail::struct_expected(json::Record<T>::name, kCount));
  }
  return true;
}

template <class T>
bool read_record(json::Reader& r, T& out) {
  constexpr std::size_t kCount =
      std::tuple_size_v<std::remove_cvref_t<decltype(json::Record<T>::fields)>>;
  int c = r.peek();
  if (c == '{') {
    if (!r.enter()) return false;
    r.eat();
    return json::detail::read_record_object(r, out, std::make_index_sequence<kCount>{});
  }
  if (c == '[') {
    if (!r.enter()) return false;
    r.eat();
    return read_array_form(r, out, std::make_index_sequence<kCount>{});
  }
  return r.fail_type(json::Traits<T>::expected());
}

template <class T>
void write_record(json::Writer& w, const T& value) {
  w.begin_object();
  std::apply(
      [&](const auto&... field) {
        ((w.key(field.key),
          json::Traits<typename std::remove_cvref_t<decltype(field)>::Member>::write(
              w, value.*(field.member))),
         ...);
      },
      json::Record<T>::fields);
  w.end_object();
}

}  // namespace catalog::detail

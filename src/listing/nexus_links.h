// nexus_links.json: the Nexus Mods link of each library mod, keyed by the
// mod's id; and the game's identity on Nexus Mods.
//
// Every command that uses the file loads it afresh and, when it changes it,
// saves the whole file before it returns. The file is replaced whole
// (temporary file, flush, rename), so a crash never leaves it truncated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json.h"
#include "common/result.h"
#include "listing/app_handle.h"
#include "listing/mod_entry.h"

namespace nexus {

// The game on Nexus Mods: its numeric id (the high half of a mod uid, and the
// game id assumed for answers that name none) and its domain name.
inline constexpr std::uint64_t NEXUS_GAME_ID = 7937;
inline constexpr std::string_view NEXUS_GAME_DOMAIN = "quillmarsh";

// The Nexus Mods web site (secure scheme and host, no trailing slash) and its
// bare domain, which pasted page addresses contain.
inline constexpr std::string_view kNexusWebsiteUrl = "https://www.nexusmods.com";
inline constexpr std::string_view kNexusWebsiteDomain = "nexusmods.com";

// A mod's page on the web site: <site>/quillmarsh/mods/<id>.
std::string nexus_mod_url(std::uint64_t nexus_mod_id);

// The link of one library mod. Texts are empty and file ids 0 when unknown.
struct NexusLink {
  std::uint64_t nexusModId = 0;
  std::string nexusName;
  std::string trackedVersion;
  std::string trackedUpdatedAt;
  std::uint64_t trackedFileId = 0;
  std::uint64_t acknowledgedFileId = 0;
  std::string localMd5;  // 32 lower-case hex digits, or empty
  std::uint64_t matchedFileId = 0;
  std::string remoteVersion;
  std::string remoteUpdatedAt;
  std::uint64_t remoteFileId = 0;
  bool updateAvailable = false;
  std::string lastCheckedAt;  // RFC 3339, offset +00:00
  std::string linkSource;     // "manual", "md5" or "name"
  bool operator==(const NexusLink&) const = default;
};

// The whole file: links keyed by library mod id (compared exactly). A mod id
// given twice in the file keeps the later link.
struct NexusLinksFile {
  std::map<std::string, NexusLink> links;
  bool operator==(const NexusLinksFile&) const = default;
};

// The application data folder joined with "nexus_links.json".
// Errors: "Failed to resolve app data dir: ...".
Result<std::filesystem::path> nexus_links_path(const manager::AppHandle& app);

// Loads the file. None yet (no file, or a link to nothing) gives no links
// and creates nothing. Errors: the I/O error's text (a loop of links, a
// refused permission, content that is not UTF-8); "'<path>' is not a regular
// file"; "Invalid nexus_links.json: <reader's message>".
Result<NexusLinksFile> load_nexus_links(const manager::AppHandle& app);

// Writes the file, pretty-printed, creating the data folder when missing.
// Errors: the I/O error's text.
Status save_nexus_links(const manager::AppHandle& app, const NexusLinksFile& file);

// Loads the file, drops the link stored under `mod_id` if any, and saves it
// again in every case (so a missing file is created with no links). A file
// that does not load fails the call and is left as it is.
Status remove_nexus_link(const manager::AppHandle& app, std::string_view mod_id);

// Sets the Nexus fields of a library entry from its link, or clears them
// when there is none. An entry with a non-empty catalogId keeps none: the
// catalogue updates it.
void show_nexus_link(manager::ModEntry& mod, const NexusLink* link);

// The text of a NexusLinksFile as the file holds it.
std::string nexus_links_text(const NexusLinksFile& file);
// Reads file text; errors are the reader's message with its position.
Result<NexusLinksFile> read_nexus_links_text(std::string_view text);

}  // namespace nexus

template <>
struct json::Record<nexus::NexusLink> {
  static constexpr std::string_view name = "NexusLink";
  static constexpr auto fields = std::tuple{
      json::required("nexusModId", &nexus::NexusLink::nexusModId),
      json::required("nexusName", &nexus::NexusLink::nexusName),
      json::defaulted("trackedVersion", &nexus::NexusLink::trackedVersion),
      json::defaulted("trackedUpdatedAt", &nexus::NexusLink::trackedUpdatedAt),
      json::defaulted("trackedFileId", &nexus::NexusLink::trackedFileId),
      json::defaulted("acknowledgedFileId", &nexus::NexusLink::acknowledgedFileId),
      json::defaulted("localMd5", &nexus::NexusLink::localMd5),
      json::defaulted("matchedFileId", &nexus::NexusLink::matchedFileId),
      json::defaulted("remoteVersion", &nexus::NexusLink::remoteVersion),
      json::defaulted("remoteUpdatedAt", &nexus::NexusLink::remoteUpdatedAt),
      json::defaulted("remoteFileId", &nexus::NexusLink::remoteFileId),
      json::defaulted("updateAvailable", &nexus::NexusLink::updateAvailable),
      json::defaulted("lastCheckedAt", &nexus::NexusLink::lastCheckedAt),
      json::defaulted("linkSource", &nexus::NexusLink::linkSource),
  };
};

// The links map: a JSON object from mod id to link; a repeated id keeps the
// later link.
template <>
struct json::Traits<std::map<std::string, nexus::NexusLink>> {
  static bool read(json::Reader& r, std::map<std::string, nexus::NexusLink>& out);
  static void write(json::Writer& w, const std::map<std::string, nexus::NexusLink>& links);
  static std::string expected() { return "a map"; }
};

template <>
struct json::Record<nexus::NexusLinksFile> {
  static constexpr std::string_view name = "NexusLinksFile";
  static constexpr auto fields = std::tuple{
      json::defaulted("links", &nexus::NexusLinksFile::links),
  };
};

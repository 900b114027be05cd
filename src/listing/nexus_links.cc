/*
 * Loads, edits and saves the JSON file that holds the Nexus Mods links, and copies one link's
 * values onto a library entry. Loading goes from the path to an optional text to the JSON reader;
 * saving takes the same path and ends in an atomic write. Nothing is kept between calls, so a
 * removal is a load, an edit of the map and a save of the whole file. The map reader and writer at
 * the end handle the links object and pass each value on to the link's own record.
 */
#include "listing/nexus_links.h"

#include <utility>

#include "platform/platform.h"

namespace nexus {

std::string nexus_mod_url(std::uint64_t nexus_mod_id) {
  std::string url(kNexusWebsiteUrl);
  url += '/';
  url += NEXUS_GAME_DOMAIN;
  url += "/mods/";
  url += std::to_string(nexus_mod_id);
  return url;
}

void show_nexus_link(manager::ModEntry& mod, const NexusLink* link) {
  // Dropping the pointer sends an entry with a catalogue id down the same clearing path as one
  // without a link.
  if (mod.catalogId && !mod.catalogId->empty()) link = nullptr;
  mod.nexusLinked = link != nullptr;
  // Cleared before the early return, so an entry that was linked earlier keeps no stale id, page,
  // name or version.
  mod.nexusModId.reset();
  mod.nexusUrl.reset();
  mod.nexusName.reset();
  mod.nexusVersion.reset();
  mod.nexusUpdateAvailable = false;
  if (!link) return;
  mod.nexusModId = link->nexusModId;
  mod.nexusUrl = nexus_mod_url(link->nexusModId);
  mod.nexusName = link->nexusName;
  // With trackedVersion "1.0" and an empty remoteVersion the entry shows 1.0; once remoteVersion
  // is "1.1" it shows 1.1.
  mod.nexusVersion = link->remoteVersion.empty() ? link->trackedVersion : link->remoteVersion;
  mod.nexusUpdateAvailable = link->updateAvailable;
}

Result<std::filesystem::path> nexus_links_path(const manager::AppHandle& app) {
  // The application data folder by the rule of the settings module, which
  // sits above this one: the per-user data folder joined with the identifier.
  auto base = platform::user_data_dir();
  if (!base) return std::unexpected(std::string("Failed to resolve app data dir: unknown path"));
  return *base / app.identifier / "nexus_links.json";
}

std::string nexus_links_text(const NexusLinksFile& file) {
  return json::write(file, json::Style::Pretty);
}

Result<NexusLinksFile> read_nexus_links_text(std::string_view text) {
  return json::read_text<NexusLinksFile>(text);
}

Result<NexusLinksFile> load_nexus_links(const manager::AppHandle& app) {
  auto path = nexus_links_path(app);
  if (!path) return std::move(path).failure();
  // No file yet means no links; one that cannot be read is answered.
  auto text = platform::read_text_file_or_none(*path);
  if (!text) return std::move(text).failure();
  // The outer result carries a read error, the inner optional a missing file; only the second
  // becomes an empty set of links.
  if (!*text) return NexusLinksFile{};
  auto file = read_nexus_links_text(**text);
  if (!file) return std::unexpected("Invalid nexus_links.json: " + file.error());
  return file;
}

Status save_nexus_links(const manager::AppHandle& app, const NexusLinksFile& file) {
  auto path = nexus_links_path(app);
  if (!path) return std::move(path).failure();
  if (auto made = platform::create_dirs(path->parent_path()); !made) return made;
  return platform::write_file_atomic(*path, nexus_links_text(file));
}

Status remove_nexus_link(const manager::AppHandle& app, std::string_view mod_id) {
  auto file = load_nexus_links(app);
  if (!file) return std::move(file).failure();
  if (auto found = file->links.find(std::string(mod_id)); found != file->links.end()) {
    file->links.erase(found);
  }
  return save_nexus_links(app, *file);
}

}  // namespace nexus

bool json::Traits<std::map<std::string, nexus::NexusLink>>::read(
    json::Reader& r, std::map<std::string, nexus::NexusLink>& out) {
  out.clear();
  if (r.peek() != '{') return r.fail_type(expected());
  if (!r.enter()) return false;
  r.eat();
  bool first = true;
  for (;;) {
    std::string_view key_view;
    int more = r.next_key(first, key_view);
    if (more < 0) return false;
    if (more == 0) break;
    std::string key(key_view);
    if (!r.object_colon()) return false;
    nexus::NexusLink link;
    if (!json::Traits<nexus::NexusLink>::read(r, link)) return false;
    // Assigning over an existing key is what lets the later of two equal ids win; emplace would
    // keep the first.
    out.insert_or_assign(std::move(key), std::move(link));
  }
  r.leave();
  return r.end_object();
}

void json::Traits<std::map<std::string, nexus::NexusLink>>::write(
    json::Writer& w, const std::map<std::string, nexus::NexusLink>& links) {
  w.begin_object();
  // The map iterates in key order, so the same links give the same text whatever order they were
  // added in.
  for (const auto& [id, link] : links) {
    w.key(id);
    json::Traits<nexus::NexusLink>::write(w, link);
  }
  w.end_object();
}

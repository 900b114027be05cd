#include "nexus/update_check.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "listing/nexus_links.h"
#include "manager/library.h"
#include "nexus/graphql.h"
#include "nexus/refresh.h"
#include "platform/platform.h"

namespace nexus {

namespace {

// The first QuillMarshMods page of this game's mods (100, no further page);
// a failed request gives none, since a name match is only a fallback.
std::vector<NexusModNode> name_candidates(NexusRun& run) {
  auto value_filter = std::make_shared<json::Object>(json::Object{
      {"value", json::Value{std::string(NEXUS_GAME_DOMAIN)}},
      {"op", json::Value{std::string("EQUALS")}},
  });
  auto domain = std::make_shared<json::Array>(json::Array{json::Value{value_filter}});
  auto filter =
      std::make_shared<json::Object>(json::Object{{"gameDomainName", json::Value{domain}}});
  auto variables = std::make_shared<json::Object>(json::Object{
      {"count", json::Value{std::uint64_t{100}}},
      {"filter", json::Value{filter}},
  });
  auto answer = nexus_graphql(kQuillMarshModsQuery, json::Value{variables}, &run);
  if (!answer) return {};
  return read_mod_nodes(*answer, "/data/mods/nodes");
}

struct Found {
  NexusModNode node;
  std::uint64_t matched_file_id = 0;
  std::string source;
};

// The digest first; the name only when the digest gives nothing. Errors:
// the digest lookup's text when it failed and no name matches: the mod was
// not looked for, which is not the same as not found.
Result<std::optional<Found>> find_on_nexus(const manager::ModEntry& mod,
                                           const std::vector<NexusModNode>& candidates,
                                           NexusRun& run) {
  // A run that sends nothing more reads no zip for a lookup it cannot make.
  std::optional<std::string> lookup_failure = nexus_run_stopped(run);
  if (!lookup_failure) {
    if (auto digest = md5_file(platform::path_from_text(mod.zipPath))) {
      auto match = lookup_file_hash(*digest, &run);
      if (!match)
        lookup_failure = std::move(match.error());
      else if (*match)
        return Found{std::move((*match)->node), (*match)->fileId, "md5"};
    }
  }
  const std::string wanted = normalize_name(mod.name);
  for (const NexusModNode& candidate : candidates)
    if (normalize_name(candidate.name) == wanted) return Found{candidate, 0, "name"};
  if (lookup_failure) return std::unexpected(std::move(*lookup_failure));
  return std::nullopt;
}

// The local-only mods that a refresh was tried for and none got through
// this run (their links keep what an earlier run found, if anything), and
// the unlinked ones whose digest lookup failed.
struct Unchecked {
  std::uint64_t mods = 0;
  std::string first_failure;
  void note(std::string failure) {
    if (mods++ == 0) first_failure = std::move(failure);
  }
};

// A failure's text in brackets, before the message's own period: a
// sentence's period of its own (a mod id out of range) would end it in ".).".
std::string bracketed(std::string_view reason) {
  if (reason.ends_with('.')) reason.remove_suffix(1);
  return "(" + std::string(reason) + ")";
}

std::string summary_message(const NexusCheckSummary& s, const NexusRun& run,
                            const Unchecked& unchecked) {
  // Counts from links that were not refreshed would pass an unchecked
  // library off as up to date.
  if (run.given_up || run.usable == 0)
    return "Nexus: could not check for updates " + bracketed(run.failure) + ".";
  if (unchecked.mods != 0) {
    // A refresh takes two requests, so a service that fails every other
    // one may refresh nothing at all while answering half the time.
    std::string found;
    if (s.updates != 0)
      found = std::to_string(s.updates) + " update(s) available; ";
    else if (s.autoLinked != 0)
      found = "linked " + std::to_string(s.autoLinked) + " mod(s); ";
    return "Nexus: " + found + "could not check " + std::to_string(unchecked.mods) + " of " +
           std::to_string(s.checked) + " local-only mod(s) " + bracketed(unchecked.first_failure) +
           ".";
  }
  if (s.updates != 0) return "Nexus: " + std::to_string(s.updates) + " update(s) available.";
  if (s.autoLinked != 0)
    return "Nexus: linked " + std::to_string(s.autoLinked) + " mod(s). No updates.";
  return "Nexus: no updates across " + std::to_string(s.checked) + " local-only mod(s).";
}

}  // namespace

Result<NexusCheckSummary> check_nexus_updates(const manager::AppHandle& app) {
  return check_nexus_updates_within(app, NexusCheckLimits{});
}

Result<NexusCheckSummary> check_nexus_updates_within(const manager::AppHandle& app,
                                                     const NexusCheckLimits& limits) {
  // Every request of the run counts here: once the service is given up
  // (no answer, or failures that took too long), the rest are not sent, so
  // the run waits for a service that does not work only once; and none is
  // sent once the run's time, counted from here, is up.
  NexusRun run;
  run.give_up_after = limits.give_up_after;
  run.time_limit = limits.time_limit;

  auto listed = manager::list_mods(app);
  if (!listed) return std::move(listed).failure();
  std::vector<manager::ModEntry> local;
  for (manager::ModEntry& mod : *listed)
    if (!mod.catalogId || mod.catalogId->empty()) local.push_back(std::move(mod));

  NexusCheckSummary summary;
  if (local.empty()) {
    summary.message = "No Nexus-only mods to check.";
    return summary;
  }

  const std::vector<NexusModNode> candidates = name_candidates(run);
  auto loaded = load_nexus_links(app);
  if (!loaded) return std::move(loaded).failure();
  auto& links = loaded->links;

  Unchecked unchecked;
  std::unordered_set<std::string> linked_now;  // first refresh done this run
  for (const manager::ModEntry& mod : local) {
    if (links.contains(mod.id)) continue;
    auto search = find_on_nexus(mod, candidates, run);
    if (!search) {
      unchecked.note(std::move(search.error()));
      continue;
    }
    auto& found = *search;
    if (!found) continue;
    NexusLink link;
    link.nexusModId = found->node.modId;
    link.nexusName = found->node.name;
    link.linkSource = found->source;
    // A mod whose first refresh fails stays unlinked and is tried again next run.
    if (auto refreshed =
            refresh_nexus_link(link, platform::path_from_text(mod.zipPath), found->node, &run);
        !refreshed) {
      unchecked.note(std::move(refreshed.error()));
      continue;
    }
    const std::uint64_t remote = link.remoteFileId;
    const std::uint64_t matched = found->matched_file_id;
    if (matched != 0) {
      link.matchedFileId = matched;
      if (matched == remote) link.acknowledgedFileId = remote;
    } else {
      link.acknowledgedFileId = remote;
    }
    link.updateAvailable = remote != 0 && link.matchedFileId != 0 && link.matchedFileId != remote;
    links.insert_or_assign(mod.id, std::move(link));
    linked_now.insert(mod.id);
    ++summary.autoLinked;
  }

  // One lookup for every link, those of mods that left the library included.
  // An id that cannot form a uid (only a hand-edited file holds one) is left
  // out: its uid would name another mod.
  std::vector<std::string> uids;
  for (const auto& [mod_id, link] : links)
    if (auto uid = nexus_mod_uid(link.nexusModId)) uids.push_back(std::move(*uid));
  std::unordered_map<std::uint64_t, NexusModNode> nodes;
  if (auto fetched = fetch_mods_by_uid(uids, &run)) {
    for (NexusModNode& node : *fetched) nodes.insert_or_assign(node.modId, std::move(node));
  }

  std::unordered_set<std::string> local_ids;
  for (const manager::ModEntry& mod : local) {
    local_ids.insert(mod.id);
    auto stored = links.find(mod.id);
    if (stored == links.end()) continue;
    NexusLink& link = stored->second;
    if (link.acknowledgedFileId == 0) link.acknowledgedFileId = link.trackedFileId;
    std::optional<NexusModNode> node;
    if (auto known = nodes.find(link.nexusModId); known != nodes.end()) node = known->second;
    // A failure leaves the link as it was; it is saved so. A link made this
    // run was checked by its first refresh.
    if (auto refreshed =
            refresh_nexus_link(link, platform::path_from_text(mod.zipPath), node, &run);
        !refreshed && !linked_now.contains(mod.id))
      unchecked.note(std::move(refreshed.error()));
  }

  const std::size_t before = links.size();
  std::erase_if(links, [&](const auto& entry) { return !local_ids.contains(entry.first); });
  summary.unlinked = before - links.size();

  if (auto saved = save_nexus_links(app, *loaded); !saved) return std::move(saved).failure();

  for (const auto& [mod_id, link] : links) summary.updates += link.updateAvailable ? 1 : 0;
  summary.checked = local.size();
  summary.message = summary_message(summary, run, unchecked);
  return summary;
}

}  // namespace nexus

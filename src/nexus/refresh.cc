#include "nexus/refresh.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "common/rfc3339.h"

namespace nexus {

namespace {

bool is_main_category(std::string_view category) {
  if (category.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    char c = category[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "main"[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<NexusModFile> newest_nexus_file(std::span<const NexusModFile> files) {
  bool any_main = false;
  for (const NexusModFile& file : files) any_main = any_main || is_main_category(file.category);
  const NexusModFile* newest = nullptr;
  for (const NexusModFile& file : files) {
    if (any_main && !is_main_category(file.category)) continue;
    // ">=" so that of two equal files the later one wins.
    if (!newest || file.date > newest->date ||
        (file.date == newest->date && file.fileId >= newest->fileId))
      newest = &file;
  }
  if (!newest) return std::nullopt;
  return *newest;
}

std::string nexus_date_text(std::int64_t unix_seconds) {
  // 0000-01-01T00:00:00 and 9999-12-31T23:59:59 in Unix seconds.
  constexpr std::int64_t kFirst = -62167219200;
  constexpr std::int64_t kLast = 253402300799;
  if (unix_seconds < kFirst || unix_seconds > kLast) return {};
  using namespace std::chrono;
  sys_seconds t{seconds{unix_seconds}};
  sys_days day = floor<days>(t);
  year_month_day date{day};
  hh_mm_ss time{t - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d+00:00",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return text;
}

Status refresh_nexus_link(NexusLink& link, const std::filesystem::path& zip_path,
                          const std::optional<NexusModNode>& node, NexusRun* run) {
  // An id beyond a uid's low half (only a hand-edited file holds one) would
  // be read by the service as another mod's: it is never looked up.
  if (auto usable = check_nexus_mod_id(link.nexusModId); !usable) return usable;
  // Nor is a zip read for a run that sends nothing more.
  if (run != nullptr)
    if (auto stopped = nexus_run_stopped(*run)) return std::unexpected(std::move(*stopped));
  std::uint64_t game_id = node && node->gameId != 0 ? node->gameId : NEXUS_GAME_ID;

  // A zip that cannot be read is refreshed without a digest.
  std::string digest = md5_file(zip_path).value_or(std::string());
  std::uint64_t matched = 0;
  if (!digest.empty()) {
    auto match = lookup_file_hash(digest, run);
    if (!match) return std::move(match).failure();
    if (*match) matched = (*match)->fileId;
  }

  auto variables = json::Value{std::make_shared<json::Object>(json::Object{
      {"modId", json::Value{std::to_string(link.nexusModId)}},
      {"gameId", json::Value{std::to_string(game_id)}},
  })};
  auto answer = nexus_graphql(kModFilesQuery, variables, run);
  if (!answer) return std::move(answer).failure();
  std::vector<NexusModFile> files = read_mod_files(*answer);
  auto newest = newest_nexus_file(files);
  if (!newest) return {};

  NexusLink next = link;
  if (node) {
    next.nexusModId = node->modId;
    next.nexusName = node->name;
  }
  if (!newest->version.empty())
    next.remoteVersion = newest->version;
  else
    next.remoteVersion = node ? node->version : std::string();
  next.remoteUpdatedAt = node ? node->updatedAt : nexus_date_text(newest->date);
  next.remoteFileId = newest->fileId;
  next.localMd5 = digest;
  next.matchedFileId = matched;

  if (next.trackedFileId == 0) {
    // Stays 0 without a match, so a later refresh sets the baseline again.
    next.trackedFileId = next.matchedFileId;
    next.trackedVersion = next.remoteVersion;
    next.trackedUpdatedAt = next.remoteUpdatedAt;
  }
  if (next.acknowledgedFileId == 0 &&
      (next.matchedFileId == 0 || next.matchedFileId == next.remoteFileId))
    next.acknowledgedFileId = next.remoteFileId;

  if (next.remoteFileId == 0)
    next.updateAvailable = false;
  else if (next.matchedFileId != 0)
    next.updateAvailable = next.matchedFileId != next.remoteFileId;
  else
    next.updateAvailable = next.acknowledgedFileId != next.remoteFileId;

  next.lastCheckedAt = format_rfc3339_offset(utc_now());
  link = std::move(next);
  return {};
}

}  // namespace nexus

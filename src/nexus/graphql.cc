/*
 * Sends GraphQL queries over HTTPS and turns the JSON answers into mod nodes, mod files and hash
 * matches. A lookup builds its variables, nexus_graphql joins them with the query text into one
 * sorted body, posts it once and returns the parsed answer, and the readers then pick out what
 * they need by JSON pointer. Callers that make several requests pass the same NexusRun each time:
 * its counters and times decide, before a request, whether it is still sent. Transport, JSON and
 * GraphQL errors come back as texts, while list elements that cannot be read are dropped.
 */
#include "nexus/graphql.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <memory>
#include <utility>

#include "common/services.h"
#include "http/http.h"
#include "listing/digest.h"
#include "listing/nexus_links.h"

namespace nexus {

// Each text starts with a line feed, has one line per row indented by 8
// spaces plus 2 per level, and ends in 8 spaces.
const std::string_view kQuillMarshModsQuery =
    "\n"
    "        query QuillMarshMods($filter: ModsFilter, $count: Int) {\n"
    "          mods(filter: $filter, count: $count) {\n"
    "            nodes {\n"
    "              uid\n"
    "              modId\n"
    "              name\n"
    "              version\n"
    "              updatedAt\n"
    "              game { id domainName }\n"
    "            }\n"
    "          }\n"
    "        }\n"
    "        ";

// Asks for the file's id twice, as modFileId on the entry and as fileId on its modFile, because
// lookup_file_hash falls back from the second to the first.
const std::string_view kFileHashQuery =
    "\n"
    "        query FileHash($md5: String!) {\n"
    "          fileHash(md5: $md5) {\n"
    "            gameId\n"
    "            modFileId\n"
    "            modFile {\n"
    "              fileId\n"
    "              mod {\n"
    "                uid\n"
    "                modId\n"
    "                name\n"
    "                version\n"
    "                updatedAt\n"
    "                game { id domainName }\n"
    "              }\n"
    "            }\n"
    "          }\n"
    "        }\n"
    "        ";

// These four fields are the ones parse_nexus_mod_file reads. Dropping fileId here would make it
// reject every file; dropping another would silently leave that member at its default.
const std::string_view kModFilesQuery =
    "\n"
    "        query ModFiles($modId: ID!, $gameId: ID!) {\n"
    "          modFiles(modId: $modId, gameId: $gameId) {\n"
    "            fileId\n"
    "            version\n"
    "            date\n"
    "            category\n"
    "          }\n"
    "        }\n"
    "        ";

// Selects the same node fields as the mods query, so parse_nexus_mod_node can read the nodes of
// both.
const std::string_view kModsByUidQuery =
    "\n"
    "        query ModsByUid($uids: [ID!]!, $count: Int) {\n"
    "          modsByUid(uids: $uids, count: $count) {\n"
    "            nodes {\n"
    "              uid\n"
    "              modId\n"
    "              name\n"
    "              version\n"
    "              updatedAt\n"
    "              game { id domainName }\n"
    "            }\n"
    "          }\n"
    "        }\n"
    "        ";

namespace {

// A copy of `value` whose objects list their members in ascending order of
// their names (a stable sort, so repeated names keep their order).
json::Value sorted_members(const json::Value& value) {
  // Elements stay in their order, which carries meaning in JSON; only objects inside them are
  // rearranged.
  if (const json::Array* array = value.as_array()) {
    auto copy = std::make_shared<json::Array>();
    for (const json::Value& item : *array) copy->push_back(sorted_members(item));
    return json::Value{copy};
  }
  if (const json::Object* object = value.as_object()) {
    // Builds new members instead of sorting in place, since the input is const and its objects are
    // held through shared pointers.
    auto copy = std::make_shared<json::Object>();
    for (const auto& [key, item] : *object) copy->emplace_back(key, sorted_members(item));
    std::stable_sort(copy->begin(), copy->end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return json::Value{copy};
  }
  return value;
}

json::Value text_value(std::string text) { return json::Value{std::move(text)}; }

// Keeps the members in the order given. Sorting is left to nexus_graphql_body, so callers need not
// care about it.
json::Value object_of(std::vector<std::pair<std::string, json::Value>> members) {
  return json::Value{std::make_shared<json::Object>(std::move(members))};
}

// Null both when a step of the pointer is missing and when the value there is no array, so callers
// handle the two alike.
const json::Array* array_at(const json::Value& root, std::string_view pointer) {
  const json::Value* value = json_at(root, pointer);
  return value ? value->as_array() : nullptr;
}

const std::string* string_member(const json::Value& value, std::string_view key) {
  const json::Value* member = value.get(key);
  return member ? member->as_string() : nullptr;
}

// Returns a copy, so the structs filled from it do not depend on the parsed answer staying alive.
// A number or null gives an empty text and is not converted.
std::string text_member(const json::Value& value, std::string_view key) {
  const std::string* text = string_member(value, key);
  return text ? *text : std::string();
}

}  // namespace

Status check_nexus_mod_id(std::uint64_t mod_id) {
  if (mod_id <= kMaxNexusModId) return {};
  return std::unexpected("Nexus mod ID " + std::to_string(mod_id) +
                         " is out of range: Nexus Mods mod IDs are below 4294967296.");
}

Result<std::string> nexus_mod_uid(std::uint64_t mod_id) {
  if (auto ok = check_nexus_mod_id(mod_id); !ok) return std::move(ok).failure();
  // The game id fills the high 32 bits and the mod id the low 32, so mod 5 gives game id *
  // 4294967296 + 5. The check above must come first: a larger id would change bits of the game
  // half.
  return std::to_string(NEXUS_GAME_ID << 32 | mod_id);
}

// Sorting covers the outer object as well as the variables, so the same members give the same
// bytes whatever order the caller listed them in.
std::string nexus_graphql_body(std::string_view query, const json::Value& variables) {
  json::Value body =
      object_of({{"query", text_value(std::string(query))}, {"variables", variables}});
  return json::write(sorted_members(body), json::Style::Compact);
}

namespace {

// How a request ended, as far as a run's rules tell endings apart.
enum class Ending { kAnswered, kNoAnswer, kTimeUp };

// Makes a single attempt and knows nothing of runs. A caller that keeps count passes ending to
// learn how the request ended, which the error text alone does not tell.
Result<json::Value> nexus_graphql_once(
    std::string_view query, const json::Value& variables, Ending* ending = nullptr,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  http::Request request;
  // A point in time, not a duration, so what earlier requests of a run used up is already taken
  // off this one.
  request.deadline = deadline;
  request.url = services::nexus_graphql_url();
  request.user_agent = std::string(services::kNexusUserAgent);
  // The client sends the User-Agent first; these follow it, in this order.
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  // The endpoint can be set from the environment; with this flag a plain http address ends in an
  // error.
  request.https_only = true;
  auto body = http::post_text(request, nexus_graphql_body(query, variables));
  // An error status is an answer: the service is there. Anything else (no
  // connection, a time limit, a body cut off or too large) is not, but the
  // run's own end says nothing about the service.
  if (ending != nullptr)
    *ending = body || body.error().status != 0 ? Ending::kAnswered
              : body.error().past_deadline     ? Ending::kTimeUp
                                               : Ending::kNoAnswer;
  // The ending is already stored at this point. The parse and GraphQL failures further down
  // therefore count as answered and do not give a run up on their own.
  if (!body) return std::unexpected("Nexus request failed: " + body.error().text);

  auto answer = json::parse(*body);
  if (!answer) return std::unexpected("Invalid Nexus JSON: Failed to read JSON: " + answer.error());

  // An empty array, or an object or text under this name, is no failure: the whole answer is
  // returned as it is.
  if (const json::Value* errors = answer->get("errors")) {
    if (const json::Array* list = errors->as_array(); list && !list->empty()) {
      std::string messages;
      // A flag, not a test for an empty text, so that an empty first message still gets its
      // separator: "" and "b" give "; b".
      bool first = true;
      for (const json::Value& error : *list) {
        const std::string* message = string_member(error, "message");
        // Entries without a text message are skipped but still make the request fail: [{}] gives
        // the prefix with nothing after it.
        if (!message) continue;
        if (!first) messages += "; ";
        messages += *message;
        first = false;
      }
      return std::unexpected("Nexus GraphQL: " + messages);
    }
  }
  return std::move(*answer);
}

// Needs a run that has a time limit, as it is dereferenced unchecked. nexus_run_stopped makes sure
// of that through the deadline.
std::string time_up_text(const NexusRun& run) {
  return "the check has run for " + http::seconds_text(*run.time_limit);
}

// Counts from the making of the run, not from its first request: with a limit of 60 seconds, a
// request begun at second 59 has one second left.
std::optional<std::chrono::steady_clock::time_point> run_deadline(const NexusRun& run) {
  if (!run.time_limit) return std::nullopt;
  return run.started + *run.time_limit;
}

}  // namespace

// Changes nothing in the run, so it can be asked between requests. A run that gave up and is also
// out of time reports the giving up.
std::optional<std::string> nexus_run_stopped(const NexusRun& run) {
  if (run.given_up) return "Nexus request not sent: the service is not working";
  if (auto deadline = run_deadline(run); deadline && std::chrono::steady_clock::now() >= *deadline)
    return "Nexus request not sent: " + time_up_text(run);
  return std::nullopt;
}

// With a run, the order matters: ask whether it has stopped, count the request, time it, then sort
// the outcome into usable, cut off or failed.
Result<json::Value> nexus_graphql(std::string_view query, const json::Value& variables,
                                  NexusRun* run) {
  if (run == nullptr) return nexus_graphql_once(query, variables);
  if (auto stopped = nexus_run_stopped(*run)) {
    // Filled only when empty, so a refusal does not hide the failure that came before it.
    if (run->failure.empty()) run->failure = *stopped;
    return std::unexpected(std::move(*stopped));
  }
  // Raised before the outcome is known, so that sent minus usable is the number of failures, this
  // request included.
  ++run->sent;
  Ending ending = Ending::kNoAnswer;
  const auto start = std::chrono::steady_clock::now();
  auto answer = nexus_graphql_once(query, variables, &ending, run_deadline(*run));
  const auto end = std::chrono::steady_clock::now();
  if (answer) {
    ++run->usable;
    run->usable_time += end - start;
    return answer;
  }
  if (ending == Ending::kTimeUp) {
    // The run's own end, not the service's failing: the run stops without
    // giving up, so what it got through still counts.
    run->failure_time += end - start;
    // Replaces the client's text, because the reason is the run's own limit.
    answer = std::unexpected("Nexus request cut off: " + time_up_text(*run));
    if (run->failure.empty()) run->failure = answer.error();
    return answer;
  }
  // An answer, however useless, only shows that the service is there: a
  // service that answers every request slowly with an error would otherwise
  // hold the run once per request. The time adds up over the whole run, so
  // usable answers in between do not hide a service that fails half the time.
  // The failures must also outweigh the usable answers, in number or in
  // time, so that errors a working service gives for single mods never add
  // up to a give-up.
  run->failure_time += end - start;
  // With 4 usable answers, the fourth failure gives 8 - 4 = 4, which is enough for the comparison
  // below.
  const std::uint64_t failed = run->sent - run->usable;
  // No answer at all gives up at once, without weighing. Otherwise the failures must reach the
  // time and also outweigh the answers: at a limit of 10 seconds, 3 failures of 12 seconds in
  // total against 20 answers of 40 seconds keep the run going, since 3 < 20 and 12 < 40.
  const bool give_up = ending == Ending::kNoAnswer ||
                       (run->failure_time >= run->give_up_after &&
                        (failed >= run->usable || run->failure_time >= run->usable_time));
  // The failure that ends the run replaces an earlier text; other later failures leave the first
  // one standing.
  if (run->failure.empty() || give_up) run->failure = answer.error();
  if (give_up) run->given_up = true;
  return answer;
}

// Takes one step per pass: "/data/mods" looks up "data", then "mods" inside it. An empty pointer
// gives the root, and one that does not start with a slash gives null.
const json::Value* json_at(const json::Value& root, std::string_view pointer) {
  const json::Value* at = &root;
  while (!pointer.empty()) {
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    std::size_t end = pointer.find('/');
    std::string_view key = pointer.substr(0, end);
    at = at->get(key);
    if (!at) return nullptr;
    // The rest keeps its leading slash, which the next pass expects. The last step needs its own
    // case because substr throws when it starts at npos.
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
  }
  return at;
}

std::optional<std::uint64_t> json_to_u64(const json::Value* value) {
  if (!value) return std::nullopt;
  if (const auto* number = std::get_if<std::uint64_t>(&value->data)) return *number;
  const std::string* text = value->as_string();
  if (!text) return std::nullopt;  // negative (i64), fractional or exponent (double), others
  std::string_view digits = *text;
  // Drops one plus only, so "++4" still holds a sign and fails the digit test.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // The test for empty is needed because all_of is true for an empty range, as "" and "+" would
  // leave.
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // 18446744073709551616 is all digits but one too large: from_chars reports that, and no value is
  // given instead of a wrapped one.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return out;
}

// Only modId decides whether there is a node. A value that is no object has no such member and
// gives none as well.
std::optional<NexusModNode> parse_nexus_mod_node(const json::Value& value) {
  auto mod_id = json_to_u64(value.get("modId"));
  if (!mod_id || !check_nexus_mod_id(*mod_id)) return std::nullopt;
  NexusModNode node;
  node.uid = text_member(value, "uid");
  node.name = text_member(value, "name");
  node.version = text_member(value, "version");
  node.updatedAt = text_member(value, "updatedAt");
  node.modId = *mod_id;
  // The default replaces an absent or unreadable id only. A 0 that was sent stays 0, and
  // lookup_file_hash deals with it.
  node.gameId = json_to_u64(json_at(value, "/game/id")).value_or(NEXUS_GAME_ID);
  return node;
}

std::optional<NexusModFile> parse_nexus_mod_file(const json::Value& value) {
  auto file_id = json_to_u64(value.get("fileId"));
  if (!file_id) return std::nullopt;
  NexusModFile file;
  file.fileId = *file_id;
  file.version = text_member(value, "version");
  // Read from the number types directly, not through json_to_u64, which would accept a date in
  // quotes and refuse a negative one.
  if (const json::Value* date = value.get("date")) {
    if (const auto* u = std::get_if<std::uint64_t>(&date->data)) {
      // A date above 9223372036854775807 would not survive the cast, so it stays 0 and the file is
      // still kept.
      if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        file.date = static_cast<std::int64_t>(*u);
    } else if (const auto* i = std::get_if<std::int64_t>(&date->data)) {
      file.date = *i;
    }
  }
  file.category = text_member(value, "category");
  return file;
}

// The result can be shorter than the array, so its positions must not be matched to those of the
// request.
std::vector<NexusModNode> read_mod_nodes(const json::Value& answer, std::string_view pointer) {
  std::vector<NexusModNode> nodes;
  if (const json::Array* items = array_at(answer, pointer)) {
    for (const json::Value& item : *items)
      if (auto node = parse_nexus_mod_node(item)) nodes.push_back(std::move(*node));
  }
  return nodes;
}

std::vector<NexusModFile> read_mod_files(const json::Value& answer) {
  std::vector<NexusModFile> files;
  if (const json::Array* items = array_at(answer, "/data/modFiles")) {
    for (const json::Value& item : *items)
      if (auto file = parse_nexus_mod_file(item)) files.push_back(std::move(*file));
  }
  return files;
}

Result<std::optional<NexusHashMatch>> lookup_file_hash(std::string_view md5, NexusRun* run) {
  auto answer =
      nexus_graphql(kFileHashQuery, object_of({{"md5", text_value(std::string(md5))}}), run);
  if (!answer) return std::move(answer).failure();
  const json::Array* entries = array_at(*answer, "/data/fileHash");
  // The service answered, so a missing or null list means no match and is not an error.
  if (!entries) return std::nullopt;
  for (const json::Value& entry : *entries) {
    std::uint64_t entry_game = json_to_u64(entry.get("gameId")).value_or(NEXUS_GAME_ID);
    const json::Value* mod_file = entry.get("modFile");
    if (!mod_file) continue;
    const json::Value* mod = mod_file->get("mod");
    auto node = mod ? parse_nexus_mod_node(*mod) : std::nullopt;
    if (!node) continue;
    // The entry's own id is looked at only when modFile has no readable one: fileId 4 beside
    // modFileId 3 gives 4.
    std::uint64_t file_id = json_to_u64(mod_file->get("fileId"))
                                .or_else([&] { return json_to_u64(entry.get("modFileId")); })
                                .value_or(0);
    // parse_nexus_mod_node accepts 0, so it has to be turned away here.
    if (node->modId == 0) continue;
    // Taken when the entry is this game's, or the mod's game agrees with the
    // entry's or is this game.
    if (entry_game != NEXUS_GAME_ID && node->gameId != entry_game && node->gameId != NEXUS_GAME_ID)
      continue;
    // Comes after the game test, which compares the id as sent: a mod with game id 0 in an entry
    // of another, non-zero game has already been passed over.
    if (node->gameId == 0) node->gameId = entry_game;
    return NexusHashMatch{std::move(*node), file_id};
  }
  return std::nullopt;
}

Result<std::vector<NexusModNode>> fetch_mods_by_uid(const std::vector<std::string>& uids,
                                                    NexusRun* run) {
  // Returns before the run is looked at, so an empty list succeeds even in a stopped run and is
  // not counted.
  if (uids.empty()) return std::vector<NexusModNode>{};
  auto list = std::make_shared<json::Array>();
  for (const std::string& uid : uids) list->push_back(text_value(uid));
  // Asks for as many nodes as there are uids. Repeated uids are sent and counted as given.
  json::Value variables =
      object_of({{"uids", json::Value{list}},
                 {"count", json::Value{static_cast<std::uint64_t>(uids.size())}}});
  auto answer = nexus_graphql(kModsByUidQuery, variables, run);
  if (!answer) return std::move(answer).failure();
  return read_mod_nodes(*answer, "/data/modsByUid/nodes");
}

Result<std::string> md5_file(const std::filesystem::path& path) {
  auto digest = catalog::memo_digest(path, catalog::DigestAlgorithm::Md5);
  if (!digest) return std::unexpected(std::move(digest.error().text));
  return std::move(*digest);
}

// Works on bytes, not by locale. The bytes of a non-ASCII UTF-8 character are all outside these
// ranges, so it vanishes, and different names can end up equal or empty.
std::string normalize_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z')
      out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out += c;
  }
  return out;
}

}  // namespace nexus

// The Nexus Mods GraphQL API (v2), used without an API key: the one request
// routine, the four queries, the readers of their answers, the mod uid, and
// the two local helpers of Nexus matching (the zip's MD5 and the name
// normaliser).
//
// Everything the service answers is outside input. Its texts are kept as
// data (never interpreted), and a mod id that could not be part of a mod
// uid (2^32 or more: the uid would name another mod) is refused where it
// enters, so no such id is ever stored or looked up.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace nexus {

// The query texts, byte for byte as they are sent.
extern const std::string_view kQuillMarshModsQuery;
extern const std::string_view kFileHashQuery;
extern const std::string_view kModFilesQuery;
extern const std::string_view kModsByUidQuery;

// One mod as the service describes it in a mod node.
struct NexusModNode {
  std::string uid;  // empty unless a JSON string
  std::string name;
  std::string version;
  std::string updatedAt;  // as sent
  std::uint64_t modId = 0;
  std::uint64_t gameId = 0;  // /game/id, else NEXUS_GAME_ID
  bool operator==(const NexusModNode&) const = default;
};

// One file of a mod as ModFiles lists it.
struct NexusModFile {
  std::uint64_t fileId = 0;
  std::string version;
  std::int64_t date = 0;  // Unix seconds; 0 when not a JSON integer within i64
  std::string category;
  bool operator==(const NexusModFile&) const = default;
};

// What lookup_file_hash finds: the mod and the file (0: the answer named none).
struct NexusHashMatch {
  NexusModNode node;
  std::uint64_t fileId = 0;
  bool operator==(const NexusHashMatch&) const = default;
};

// The largest mod id a mod uid can carry (its low 32 bits).
inline constexpr std::uint64_t kMaxNexusModId = 0xFFFFFFFFu;

// Refuses a mod id that does not fit the low half of a mod uid:
// "Nexus mod ID <id> is out of range: Nexus Mods mod IDs are below 4294967296."
Status check_nexus_mod_id(std::uint64_t mod_id);

// The mod uid: decimal digits of NEXUS_GAME_ID << 32 | mod_id. Errors: the
// text of check_nexus_mod_id.
Result<std::string> nexus_mod_uid(std::uint64_t mod_id);

// How long the failed requests of a run may take altogether before the run
// gives up on the service. One error answer that takes this long is enough:
// a service that needs that long to fail is not working, and every further
// request would wait as long. Usable answers between the failures do not
// start the count afresh: a service that fails every other request holds
// the run no longer than one that fails them all. The failures must also
// outweigh the usable answers, as many of them or as long: a working service
// that answers some mods with an error is still asked about every mod.
inline constexpr std::chrono::milliseconds kNexusGiveUpAfter{10'000};

// How long the update check asks the service, counted from its start: the
// minute a command may hold the window, whatever the number of mods and
// however the service answers (the give-up rule above spares a slow service
// whose failures are fewer than its usable answers).
inline constexpr std::chrono::milliseconds kNexusCheckTimeLimit{60'000};

// What the requests of one run of several (the update check) came to, so
// that the run can tell a check that happened from one that did not, and
// waits for a service that is not working once, not once per request.
struct NexusRun {
  std::uint64_t sent = 0;    // requests sent
  std::uint64_t usable = 0;  // of those, answers that could be read
  // The text of the failure that made the run give up, else of the first
  // request that failed; empty while none failed.
  std::string failure;
  // The time all the failed requests of the run took (each from before it
  // was sent until its failure came back), and the time the usable answers
  // took: a working service's failures for single mods take no longer than
  // its answers, however many add up.
  std::chrono::steady_clock::duration failure_time{};
  std::chrono::steady_clock::duration usable_time{};
  // Tests shrink it.
  std::chrono::milliseconds give_up_after = kNexusGiveUpAfter;
  // Set by a failure without an answer (no connection, a time limit), or by
  // a failure that brings `failure_time` to `give_up_after` while the
  // failures are as many as the usable answers, or have taken as long: no
  // further request of the run is sent.
  bool given_up = false;
  // With a time limit, no request is sent once that long has gone since
  // `started`, and one still waiting then is cut off; neither gives the run
  // up (the service may be working), and `given_up` stays as it was.
  std::optional<std::chrono::milliseconds> time_limit;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// Why no further request of `run` is sent, if so: "Nexus request not sent:
// the service is not working" once it gave up, "Nexus request not sent: the
// check has run for <time limit>" once its time is up.
std::optional<std::string> nexus_run_stopped(const NexusRun& run);

// Sends one query: POST to the endpoint (services::nexus_graphql_url(),
// https only) with the body {"query":...,"variables":...}, every object's
// members in ascending order of their names, and exactly the headers
// User-Agent, Accept and Content-Type, in that order. Answers the whole JSON
// answer. Errors: "Nexus request failed: <client's text>" (no connection,
// transfer failure, status 400 or above); "Invalid Nexus JSON: Failed to read
// JSON: <reader's text>"; "Nexus GraphQL: <messages joined by "; ">" when
// `errors` is a non-empty array (even beside `data`). With a `run`, the
// request is counted and timed there (NexusRun), and once the run has
// stopped nothing is sent (nexus_run_stopped's text); a request still waiting
// when the run's time is up is cut off: "Nexus request cut off: the check has
// run for <time limit>".
Result<json::Value> nexus_graphql(std::string_view query, const json::Value& variables,
                                  NexusRun* run = nullptr);

// The request body that nexus_graphql sends (members sorted as above).
std::string nexus_graphql_body(std::string_view query, const json::Value& variables);

// FileHash: the first entry of /data/fileHash, in answer order, that has a
// modFile whose mod reads as a node with a non-zero modId, and that belongs
// to this game (the entry's gameId, NEXUS_GAME_ID when absent, is this game,
// or the mod's game is the entry's or this game). Its file id is modFile's
// fileId, else the entry's modFileId, else 0; a mod game id of 0 takes the
// entry's. None when no entry qualifies. Errors: nexus_graphql's text.
Result<std::optional<NexusHashMatch>> lookup_file_hash(std::string_view md5,
                                                       NexusRun* run = nullptr);

// ModsByUid: the nodes of the answer in answer order; an empty list sends
// nothing. Errors: nexus_graphql's text.
Result<std::vector<NexusModNode>> fetch_mods_by_uid(const std::vector<std::string>& uids,
                                                    NexusRun* run = nullptr);

// The nodes of the array at `pointer` in an answer (anything else there: none),
// skipping elements that give no node.
std::vector<NexusModNode> read_mod_nodes(const json::Value& answer, std::string_view pointer);
// The files of /data/modFiles in an answer, likewise.
std::vector<NexusModFile> read_mod_files(const json::Value& answer);

// A mod node: none unless `modId` gives a number through json_to_u64 that
// check_nexus_mod_id accepts. Other members take their defaults when absent
// or of another type.
std::optional<NexusModNode> parse_nexus_mod_node(const json::Value& value);
// A file entry: none unless `fileId` gives a number through json_to_u64.
std::optional<NexusModFile> parse_nexus_mod_file(const json::Value& value);

// A non-negative JSON integer within u64, or a JSON string of an optional
// "+" and one or more ASCII digits that fits u64; none for anything else
// (fractions, exponents, signs, blanks, null, absent).
std::optional<std::uint64_t> json_to_u64(const json::Value* value);

// The value at a JSON pointer such as "/data/mods/nodes" (object members
// only), or null when any step is missing.
const json::Value* json_at(const json::Value& root, std::string_view pointer);

// MD5 of the whole file as 32 lower-case hex digits, through the process's
// digest memo (an unchanged file is read once per process). Errors: the I/O
// error's text.
Result<std::string> md5_file(const std::filesystem::path& path);

// ASCII letters (lower-cased) and digits kept, everything else dropped.
std::string normalize_name(std::string_view name);

}  // namespace nexus

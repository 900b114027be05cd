// What the Nexus tests share: a GraphQL stand-in on 127.0.0.1 over HTTPS
// (certificate made at test time, trusted through QMM_CA_FILE) that checks
// every request's method, path, headers and exact body and answers from a
// table keyed by that body (each answer at once, or after a delay of its
// own), or fails every n-th request; the expected request bodies, written out here on their own;
// and a fixture with a real library around the stand-in.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/services.h"
#include "http_server.h"
#include "listing/catalog_cache.h"
#include "listing/digest.h"
#include "listing/nexus_links.h"
#include "manager/library.h"
#include "manager/settings.h"
#include "testing.h"
#include "zip/test_zip_writer.h"

namespace nexus::test {

using testing_support::HttpRequest;
using testing_support::HttpResponse;
using testing_support::HttpServer;

// Zip entries with content of their own, named as given.
inline std::vector<zip::testing::WriterEntry> zip_of(std::initializer_list<std::string> names) {
  std::vector<zip::testing::WriterEntry> out;
  for (const std::string& n : names)
    out.push_back({.name = n, .data = "data of " + n, .method = 8});
  return out;
}

// The query texts as laid out row by row: each line indented by 8 spaces
// plus 2 per level, a line feed before the first and 8 spaces after the last.
inline std::string layout(std::initializer_list<std::pair<int, std::string_view>> rows) {
  std::string out = "\n";
  for (const auto& [level, line] : rows)
    out += std::string(8 + 2 * level, ' ') + std::string(line) + "\n";
  return out + std::string(8, ' ');
}

inline const std::string kModsText =
    layout({{0, "query QuillMarshMods($filter: ModsFilter, $count: Int) {"},
            {1, "mods(filter: $filter, count: $count) {"},
            {2, "nodes {"},
            {3, "uid"},
            {3, "modId"},
            {3, "name"},
            {3, "version"},
            {3, "updatedAt"},
            {3, "game { id domainName }"},
            {2, "}"},
            {1, "}"},
            {0, "}"}});
inline const std::string kFileHashText = layout({{0, "query FileHash($md5: String!) {"},
                                                 {1, "fileHash(md5: $md5) {"},
                                                 {2, "gameId"},
                                                 {2, "modFileId"},
                                                 {2, "modFile {"},
                                                 {3, "fileId"},
                                                 {3, "mod {"},
                                                 {4, "uid"},
                                                 {4, "modId"},
                                                 {4, "name"},
                                                 {4, "version"},
                                                 {4, "updatedAt"},
                                                 {4, "game { id domainName }"},
                                                 {3, "}"},
                                                 {2, "}"},
                                                 {1, "}"},
                                                 {0, "}"}});
inline const std::string kModFilesText = layout({{0, "query ModFiles($modId: ID!, $gameId: ID!) {"},
                                                 {1, "modFiles(modId: $modId, gameId: $gameId) {"},
                                                 {2, "fileId"},
                                                 {2, "version"},
                                                 {2, "date"},
                                                 {2, "category"},
                                                 {1, "}"},
                                                 {0, "}"}});
inline const std::string kModsByUidText =
    layout({{0, "query ModsByUid($uids: [ID!]!, $count: Int) {"},
            {1, "modsByUid(uids: $uids, count: $count) {"},
            {2, "nodes {"},
            {3, "uid"},
            {3, "modId"},
            {3, "name"},
            {3, "version"},
            {3, "updatedAt"},
            {3, "game { id domainName }"},
            {2, "}"},
            {1, "}"},
            {0, "}"}});

// The query texts hold no quotation marks or backslashes: only the line
// feeds need escaping.
inline std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

inline std::string body(const std::string& query, const std::string& variables) {
  return R"({"query":")" + escaped(query) + R"(","variables":)" + variables + "}";
}
inline std::string mods_body() {
  return body(
      kModsText,
      R"({"count":100,"filter":{"gameDomainName":[{"op":"EQUALS","value":"quillmarsh"}]}})");
}
inline std::string file_hash_body(const std::string& md5) {
  return body(kFileHashText, R"({"md5":")" + md5 + R"("})");
}
inline std::string mod_files_body(std::uint64_t mod_id, std::uint64_t game_id = NEXUS_GAME_ID) {
  return body(kModFilesText, R"({"gameId":")" + std::to_string(game_id) + R"(","modId":")" +
                                 std::to_string(mod_id) + R"("})");
}
// The uid written out by multiplication, apart from the code's shift.
inline std::string uid_of(std::uint64_t mod_id) {
  return std::to_string(NEXUS_GAME_ID * 4294967296ull + mod_id);
}
inline std::string by_uid_body(const std::vector<std::uint64_t>& mod_ids) {
  std::string uids;
  for (std::uint64_t id : mod_ids) uids += (uids.empty() ? "\"" : ",\"") + uid_of(id) + "\"";
  return body(kModsByUidText,
              R"({"count":)" + std::to_string(mod_ids.size()) + R"(,"uids":[)" + uids + "]}");
}

// Answer texts.
inline std::string node_json(std::uint64_t mod_id, const std::string& name,
                             const std::string& version = "1.0",
                             const std::string& updated = "2026-03-01T10:00:00Z") {
  return R"({"uid":")" + uid_of(mod_id) + R"(","modId":)" + std::to_string(mod_id) +
         R"(,"name":")" + name + R"(","version":")" + version + R"(","updatedAt":")" + updated +
         R"(","game":{"id":)" + std::to_string(NEXUS_GAME_ID) + R"(,"domainName":"quillmarsh"}})";
}
inline HttpResponse nodes_answer(const std::string& field, const std::vector<std::string>& nodes) {
  std::string list;
  for (const std::string& n : nodes) list += (list.empty() ? "" : ",") + n;
  return HttpResponse::json(R"({"data":{")" + field + R"(":{"nodes":[)" + list + "]}}}");
}
struct FileRow {
  std::uint64_t id;
  std::string version;
  std::int64_t date;
  std::string category = "MAIN";
};
inline HttpResponse files_answer(const std::vector<FileRow>& files) {
  std::string list;
  for (const FileRow& f : files)
    list += std::string(list.empty() ? "" : ",") + R"({"fileId":)" + std::to_string(f.id) +
            R"(,"version":")" + f.version + R"(","date":)" + std::to_string(f.date) +
            R"(,"category":")" + f.category + R"("})";
  return HttpResponse::json(R"({"data":{"modFiles":[)" + list + "]}}");
}
inline HttpResponse hash_answer(std::uint64_t mod_id, const std::string& name,
                                std::uint64_t file_id) {
  return HttpResponse::json(R"({"data":{"fileHash":[{"gameId":)" + std::to_string(NEXUS_GAME_ID) +
                            R"(,"modFileId":)" + std::to_string(file_id) +
                            R"(,"modFile":{"fileId":)" + std::to_string(file_id) + R"(,"mod":)" +
                            node_json(mod_id, name) + "}}]}}");
}
inline HttpResponse no_hash_answer() { return HttpResponse::json(R"({"data":{"fileHash":[]}})"); }
inline HttpResponse with_status(int status, std::string body = "") {
  HttpResponse response = HttpResponse::json(std::move(body));
  response.status = status;
  return response;
}
inline HttpResponse graphql_error(const std::string& message) {
  return HttpResponse::json(R"({"errors":[{"message":")" + message + R"("}]})");
}

// The stand-in. Requests whose body is not in the table are answered with
// status 599 and noted as unexpected.
class GraphqlStandIn {
 public:
  GraphqlStandIn()
      : state_(std::make_shared<State>()),
        server_(
            [state = state_](const HttpRequest& r) {
              Answer answer;
              {
                std::lock_guard guard(state->lock);
                if (state->on_request) state->on_request(r.body);
                state->bodies.push_back(r.body);
                check(r, state->problems);
                auto found = state->answers.find(r.body);
                if (found == state->answers.end()) {
                  state->problems.push_back("unexpected body: " + r.body);
                  return HttpResponse::status_only(599);
                }
                answer = found->second;
                // A half-working service: the 1st, (n+1)th, ... request fails.
                if (state->failing && state->failing_count++ % state->failing_every == 0)
                  answer = *state->failing;
              }
              // A slow service: this connection's thread alone waits.
              if (answer.after.count() > 0) std::this_thread::sleep_for(answer.after);
              return answer.response;
            },
            HttpServer::Scheme::kHttps),
        url_env_("QMM_NEXUS_GRAPHQL_URL", server_.url("/v2/graphql")) {
    services::reread_environment();
  }

  std::string url() const { return server_.url("/v2/graphql"); }
  // Answers `request_body` with `response`, sent `after` that long once the
  // request came in (a slow service).
  void answer(const std::string& request_body, HttpResponse response,
              std::chrono::milliseconds after = {}) {
    std::lock_guard guard(state_->lock);
    state_->answers.insert_or_assign(request_body, Answer{std::move(response), after});
  }
  // From now on answers every n-th request (the next one, the n-th after
  // it, ...) with `response` after `after`, whatever its body; the rest are
  // answered from the table.
  void fail_every(std::uint64_t n, HttpResponse response, std::chrono::milliseconds after = {}) {
    std::lock_guard guard(state_->lock);
    state_->failing = Answer{std::move(response), after};
    state_->failing_every = n;
    state_->failing_count = 0;
  }
  void fail_every_other(HttpResponse response, std::chrono::milliseconds after = {}) {
    fail_every(2, std::move(response), after);
  }
  // Runs `hook` with each request's body before it is answered (a change
  // that happens while the program waits for the service).
  void on_request(std::function<void(const std::string&)> hook) {
    std::lock_guard guard(state_->lock);
    state_->on_request = std::move(hook);
  }
  void forget(const std::string& request_body) {
    std::lock_guard guard(state_->lock);
    state_->answers.erase(request_body);
  }
  // The bodies received so far, in order; clear_requests() starts afresh.
  std::vector<std::string> bodies() const {
    std::lock_guard guard(state_->lock);
    return state_->bodies;
  }
  void clear_requests() {
    std::lock_guard guard(state_->lock);
    state_->bodies.clear();
  }
  // Faults seen in requests (headers, method, path, bodies not in the table).
  std::vector<std::string> problems() const {
    std::lock_guard guard(state_->lock);
    return state_->problems;
  }
  // For cases that provoke an unexpected body on purpose.
  void clear_problems() {
    std::lock_guard guard(state_->lock);
    state_->problems.clear();
  }

 private:
  struct Answer {
    HttpResponse response;
    std::chrono::milliseconds after{};
  };
  struct State {
    std::mutex lock;
    std::map<std::string, Answer> answers;
    std::vector<std::string> bodies;
    std::vector<std::string> problems;
    std::function<void(const std::string&)> on_request;
    std::optional<Answer> failing;
    std::uint64_t failing_every = 2;
    std::uint64_t failing_count = 0;
  };

  // POST to the endpoint with exactly the three headers, in order, besides
  // Host and the body's length; in particular no key of any kind.
  static void check(const HttpRequest& r, std::vector<std::string>& problems) {
    if (r.method != "POST" || r.target != "/v2/graphql")
      problems.push_back(r.method + " " + r.target);
    std::vector<std::pair<std::string, std::string>> sent;
    for (const auto& [name, value] : r.headers)
      if (name != "Host" && name != "Content-Length") sent.emplace_back(name, value);
    const std::vector<std::pair<std::string, std::string>> wanted = {
        {"User-Agent", "QuillMarsh-Mod-Manager/0.1.2 (GraphQL; no-api-key)"},
        {"Accept", "application/json"},
        {"Content-Type", "application/json"},
    };
    if (sent != wanted) {
      std::string seen;
      for (const auto& [name, value] : sent) seen += name + ": " + value + "; ";
      problems.push_back("headers: " + seen);
    }
  }

  // Has the program read its environment again once the address is unset.
  struct Reread {
    ~Reread() { services::reread_environment(); }
  };

  std::shared_ptr<State> state_;
  HttpServer server_;
  Reread reread_;
  testing_support::ScopedEnv url_env_;
};

// A data folder and library of its own beside the stand-in. Nothing here
// installs a mod or asks whether the game runs, so no game process lock.
class NexusTest : public ::testing::Test {
 protected:
  testing_support::ScratchHome tmp;
  manager::AppHandle app;
  std::filesystem::path data = tmp / "data" / app.identifier;
  std::filesystem::path library = data / "mods";
  GraphqlStandIn nexus;

  void SetUp() override {
    ASSERT_TRUE(manager::ensure_data_files(app));
    catalog::reset_catalog_cache();
  }
  void TearDown() override {
    EXPECT_EQ(nexus.problems(), std::vector<std::string>{});
    catalog::reset_catalog_cache();
  }

  // A zip in the library.
  std::filesystem::path put_zip(const std::string& name,
                                const std::vector<zip::testing::WriterEntry>& content) {
    testing_support::write_file(library / name, zip::testing::build_zip(content));
    return library / name;
  }

  // Has the catalogue claim the library mods with these ids.
  static void claim_by_catalog(const std::vector<std::string>& ids) {
    catalog::CatalogFile file;
    for (const std::string& id : ids) {
      catalog::CatalogMod mod;
      mod.id = id;
      mod.name = "Catalog " + id;
      file.mods.push_back(std::move(mod));
    }
    catalog::store_cached_catalog(std::move(file));
  }

  NexusLinksFile links() {
    auto file = load_nexus_links(app);
    EXPECT_TRUE(file) << file.error();
    return file ? *file : NexusLinksFile{};
  }
  void store_links(const NexusLinksFile& file) { ASSERT_TRUE(save_nexus_links(app, file)); }
  std::string links_text() { return testing_support::read_file(data / "nexus_links.json"); }

  manager::ModEntry entry(const std::string& id) {
    auto mods = manager::list_mods(app);
    EXPECT_TRUE(mods) << mods.error();
    auto found = mods ? manager::find_mod_by_id(*mods, id) : std::nullopt;
    EXPECT_TRUE(found) << id;
    return found.value_or(manager::ModEntry{});
  }
};

}  // namespace nexus::test

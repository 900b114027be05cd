// The catalogue commands as whole processes through qmm-invoke, against a
// catalogue service on 127.0.0.1.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "catalog/catalog_test_support.h"
#include "common/json.h"
#include "manager/install.h"
#include "manager/journal.h"

namespace catalog::test {
namespace {

class InvokeCatalog : public CatalogTest {
 protected:
  // Runs qmm-invoke with the command and its JSON arguments, keeping what it
  // prints; the process inherits this test's HOME and data folder.
  testing_support::ToolRun invoke(const std::string& command, const std::string& args = "{}") {
    return testing_support::run_invoke(command + " " + testing_support::shell_quote(args), false);
  }
};

TEST_F(InvokeCatalog, InstallListAndCheckThroughTheTool) {
  CatalogMod cool = offer("cool-mod", {"Cool.dll"});
  serve_catalog({cool});

  auto listed = invoke("list_catalog_mods");
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, write_catalog_mods({cool}) + "\n");

  auto installed = invoke("install_from_catalog", R"({"id":"cool-mod"})");
  EXPECT_EQ(installed.status, 0) << installed.out;
  EXPECT_TRUE(
      installed.out.starts_with(R"({"id":"cool-mod","name":"Cool Mod","zipFile":"cool-mod.zip",)"))
      << installed.out;
  EXPECT_NE(
      installed.out.find(
          R"("catalogId":"cool-mod","catalogName":"Catalog cool-mod","catalogVersion":"2.0","catalogUpdateAvailable":false)"),
      std::string::npos)
      << installed.out;

  // A new process has no catalogue cached: nothing to update from yet.
  auto update = invoke("update_catalog_mod", R"({"id":"cool-mod"})");
  EXPECT_EQ(update.status, 1);
  EXPECT_EQ(update.out, "\"This mod is not in the catalog.\"\n");

  serve_catalog({offer("cool-mod", {"Cool.dll"}, "3.0")});
  auto check = invoke("check_catalog_updates");
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.out, R"({"checked":1,"updates":1,"message":"1 catalog update(s) available."})"
                       "\n");

  auto missing = invoke("install_from_catalog", "{}");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out,
            "\"invalid args `id` for command `install_from_catalog`: command install_from_catalog "
            "missing "
            "required key id\"\n");

  serve("/api/app", HttpResponse::json("null"));
  auto app_update = invoke("install_app_update");
  EXPECT_EQ(app_update.status, 1);
  EXPECT_EQ(app_update.out, "\"No installer or portable build is published yet.\"\n");
}

// An update of an installed mod killed after each of its steps in turn (the
// uninstall's journal lines, its registry save, the install's, the rename of
// the new zip), then started again: the game folder, the saved originals,
// the registry and the library are byte for byte as before the update or as
// after it, and the mod is installed. Wherever it left a change noted, a
// start with the game folder away comes first and changes nothing in the
// data folder; once, the file it was writing is also found cut short. A game-root mod that replaces
// a game file, and a plug-in mod, between two other installed mods.
class KilledUpdate : public InvokeCatalog {
 protected:
  fs::path aside = tmp / "aside";

  std::map<std::string, std::string> state() {
    auto out = testing_support::snapshot(game);
    for (auto& [k, v] : testing_support::snapshot(data / "backups")) out["backups:" + k] = v;
    for (auto& [k, v] : testing_support::snapshot(library)) out["library:" + k] = v;
    out["registry"] = testing_support::read_file(data / "registry.json");
    return out;
  }
  // The state with the install times of the registry blanked: an install's
  // time is the only thing that differs from one run of it to the next.
  static std::map<std::string, std::string> timeless(std::map<std::string, std::string> s) {
    static const std::regex time(R"("installedAt": "[^"]*")");
    s["registry"] = std::regex_replace(s["registry"], time, R"("installedAt": "")");
    return s;
  }
  void keep_aside() {
    fs::remove_all(aside);
    fs::create_directories(aside);
    fs::copy(game, aside / "game", fs::copy_options::recursive);
    fs::copy(data, aside / "data", fs::copy_options::recursive);
  }
  void put_back() {
    for (const fs::path& dir : {game, data}) fs::remove_all(dir);
    fs::copy(aside / "game", game, fs::copy_options::recursive);
    fs::copy(aside / "data", data, fs::copy_options::recursive);
  }
  // When the kept journal's last step is a file of the new zip about to be
  // made, writes a true beginning of its bytes there, as a power cut in
  // the middle of that write leaves it. Answers whether it did.
  bool cut_last_new_file(const std::vector<zip::testing::WriterEntry>& new_zip) {
    if (!fs::exists(data / "operation.journal")) return false;
    std::istringstream lines(testing_support::read_file(data / "operation.journal"));
    std::optional<manager::JournalStep> last;
    for (std::string line; std::getline(lines, line);)
      if (auto step = json::read_text<manager::JournalStep>(line)) last = *step;
    if (!last || last->op != "create" || last->root != "game" || !last->entry) return false;
    const std::string& bytes = new_zip.at(*last->entry).data;
    if (bytes.size() < 2) return false;
    testing_support::write_file(game / last->path, bytes.substr(0, bytes.size() / 2));
    return true;
  }
  testing_support::ToolRun update(std::optional<std::string> crash) {
    testing_support::ScopedEnv hook("QMM_TEST_CRASH_AFTER_STEPS", std::move(crash));
    return invoke("install_from_catalog", R"({"id":"cool-mod"})");
  }
};

TEST_F(KilledUpdate, EndsAsBeforeOrAsAfter) {
  testing_support::write_file(game / "winhttp.dll", "the game's proxy");
  put_zip("early.zip", {{.name = "Early/e.dll", .data = "early", .method = 8}});
  put_zip("late.zip", {{.name = "Late/l.dll", .data = "late", .method = 8}});
  ASSERT_TRUE(manager::install_mod(app, "early"));
  struct Case {
    const char* what;
    std::vector<zip::testing::WriterEntry> old_zip, new_zip;
  };
  const Case cases[] = {
      {"a game-root mod",
       {{.name = "winhttp.dll", .data = "old proxy", .method = 8},
        {.name = "BepInEx/config/cool.cfg", .data = "old cfg", .method = 8}},
       {{.name = "winhttp.dll", .data = "new proxy", .method = 8},
        {.name = "BepInEx/config/cool.cfg", .data = "new cfg", .method = 8},
        {.name = "BepInEx/plugins/Cool/New.dll", .data = "new", .method = 8}}},
      {"a plug-in mod",
       {{.name = "Cool/Old.dll", .data = "old", .method = 8},
        {.name = "Cool/sub/Shared.dll", .data = "old shared", .method = 8}},
       {{.name = "Cool/New.dll", .data = "new", .method = 8},
        {.name = "Cool/sub/Shared.dll", .data = "new shared", .method = 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put_zip("cool-mod.zip", c.old_zip);
    ASSERT_TRUE(manager::install_mod(app, "cool-mod"));
    ASSERT_TRUE(manager::install_mod(app, "late"));
    serve_catalog({offer_zip("cool-mod", zip::testing::build_zip(c.new_zip))});
    const auto before = state();
    keep_aside();
    auto done = update(std::nullopt);
    ASSERT_EQ(done.status, 0) << done.out;
    const auto after = timeless(state());
    ASSERT_NE(after, timeless(before));
    put_back();

    std::vector<std::string> points = {"saved", "saved:2"};
    for (int n = 1; n < 200; ++n) points.push_back(std::to_string(n));
    std::set<std::string> ends;
    std::string last_kill;
    int away_starts = 0;
    bool cut_short = false;
    for (const std::string& when : points) {
      SCOPED_TRACE("killed at " + when);
      auto run = update(when);
      if (run.status == 0) {  // fewer steps than that
        put_back();
        break;
      }
      ASSERT_EQ(run.status, 86) << run.out;
      if (when != "saved" && when != "saved:2") last_kill = when;
      if (fs::exists(data / "operation.journal") || fs::exists(data / "replace.pending")) {
        // A start while the game folder is away refuses and changes nothing
        // in the data folder: the new zip that the kept journal or the noted
        // replacement names stays, temporary name and all.
        fs::rename(game, tmp / "away");
        const auto kept = testing_support::snapshot(data);
        EXPECT_EQ(testing_support::run_invoke("--setup get_settings").status, 0);
        EXPECT_EQ(testing_support::snapshot(data), kept);
        fs::rename(tmp / "away", game);
        ++away_starts;
        // Once, the new mod's file it was writing cut short by a power cut.
        if (!cut_short) cut_short = cut_last_new_file(c.new_zip);
      }
      auto setup = testing_support::run_invoke("--setup get_settings");
      ASSERT_EQ(setup.status, 0) << setup.out;
      EXPECT_FALSE(fs::exists(data / "replace.pending")) << setup.out;
      EXPECT_FALSE(fs::exists(data / "operation.journal")) << setup.out;
      const auto now = state();
      if (now == before)
        ends.insert("before");
      else if (timeless(now) == after)
        ends.insert("after");
      else
        ADD_FAILURE() << "neither as before nor as after";
      put_back();
    }
    EXPECT_EQ(ends, (std::set<std::string>{"before", "after"}));
    EXPECT_GE(away_starts, 10);
    EXPECT_TRUE(cut_short);

    // Killed with the old mod uninstalled: while the game runs, the next
    // start installs nothing; once it is closed, a start killed while it
    // installs the old zip again is followed by one that ends the update.
    {
      SCOPED_TRACE("killed with the old mod uninstalled");
      ASSERT_EQ(update("saved").status, 86);
      const std::string uninstalled = testing_support::read_file(data / "registry.json");
      {
        manager::test::RunningGame running(tmp / "running");
        ASSERT_EQ(testing_support::run_invoke("--setup get_settings").status, 0);
        EXPECT_TRUE(fs::exists(data / "replace.pending"));
        EXPECT_EQ(testing_support::read_file(data / "registry.json"), uninstalled);
      }
      {
        testing_support::ScopedEnv hook("QMM_TEST_CRASH_AFTER_STEPS", "3");
        ASSERT_EQ(testing_support::run_invoke("--setup get_settings").status, 86);
      }
      ASSERT_EQ(testing_support::run_invoke("--setup get_settings").status, 0);
      EXPECT_FALSE(fs::exists(data / "replace.pending"));
      EXPECT_EQ(state(), before);
    }

    // Killed once the new zip is in its place, with the game folder away at
    // the next start: nothing is touched and changing commands refuse naming
    // the folder; with the folder back, the next start ends the update.
    ASSERT_FALSE(last_kill.empty());
    ASSERT_EQ(update(last_kill).status, 86);
    ASSERT_FALSE(fs::exists(data / "operation.journal"));
    ASSERT_TRUE(fs::exists(data / "replace.pending"));
    const auto interrupted = state();
    fs::rename(game, tmp / "away");
    EXPECT_EQ(testing_support::run_invoke("--setup get_settings").status, 0);
    auto refused = invoke("uninstall_mod", R"({"id":"late"})");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out,
              "\"The game folder '" + game.string() +
                  "' of an interrupted zip replacement is not there. Nothing was put back yet: "
                  "connect or put back that folder, then start the program again or retry. If "
                  "that folder is gone for good, run '" +
                  fs::canonical(testing_support::build_dir() / "qmm-invoke").string() +
                  "' --drop-interrupted-change: the interrupted zip replacement is then "
                  "forgotten without touching any game folder, and the files it had saved from "
                  "that folder are kept in '" +
                  (data / "backups").string() + "' under a name ending in '.kept-<time>'.\"\n");
    EXPECT_EQ(invoke("list_mods").status, 0);
    fs::rename(tmp / "away", game);
    EXPECT_EQ(state(), interrupted);
    EXPECT_TRUE(fs::exists(data / "replace.pending"));
    ASSERT_EQ(testing_support::run_invoke("--setup get_settings").status, 0);
    EXPECT_FALSE(fs::exists(data / "replace.pending"));
    EXPECT_EQ(timeless(state()), after);

    for (const char* id : {"cool-mod", "late"}) ASSERT_TRUE(manager::uninstall_mod(app, id)) << id;
  }
  EXPECT_EQ(testing_support::read_file(game / "winhttp.dll"), "the game's proxy");
}

}  // namespace
}  // namespace catalog::test

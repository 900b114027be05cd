// What install, uninstall and the zip replacement must never do whatever
// they meet: write or delete through links, replace odd files in a mod's
// way, lose an original on a full disk, or obey a journal that this program
// did not write as it stands.
#include <sys/stat.h>

#include <functional>
#include <map>

#include "common/json.h"
#include "manager/install.h"
#include "manager/journal.h"
#include "manager/library.h"
#include "manager/library_test_support.h"
#include "manager/recovery.h"

namespace manager::test {
namespace {

class InstallLinkTest : public InstallTest {};

// Links in the game folder or at a backup folder's place never lead a write
// or a deletion out of the game and data folders: an install through one is
// refused, an uninstall leaves the link where it is. A file or a pipe in a
// mod's way is refused too, named for what it is, and stays.
TEST_F(InstallLinkTest, NothingOutsideChanges) {
  fs::path outside = tmp / "outside";
  auto fill_outside = [&] {
    write_file(outside / "MyMod" / "a.dll", "outside a");
    write_file(outside / "MyMod" / "sub" / "b.dll", "outside b");
    write_file(outside / "a.dll", "outside a");
    write_file(outside / "winhttp.dll", "outside proxy");
    write_file(outside / "x.cfg", "outside cfg");
  };
  put_zip("my_mod.zip", entries({"MyMod/a.dll", "MyMod/sub/b.dll"}));
  put_zip("root.zip", {{.name = "winhttp.dll", .data = "root's proxy", .method = 8},
                       {.name = "BepInEx/config/x.cfg", .data = "root's cfg", .method = 8}});
  struct Case {
    std::string what;
    std::function<void()> before;  // runs before the command
    std::string command, id;
    std::string error;           // the answer's start; empty: success
    std::string link_left = "";  // a link in the game folder that stays
    std::string odd_left = "";   // something else in the game folder that stays
  } cases[] = {
      {"a file where the mod needs a folder",
       [&] { write_file(plugins / "MyMod" / "sub", "the player's"); }, "install", "my-mod",
       "'BepInEx/plugins/MyMod/sub' in the game folder is a file where the mod needs a folder: "
       "Not a directory (os error 20). Move it out of the way, then try again.",
       "", "BepInEx/plugins/MyMod/sub"},
      {"a pipe where the mod writes a file",
       [&] {
         fs::create_directories(plugins / "MyMod");
         ASSERT_EQ(::mkfifo((plugins / "MyMod" / "a.dll").c_str(), 0600), 0);
       },
       "install", "my-mod",
       "'BepInEx/plugins/MyMod/a.dll' in the game folder is a pipe, a socket or a device where "
       "the mod writes a file: Not a regular file. Move it out of the way, then try again.",
       "", "BepInEx/plugins/MyMod/a.dll"},
      {"linked plugins folder",
       [&] {
         fs::remove_all(plugins);
         fs::create_directory_symlink(outside, plugins);
       },
       "install", "my-mod", "'BepInEx/plugins' in the game folder is a link"},
      {"linked file", [&] { fs::create_symlink(outside / "winhttp.dll", game / "winhttp.dll"); },
       "install", "root", "'winhttp.dll' in the game folder is a link"},
      {"linked config folder",
       [&] {
         fs::remove_all(game / "BepInEx" / "config");
         fs::create_directory_symlink(outside, game / "BepInEx" / "config");
       },
       "install", "root", "'BepInEx/config' in the game folder is a link"},
      {"folder swapped for a link before uninstall",
       [&] {
         ASSERT_TRUE(install_mod(app, "my-mod"));
         fs::remove_all(plugins / "MyMod");
         fs::create_directory_symlink(outside / "MyMod", plugins / "MyMod");
       },
       "uninstall", "my-mod", "", "BepInEx/plugins/MyMod"},
      {"file swapped for a link before uninstall",
       [&] {
         ASSERT_TRUE(install_mod(app, "my-mod"));
         fs::remove(plugins / "MyMod" / "a.dll");
         fs::create_symlink(outside / "a.dll", plugins / "MyMod" / "a.dll");
       },
       "uninstall", "my-mod", "", "BepInEx/plugins/MyMod/a.dll"},
      {"plugins folder swapped for a link before uninstall",
       [&] {
         ASSERT_TRUE(install_mod(app, "my-mod"));
         fs::rename(plugins, game / "BepInEx" / "plugins.real");
         fs::create_directory_symlink(outside, plugins);
       },
       "uninstall", "my-mod", "", "BepInEx/plugins"},
      {"link at the backup folder before install",
       [&] {
         write_file(game / "winhttp.dll", "the game's proxy");
         fs::create_directories(data / "backups");
         fs::create_directory_symlink(outside, data / "backups" / "root");
       },
       "install", "root", ""},
      {"link at the backup folder before uninstall",
       [&] {
         write_file(game / "winhttp.dll", "the game's proxy");
         ASSERT_TRUE(install_mod(app, "root"));
         fs::remove_all(data / "backups" / "root");
         fs::create_directory_symlink(outside, data / "backups" / "root");
       },
       "uninstall", "root", ""},
      {"linked backups folder before install",
       [&] {
         write_file(game / "winhttp.dll", "the game's proxy");
         fs::create_directory_symlink(outside, data / "backups");
       },
       "install", "root", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fill_outside();
    c.before();
    auto before = contents(outside);
    auto done = c.command == "install" ? install_mod(app, c.id) : uninstall_mod(app, c.id);
    if (c.error.empty()) {
      EXPECT_TRUE(done) << done.error();
    } else {
      ASSERT_FALSE(done);
      EXPECT_TRUE(done.error().starts_with(c.error)) << done.error();
      EXPECT_TRUE(registry().mods.empty());
    }
    EXPECT_EQ(contents(outside), before);
    // Links met in the game folder are left in place; one at a backup
    // folder's place goes.
    EXPECT_TRUE(c.link_left.empty() || fs::is_symlink(game / c.link_left)) << c.link_left;
    EXPECT_TRUE(c.odd_left.empty() || fs::exists(fs::symlink_status(game / c.odd_left)))
        << c.odd_left;
    EXPECT_FALSE(fs::is_symlink(data / "backups" / "root"));
    EXPECT_FALSE(fs::is_symlink(data / "backups"));
    // Afresh for the next case.
    for (const auto& id : {"my-mod", "root"}) (void)uninstall_mod(app, id);
    ASSERT_TRUE(save_registry(app, Registry{}));
    fs::remove_all(game);
    fs::remove_all(outside);
    fs::remove_all(data / "backups");
    write_file(game / "QuillMarsh.exe", "exe");
    fs::create_directories(plugins);
    fs::create_directories(game / "BepInEx" / "config");
  }
}

// Putting an original back on a full game disk: the error is answered, the
// game folder, the record and the saved original stay; with room again the
// original comes back whole.
using FullDiskTest = InstallTest;

TEST_F(FullDiskTest, RestoreOnAFullDiskKeepsTheOriginal) {
  testing_support::SmallDisk disk(tmp / "small", "1m");
  if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
  fs::path g = tmp / "small" / "game";
  write_file(g / "QuillMarsh.exe", "exe");
  fs::create_directories(g / "BepInEx" / "plugins");
  std::string original(600 * 1024, '\0');
  for (std::size_t i = 0; i < original.size(); ++i)
    original[i] = static_cast<char>((i * 7919) >> 5);
  write_file(g / "winhttp.dll", original);
  set_game_path(g.string());
  put_zip("pack.zip", {{.name = "winhttp.dll", .data = "pack's", .method = 8},
                       {.name = "BepInEx/plugins/Pack/p.dll", .data = "p", .method = 8}});
  install("pack");
  disk.fill();
  auto game_before = tree(g);
  auto failed = uninstall_mod(app, "pack");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "Failed to put back 'winhttp.dll': No space left on device (os error 28)");
  EXPECT_EQ(tree(g), game_before);
  EXPECT_EQ(read_file(g / "winhttp.dll"), "pack's");
  EXPECT_EQ(read_file(g / "BepInEx" / "plugins" / "Pack" / "p.dll"), "p");
  EXPECT_EQ(registry().mods.size(), 1u);
  EXPECT_EQ(read_file(data / "backups" / "pack" / "winhttp.dll"), original);

  disk.empty();
  uninstall("pack");
  EXPECT_EQ(read_file(g / "winhttp.dll"), original);
  EXPECT_TRUE(registry().mods.empty());
  EXPECT_FALSE(fs::exists(data / "backups"));
}

// ---- what a failure, a link or an odd file must not cost ----

// A file a mod replaces gets a new inode: a hard-linked copy of the game
// folder (cp -al) keeps the game's bytes through install and uninstall.
TEST_F(InstallTest, AHardLinkedCopyKeepsItsBytes) {
  write_file(game / "winhttp.dll", "original");
  write_file(game / "BepInEx" / "config" / "BepInEx.cfg", "the game's cfg");
  put_zip("pack.zip", {{.name = "winhttp.dll", .data = "pack's", .method = 8},
                       {.name = "BepInEx/config/BepInEx.cfg", .data = "pack's cfg", .method = 8},
                       {.name = "BepInEx/plugins/Pack/p.dll", .data = "p", .method = 8}});
  fs::path copy = tmp / "linked";
  ASSERT_EQ(std::system(("cp -al '" + game.string() + "' '" + copy.string() + "'").c_str()), 0);
  const auto linked = contents(copy);
  install("pack");
  EXPECT_EQ(read_file(game / "winhttp.dll"), "pack's");
  EXPECT_EQ(contents(copy), linked);
  uninstall("pack");
  EXPECT_EQ(contents(copy), linked);
  EXPECT_EQ(contents(game), linked);
}

// A .qmm-trash folder of the player's, and a game-root mod's own file in
// one, are nobody's trash.
TEST_F(InstallTest, AFolderNamedLikeTheTrashIsLeftAlone) {
  write_file(game / ".qmm-trash" / "notes.txt", "the player's");
  put_zip("root.zip", {{.name = ".qmm-trash/mine.txt", .data = "the mod's", .method = 8},
                       {.name = "BepInEx/plugins/Root/r.dll", .data = "r", .method = 8}});
  install("root");
  EXPECT_EQ(read_file(game / ".qmm-trash" / "mine.txt"), "the mod's");
  EXPECT_EQ(read_file(game / ".qmm-trash" / "notes.txt"), "the player's");
  EXPECT_EQ(registry().mods.at(0).installedPaths,
            (std::vector<std::string>{".qmm-trash/mine.txt", "BepInEx/plugins/Root/r.dll"}));
  uninstall("root");
  EXPECT_EQ(contents(game / ".qmm-trash"),
            (std::map<std::string, std::string>{{"notes.txt", "the player's"}}));
  EXPECT_EQ(game_tree(),
            (std::vector<std::string>{".qmm-trash/", ".qmm-trash/notes.txt", "BepInEx/",
                                      "BepInEx/config/", "BepInEx/plugins/", "QuillMarsh.exe"}));
}

// Uninstalling needs the game, not the loader: with the BepInEx folder gone
// the mod's other files still go and the record is dropped.
TEST_F(InstallTest, UninstallNeedsOnlyTheGame) {
  put_zip("root.zip", {{.name = "root-readme.txt", .data = "r", .method = 8},
                       {.name = "BepInEx/plugins/Root/r.dll", .data = "r", .method = 8}});
  install("root");
  fs::remove_all(game / "BepInEx");
  ModEntry m = uninstall("root");
  EXPECT_EQ(m.id, "root");
  EXPECT_FALSE(m.installed);
  EXPECT_EQ(game_tree(), (std::vector<std::string>{"QuillMarsh.exe"}));
  EXPECT_TRUE(registry().mods.empty());
}

// A full game disk during install: the answer is the disk's error, and the
// game folder, the registry and the saved originals are as before, byte for
// byte; with room again the same install goes through, and back. The disk
// runs out on the first file the mod replaces, or only after it replaced
// one, once it made many small files (written beside the entries after
// them): those go first, and the original has room to go back.
TEST_F(InstallTest, InstallOnAFullGameDiskChangesNothing) {
  testing_support::SmallDisk disk(tmp / "small", "2m");
  if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
  auto bytes = [](std::size_t size, std::size_t seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(((i + seed) * 7919) >> 5);
    return out;
  };
  fs::path g = tmp / "small" / "game";
  write_file(g / "QuillMarsh.exe", "exe");
  write_file(g / "BepInEx" / "config" / "BepInEx.cfg", "the game's cfg");
  write_file(g / "UnityPlayer.dll", bytes(300 * 1024, 0));
  fs::create_directories(g / "BepInEx" / "plugins");
  set_game_path(g.string());
  const std::string player = bytes(256 * 1024, 1);
  std::vector<zip::testing::WriterEntry> replaced_first = {
      {.name = "BepInEx/config/BepInEx.cfg", .data = "the mod's cfg", .method = 8},
      {.name = "UnityPlayer.dll", .data = player, .method = 0},
      {.name = "BepInEx/plugins/Pack/p.dll", .data = "p", .method = 8}};
  std::vector<zip::testing::WriterEntry> made_first;
  for (int i = 0; i < 100; ++i) {
    if (i == 20) made_first.push_back({.name = "UnityPlayer.dll", .data = player, .method = 0});
    made_first.push_back({.name = "BepInEx/plugins/Pack/f" + std::to_string(i) + ".dll",
                          .data = bytes(10 * 1024, i),
                          .method = 8});
  }
  const struct Case {
    const std::vector<zip::testing::WriterEntry>& entries;
    std::size_t room;  // left on the disk
  } cases[] = {{replaced_first, 64 * 1024},
               {made_first, 350 * 1024},
               {made_first, 500 * 1024},
               {made_first, 700 * 1024},
               {made_first, 900 * 1024}};
  const auto before = contents(g);
  const std::string registry_before = read_file(data / "registry.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.entries.size()) + " entries, " + std::to_string(c.room) +
                 " bytes left");
    put_zip("pack.zip", c.entries);
    disk.fill(c.room);
    auto failed = install_mod(app, "pack");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "No space left on device (os error 28)");
    EXPECT_EQ(contents(g), before);
    EXPECT_EQ(read_file(data / "registry.json"), registry_before);
    EXPECT_FALSE(fs::exists(data / "backups"));
    EXPECT_FALSE(fs::exists(data / "operation.journal"));

    disk.empty();
    install("pack");
    EXPECT_EQ(read_file(g / "UnityPlayer.dll"), player);
    uninstall("pack");
    EXPECT_EQ(contents(g), before);
    EXPECT_FALSE(fs::exists(data / "backups"));
  }
}

class HostileJournalTest : public InstallTest {
 protected:
  fs::path journal = data / "operation.journal";
  static std::string line(const JournalStep& s) {
    return json::write(s, json::Style::Compact) + "\n";
  }
  std::string head(const fs::path& g) { return line({"begin", "install", g.string(), "", "pack"}); }
};

// A journal this program did not write as it stands is never obeyed: the
// changing commands refuse, naming the file or the folder, nothing changes
// anywhere, the journal stays, and reading commands still work.
TEST_F(HostileJournalTest, AJournalThatIsNotOursChangesNothing) {
  fs::path victim = tmp / "victim";
  write_file(victim / "QuillMarsh.exe", "exe");
  write_file(victim / "keep.dll", "keep");
  write_file(victim / "BepInEx" / "core" / "loader.dll", "loader");
  put_zip("ok.zip", entries({"Ok/ok.dll"}));
  const std::string again = " Move it out of the way, then try again.";
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"another game folder",
       [&] {
         write_file(journal, head(victim) + line({"create", "game", "keep.dll", "", ""}) +
                                 line({"rmdir", "game", "BepInEx/core", "", ""}));
       },
       "The game folder '" + victim.string() +
           "' of an interrupted install is not the game folder set now. Nothing was put back "
           "yet: set the game path to that folder again, then retry."},
      {"a huge file",
       [&] {
         write_file(journal, head(game));
         fs::resize_file(journal, std::uintmax_t{40} << 30);
       },
       "'" + journal.string() + "' is too large (42949672960 bytes) to be a journal of this " +
           "program." + again},
      {"a folder", [&] { fs::create_directories(journal / "inside"); }, not_ours_text(journal)},
      {"a link",
       [&] {
         write_file(tmp / "elsewhere", head(game));
         fs::create_symlink(tmp / "elsewhere", journal);
       },
       not_ours_text(journal)},
      {"a damaged first line",
       [&] {
         write_file(journal, "{\"op\":\"beg\n" + line({"create", "game", "x", "", ""}));
       },
       "'" + journal.string() + "' does not begin as a journal of this program." + again},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    const auto victim_before = contents(victim);
    const auto game_before = contents(game);
    const std::string registry_before = read_file(data / "registry.json");
    for (auto answer : {install_mod(app, "ok"), uninstall_mod(app, "ok")}) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.error);
    }
    EXPECT_TRUE(list_mods(app));
    EXPECT_EQ(contents(victim), victim_before);
    EXPECT_EQ(contents(game), game_before);
    EXPECT_EQ(read_file(data / "registry.json"), registry_before);
    EXPECT_TRUE(fs::exists(fs::symlink_status(journal)));
    fs::remove_all(journal);
  }
}

// Only a journal that begins as this program's is ever deleted: one cut
// short within its first line (a crash while it was begun) or empty. Any
// other text, whether or not its first line ends, is refused and kept.
TEST_F(HostileJournalTest, AForeignFirstLineIsKeptWithOrWithoutItsEnd) {
  put_zip("ok.zip", entries({"Ok/ok.dll"}));
  const std::string begun = head(game);
  struct Case {
    std::string journal;
    bool kept;
  } cases[] = {
      {"hello world", true},
      {"hello world\n", true},
      {"{\"op\":\"create\",\"ro", true},
      {R"({"op":"begin","root":"installer")", true},
      {"", false},
      {"{", false},
      {begun.substr(0, 20), false},
      {begun.substr(0, begun.find(game.filename().string())), false},
      {begun.substr(0, begun.size() - 4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.journal);
    write_file(journal, c.journal);
    const auto game_before = contents(game);
    auto answer = install_mod(app, "ok");
    if (c.kept) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), "'" + journal.string() +
                                    "' does not begin as a journal of this program. Move it out "
                                    "of the way, then try again.");
      EXPECT_EQ(read_file(journal), c.journal);
      EXPECT_EQ(contents(game), game_before);
      fs::remove(journal);
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_FALSE(fs::exists(journal));
      uninstall("ok");
    }
  }
}

// A lock file that is a link or a folder is named, and nothing is made
// through it.
TEST_F(HostileJournalTest, ALockFileThatIsNotOursIsNamed) {
  fs::path lock = data / "operation.lock";
  fs::remove(lock);
  fs::create_symlink(tmp / "elsewhere.lock", lock);
  auto refused = lock_data_folder(app, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), not_ours_text(lock));
  EXPECT_FALSE(fs::exists(tmp / "elsewhere.lock"));
}

// A zip replacement's note names only the library zip, the copy beside it
// and the mod's own record: one naming anything else (outside files, a game
// file, another library zip) is refused and kept, and nothing is deleted or
// renamed anywhere.
TEST_F(HostileJournalTest, AReplacementNoteNamingOtherFilesChangesNothing) {
  fs::path outside = tmp / "outside";
  write_file(outside / "a.zip", "outside a");
  write_file(outside / "a.zip.qmm-tmp-1-2", "outside b");
  write_file(game / "winhttp.dll", "the game's");
  put_zip("pack.zip", entries({"Pack/p.dll"}));
  put_zip("other.zip", entries({"Other/o.dll"}));
  install("pack");
  const std::string lib = library.string() + "/";
  struct Case {
    std::string what, zip, staged, record_id;
  } cases[] = {
      {"outside files", (outside / "a.zip").string(), (outside / "a.zip.qmm-tmp-1-2").string(),
       "pack"},
      {"climbing out", lib + "../../outside/a.zip", lib + "../../outside/a.zip.qmm-tmp-1-2",
       "pack"},
      {"a game file as the copy", lib + "pack.zip", (game / "winhttp.dll").string(), "pack"},
      {"another library zip as the copy", lib + "pack.zip", lib + "other.zip", "pack"},
      {"a relative zip", "pack.zip", "pack.zip.qmm-tmp-1-2", "pack"},
      {"another mod's record", lib + "pack.zip", lib + "pack.zip.qmm-tmp-1-2", "other"},
      {"another mod's zip", lib + "other.zip", lib + "other.zip.qmm-tmp-1-2", "pack"},
      {"a link as the copy", lib + "pack.zip", lib + "pack.zip.qmm-tmp-9-9", "pack"},
  };
  fs::create_symlink(outside / "a.zip", library / "pack.zip.qmm-tmp-9-9");
  const fs::path note = data / "replace.pending";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PendingReplacement pending;
    pending.id = "pack";
    pending.game = game.string();
    pending.zip = c.zip;
    pending.staged = c.staged;
    pending.record = registry().mods.at(0);
    pending.record.id = c.record_id;
    if (c.record_id == "other") pending.id = "other";  // a record of its own, for another zip
    const std::string text = json::write(pending, json::Style::Compact);
    write_file(note, text);
    const auto outside_before = contents(outside);
    const auto game_before = contents(game);
    const auto library_before = contents(library);
    const std::string registry_before = read_file(data / "registry.json");
    auto refused = recover_interrupted_operation(app);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "'" + note.string() + "' names files outside the library folder '" +
                                   library.string() +
                                   "'. Nothing was changed: move it out of the way, then try "
                                   "again.");
    EXPECT_EQ(contents(outside), outside_before);
    EXPECT_EQ(contents(game), game_before);
    EXPECT_EQ(contents(library), library_before);
    EXPECT_EQ(read_file(data / "registry.json"), registry_before);
    EXPECT_EQ(read_file(note), text);
  }
}

// A step whose name the file system cannot take never happened: undoing it
// is done, and nothing stays blocked.
TEST_F(HostileJournalTest, NamesTooLongForTheFileSystemAreUndoneAtOnce) {
  const std::string too_long = "BepInEx/plugins/G/" + std::string(256, 'x');
  write_file(journal, head(game) + line({"mkdir", "game", too_long, "", ""}) +
                          line({"create", "game", too_long + "/a.dll", "", ""}) +
                          line({"create", "game", too_long + ".dll", "", "", "3:00000000"}));
  auto recovered = recover_interrupted_operation(app);
  EXPECT_TRUE(recovered) << recovered.error();
  EXPECT_FALSE(fs::exists(journal));
}

// The look before a roll-back judges a path below a file the change made as
// the undo meets it: that file goes first, so nothing stands in the way.
TEST_F(HostileJournalTest, ALookBelowAFileTheChangeMadeFindsNothingInTheWay) {
  const std::string bytes = "made";
  const std::string sum = content_sum(bytes.size(), zip::testing::crc_of(bytes));
  write_file(journal, head(game) +
                          line({.op = "create", .root = "game", .path = "Mod/a.dll", .sum = sum}) +
                          line({.op = "create", .root = "game", .path = "Mod", .sum = sum}));
  write_file(game / "Mod", bytes);
  auto recovered = recover_interrupted_operation(app);
  EXPECT_TRUE(recovered) << recovered.error();
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_FALSE(fs::exists(game / "Mod"));
}

// A file at a path an interrupted install was making, shorter than what it
// noted, goes only while it is a true beginning of the zip entry its bytes
// came from, or empty: not when it holds other bytes, nor when the zip is
// gone or its entry is no longer the one noted (nothing then proves it the
// install's own).
TEST_F(HostileJournalTest, AFileCutShortGoesOnlyWhileItBeginsAsItsEntry) {
  const std::string bytes = "the mod's plug-in, whole";
  const fs::path zip = put_zip("pack.zip", {{.name = "other.dll", .data = "other", .method = 8},
                                            {.name = "p.dll", .data = bytes, .method = 8}});
  const std::string target = "BepInEx/plugins/p.dll";
  const struct Case {
    std::string held;
    fs::path zip;
    std::uint64_t entry;
    bool goes;
  } cases[] = {{"the mod's", zip, 1, true},  {"", zip, 1, true},
               {bytes, zip, 1, true},        {"the player's", zip, 1, false},
               {"the mod's", zip, 0, false}, {"the mod's", tmp / "gone.zip", 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.held + "' from entry " + std::to_string(c.entry) + " of " +
                 c.zip.string());
    JournalStep begin{"begin", "install", game.string(), "", "pack"};
    begin.from = c.zip.string();
    write_file(journal,
               line(begin) + line({.op = "create",
                                   .root = "game",
                                   .path = target,
                                   .sum = content_sum(bytes.size(), zip::testing::crc_of(bytes)),
                                   .entry = c.entry}));
    write_file(game / target, c.held);
    auto recovered = recover_interrupted_operation(app);
    EXPECT_TRUE(recovered) << recovered.error();
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(fs::exists(game / target), !c.goes);
    fs::remove(game / target);
  }
}

// A loader install's journal too is put back only where its marker is, and
// there only what holds the bytes it noted: another folder holding the very
// same file is left alone, and a file of other bytes at a noted path stays.
TEST_F(HostileJournalTest, ALoaderInstallIsPutBackOnlyWhereItsMarkerIs) {
  const std::string marker = ".qmm-trash-00000000000000aa";
  write_file(game / "BepInEx" / "core" / "new.dll", "new");
  write_file(game / "BepInEx" / "core" / "other.dll", "someone else's");
  const std::string sum = content_sum(3, zip::testing::crc_of("new"));
  const std::string text = line({"begin", "loader", game.string(), marker, ""}) +
                           line({"mkdir", "game", marker, "", ""}) +
                           line({"create", "game", "BepInEx/core/new.dll", "", "", sum}) +
                           line({"create", "game", "BepInEx/core/other.dll", "", "", sum});
  ASSERT_EQ(*file_content_sum(game, "BepInEx/core/new.dll"), sum);
  write_file(journal, text);
  const auto before = contents(game);
  auto refused = recover_interrupted_operation(app);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            foreign_game_folder_text(app, game.string(), "BepInEx install", marker));
  EXPECT_EQ(contents(game), before);
  EXPECT_EQ(read_file(journal), text);
  fs::create_directory(game / marker);
  auto recovered = recover_interrupted_operation(app);
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_FALSE(fs::exists(game / "BepInEx" / "core" / "new.dll"));
  EXPECT_EQ(read_file(game / "BepInEx" / "core" / "other.dll"), "someone else's");
  EXPECT_FALSE(fs::exists(game / marker));
  EXPECT_FALSE(fs::exists(journal));
}

// Killed right after it made its marker, while another folder stood at the
// path at the next start: nothing else was done, so the journal just goes;
// the empty marker the real folder brings back goes at the next recovery.
TEST_F(HostileJournalTest, AnEmptyMarkerLeftBehindGoes) {
  const std::string marker = ".qmm-trash-00000000000000bb";
  write_file(journal, line({"begin", "install", game.string(), marker, "pack"}) +
                          line({"mkdir", "game", marker, "", ""}));
  ASSERT_TRUE(recover_interrupted_operation(app));
  EXPECT_FALSE(fs::exists(journal));
  fs::create_directory(game / marker);
  fs::create_directories(game / ".qmm-trash-00000000000000cc" / "kept");  // not empty: stays
  ASSERT_TRUE(recover_interrupted_operation(app));
  EXPECT_FALSE(fs::exists(game / marker));
  EXPECT_TRUE(fs::exists(game / ".qmm-trash-00000000000000cc" / "kept"));
}

// A replacement note ends only in the game folder that holds its marker:
// elsewhere nothing is touched and the note stays, and once the folder is
// gone for good the change can be dropped.
TEST_F(HostileJournalTest, AReplacementEndsOnlyWhereItsMarkerIs) {
  put_zip("pack.zip", entries({"Pack/p.dll"}));
  install("pack");
  const InstalledRecord record = registry().mods.at(0);
  // Killed between the old mod's uninstall and the new one's install.
  uninstall("pack");
  write_file(library / "pack.zip.qmm-tmp-1-2", "the new zip");
  PendingReplacement pending;
  pending.id = "pack";
  pending.game = game.string();
  pending.gameMark = ".qmm-replace-0123456789abcdef";
  pending.zip = (library / "pack.zip").string();
  pending.staged = (library / "pack.zip.qmm-tmp-1-2").string();
  pending.stagedSum = "11:00000000";
  pending.record = record;
  const fs::path note = data / "replace.pending";
  write_file(note, json::write(pending, json::Style::Compact));
  const auto game_before = contents(game);
  auto refused = recover_interrupted_operation(app);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            foreign_game_folder_text(app, game.string(), "zip replacement", pending.gameMark));
  EXPECT_EQ(contents(game), game_before);
  EXPECT_TRUE(fs::exists(note));
  EXPECT_TRUE(fs::exists(library / "pack.zip.qmm-tmp-1-2"));
  // With its marker, the folder gets the old mod back, as it was.
  fs::create_directory(game / pending.gameMark);
  ASSERT_TRUE(recover_interrupted_operation(app));
  EXPECT_FALSE(fs::exists(note));
  EXPECT_FALSE(fs::exists(game / pending.gameMark));
  EXPECT_FALSE(fs::exists(library / "pack.zip.qmm-tmp-1-2"));
  ASSERT_EQ(registry().mods.size(), 1u);
  EXPECT_EQ(registry().mods[0].installedAt, record.installedAt);
  EXPECT_TRUE(fs::exists(plugins / "Pack" / "p.dll"));
  // Dropped instead: the copy and the note go, nothing else changes.
  uninstall("pack");
  write_file(library / "pack.zip.qmm-tmp-1-2", "the new zip");
  write_file(note, json::write(pending, json::Style::Compact));
  const std::string registry_before = read_file(data / "registry.json");
  const std::string zip_before = read_file(library / "pack.zip");
  ASSERT_TRUE(drop_interrupted_change(app));
  EXPECT_FALSE(fs::exists(note));
  EXPECT_FALSE(fs::exists(library / "pack.zip.qmm-tmp-1-2"));
  EXPECT_EQ(read_file(library / "pack.zip"), zip_before);
  EXPECT_EQ(read_file(data / "registry.json"), registry_before);
  auto nothing = drop_interrupted_change(app);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "There is no interrupted change to drop.");
}

// A damaged line in the middle is skipped: what the other lines say is
// still put back, the saved original first of all.
TEST_F(HostileJournalTest, ADamagedLineLosesNothingElse) {
  write_file(game / "winhttp.dll", "the mod's");
  write_file(data / "backups" / "pack" / "winhttp.dll", "original");
  write_file(data / "backups" / "pack.game", game.string());
  write_file(plugins / "Pack" / "a.dll", "a");
  write_file(plugins / "Pack" / "b.dll", "b");
  write_file(journal,
             head(game) + line({"mkdir", "data", "backups", "", ""}) +
                 line({"mkdir", "data", "backups/pack", "", ""}) +
                 line({"create", "data", "backups/pack.game", "", ""}) +
                 line({"create", "data", "backups/pack/winhttp.dll", "", ""}) +
                 line({"overwrite", "game", "winhttp.dll", "data", "backups/pack/winhttp.dll"}) +
                 line({"mkdir", "game", "BepInEx/plugins/Pack", "", ""}) +
                 line({"create", "game", "BepInEx/plugins/Pack/a.dll", "", ""}) +
                 "{\"op\":\"cre\x01\"ate\n" +
                 line({"create", "game", "BepInEx/plugins/Pack/b.dll", "", ""}) +
                 "{\"op\":\"create\",\"ro");
  auto recovered = recover_interrupted_operation(app);
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ(read_file(game / "winhttp.dll"), "original");
  EXPECT_EQ(game_tree(),
            (std::vector<std::string>{"BepInEx/", "BepInEx/config/", "BepInEx/plugins/",
                                      "QuillMarsh.exe", "winhttp.dll"}));
  EXPECT_FALSE(fs::exists(data / "backups"));
  EXPECT_FALSE(fs::exists(journal));
}
}  // namespace
}  // namespace manager::test

#include "lib/dispatcher.h"

#include <algorithm>
#include <functional>
#include <span>
#include <tuple>

#include "bepinex/bepinex_install.h"
#include "bepinex/bepinex_status.h"
#include "catalog/client.h"
#include "catalog/installs.h"
#include "catalog/self_update.h"
#include "catalog/updates.h"
#include "catalog/website.h"
#include "common/json.h"
#include "manager/config_files.h"
#include "manager/game.h"
#include "manager/install.h"
#include "manager/journal.h"
#include "manager/library.h"
#include "manager/mod_config.h"
#include "manager/settings.h"
#include "manager/steam_launch.h"
#include "nexus/manual_link.h"
#include "nexus/update_check.h"
#include "platform/platform.h"
#include "common/result.h"

namespace lib {
namespace {

// One call being answered: its command name, the argument keys its table
// row declares, and its arguments.
struct Call {
  const manager::AppHandle& app;
  std::string_view command;
  std::span<const std::string_view> keys;
  bool bytes_payload;
  json::Arguments args;

  std::string invalid(std::string_view key, std::string_view reason) const {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(reason);
  }

  // Reads one argument of kind T under `key`, which the command's table row
  // must list (so that qmm-invoke --help tells the truth).
  template <class T>
  Result<T> arg(std::string_view key) const {
    if (std::ranges::find(keys, key) == keys.end())
      return std::unexpected(invalid(key, "the command table does not list this key"));
    if (bytes_payload)
      return std::unexpected(invalid(key, "command " + std::string(command) +
                                              " expected a value for key " + std::string(key) +
                                              " but the IPC call used a bytes payload"));
    auto raw = args.find(key);
    if (!raw)
      return std::unexpected(invalid(key, "command " + std::string(command) +
                                              " missing required key " + std::string(key)));
    auto value = json::read_argument<T>(*raw);
    if (!value) return std::unexpected(invalid(key, value.error()));
    if (auto refused = refuse_nul_in_paths(key, *value)) return std::unexpected(std::move(*refused));
    return value;
  }

  // Text becomes a path here: the operating system would end a path at its
  // first NUL, and another file than the one named would be acted on. Path
  // arguments are refused before any file is touched, with the text the
  // desktop opener gives (save_settings checks the settings' own paths).
  template <class T>
  static std::optional<std::string> refuse_nul_in_paths(std::string_view key, const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
      if (key == "path" && value.find('\0') != std::string::npos)
        return std::string("The path contains a NUL character.");
    }
    return std::nullopt;
  }
};

CommandAnswer fail(std::string_view error) {
  return {false, json::write(std::string(error), json::Style::Compact)};
}

template <class T>
CommandAnswer answer(const Result<T>& result) {
  if (!result) return fail(result.error());
  if constexpr (std::is_void_v<T>)
    return {true, "null"};
  else
    return {true, json::write(*result, json::Style::Compact)};
}

template <class T>
CommandAnswer answer_value(const T& value) {
  return {true, json::write(value, json::Style::Compact)};
}

CommandAnswer open_path(const Call& c) {
  auto path = c.arg<std::string>("path");
  if (!path) return fail(path.error());
  // Local files and folders only; addresses have openers of their own.
  return answer(platform::open_local_path(*path));
}

CommandAnswer get_plugins_path(const Call& c) {
  auto settings = manager::get_settings(c.app);
  if (!settings) return fail(settings.error());
  return answer_value(
      platform::join_path_text(platform::join_path_text(settings->gamePath, "BepInEx"), "plugins"));
}

CommandAnswer open_catalog_website(const Call&) {
  return answer(platform::open_with_default_handler(catalog::catalog_website_url()));
}

CommandAnswer save_settings(const Call& c) {
  auto settings = c.arg<manager::Settings>("settings");
  if (!settings) return fail(settings.error());
  return answer(manager::save_settings(c.app, std::move(*settings)));
}

CommandAnswer get_config_path(const Call& c) {
  auto dir = manager::get_config_path(c.app);
  if (!dir) return fail(dir.error());
  return answer_value(platform::path_text(*dir));
}

CommandAnswer read_config_file(const Call& c) {
  auto name = c.arg<std::string>("name");
  if (!name) return fail(name.error());
  return answer(manager::read_config_file(c.app, *name));
}

CommandAnswer write_config_file(const Call& c) {
  auto name = c.arg<std::string>("name");
  if (!name) return fail(name.error());
  auto contents = c.arg<std::string>("contents");
  if (!contents) return fail(contents.error());
  return answer(manager::write_config_file(c.app, *name, *contents));
}

// The mod library and installs.
CommandAnswer get_library_path(const Call& c) {
  auto dir = manager::get_library_path(c.app);
  if (!dir) return fail(dir.error());
  return answer_value(platform::path_text(*dir));
}

// A command whose one argument is the text `key`, handed to `op`.
template <auto op>
CommandAnswer with_text(const Call& c, std::string_view key) {
  auto value = c.arg<std::string>(key);
  if (!value) return fail(value.error());
  return answer(op(c.app, *value));
}

CommandAnswer set_library_path(const Call& c) {
  auto path = c.arg<std::string>("path");
  if (!path) return fail(path.error());
  auto move_files = c.arg<bool>("moveFiles");
  if (!move_files) return fail(move_files.error());
  return answer(manager::set_library_path(c.app, *path, *move_files));
}

// Nexus Mods links.
CommandAnswer link_nexus_mod(const Call& c) {
  auto id = c.arg<std::string>("id");
  if (!id) return fail(id.error());
  auto input = c.arg<std::string>("input");
  if (!input) return fail(input.error());
  return answer(nexus::link_nexus_mod(c.app, *id, *input));
}

// A Nexus mod id (not a library id): a non-negative JSON integer only.
CommandAnswer open_nexus_mod(const Call& c) {
  auto id = c.arg<std::uint64_t>("id");
  if (!id) return fail(id.error());
  return answer(nexus::open_nexus_mod(*id));
}

// One row of the table: the name, the JSON argument keys in the order the
// handler reads them (a handler can read only listed keys; qmm-invoke --help
// shows them), and the handler.
struct Command {
  std::string_view name;
  std::vector<std::string_view> keys;
  std::function<CommandAnswer(const Call&)> run;
};

// Every command by name. Arguments are read in the order listed; the first
// one that cannot be read answers the call.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"get_settings", {}, [](const Call& c) { return answer(manager::get_settings(c.app)); }},
      {"save_settings", {"settings"}, save_settings},
      {"detect_game_path", {}, [](const Call&) { return answer_value(manager::detect_game_path()); }},
      {"is_game_running", {}, [](const Call&) { return answer_value(manager::is_game_running()); }},
      {"open_path", {"path"}, open_path},
      {"get_plugins_path", {}, get_plugins_path},
      {"open_catalog_website", {}, open_catalog_website},
      {"list_catalog_mods", {}, [](const Call& c) { return answer(catalog::list_catalog_mods(c.app)); }},
      {"check_catalog_updates", {}, [](const Call& c) { return answer(catalog::check_catalog_updates(c.app)); }},
      {"install_from_catalog", {"id"},
       [](const Call& c) { return with_text<catalog::install_from_catalog>(c, "id"); }},
      {"update_catalog_mod", {"id"},
       [](const Call& c) { return with_text<catalog::update_catalog_mod>(c, "id"); }},
      {"check_app_update", {}, [](const Call& c) { return answer(catalog::check_app_update(c.app)); }},
      {"install_app_update", {},
       [](const Call& c) {
         return answer(catalog::install_app_update(c.app, catalog::update_kind_of_this_system()));
       }},
      {"get_config_path", {}, get_config_path},
      {"list_config_files", {}, [](const Call& c) { return answer(manager::list_config_files(c.app)); }},
      {"read_config_file", {"name"}, read_config_file},
      {"write_config_file", {"name", "contents"}, write_config_file},
      {"list_mod_config_files", {"id"},
       [](const Call& c) { return with_text<manager::list_mod_config_files>(c, "id"); }},
      {"launch_game", {}, [](const Call& c) { return answer(manager::launch_game(c.app)); }},
      {"list_mods", {}, [](const Call& c) { return answer(manager::list_mods(c.app)); }},
      {"get_library_path", {}, get_library_path},
      {"import_mod", {"path"}, [](const Call& c) { return with_text<manager::import_mod>(c, "path"); }},
      {"remove_mod", {"id"}, [](const Call& c) { return with_text<manager::remove_mod>(c, "id"); }},
      {"set_library_path", {"path", "moveFiles"}, set_library_path},
      {"install_mod", {"id"}, [](const Call& c) { return with_text<manager::install_mod>(c, "id"); }},
      {"uninstall_mod", {"id"}, [](const Call& c) { return with_text<manager::uninstall_mod>(c, "id"); }},
      {"get_bepinex_status", {}, [](const Call& c) { return answer(bepinex::get_bepinex_status(c.app)); }},
      {"install_bepinex", {}, [](const Call& c) { return answer(bepinex::install_bepinex(c.app)); }},
      {"open_bepinex_builds", {}, [](const Call&) { return answer(bepinex::open_bepinex_builds()); }},
      {"check_nexus_updates", {}, [](const Call& c) { return answer(nexus::check_nexus_updates(c.app)); }},
      {"link_nexus_mod", {"id", "input"}, link_nexus_mod},
      {"unlink_nexus_mod", {"id"}, [](const Call& c) { return with_text<nexus::unlink_nexus_mod>(c, "id"); }},
      {"open_nexus_mod", {"id"}, open_nexus_mod},
  };
  return table;
}

// Commands that only read (or ask the desktop to open something). Every
// other command changes the data folder, the library or the game folder and
// runs holding the data folder's writers' lock, so that two processes (two
// windows, or the window and qmm-invoke) never interleave their changes.
bool reads_only(std::string_view name) {
  static constexpr std::string_view kReaders[] = {
      "get_settings",     "detect_game_path",      "is_game_running",     "open_path",
      "get_plugins_path", "open_catalog_website",  "check_app_update",    "get_config_path",
      "list_config_files", "read_config_file",     "list_mod_config_files", "launch_game",
      "list_mods",        "get_library_path",      "get_bepinex_status",  "open_bepinex_builds",
      "open_nexus_mod",
  };
  return std::ranges::find(kReaders, name) != std::end(kReaders);
}

}  // namespace

std::optional<CommandAnswer> invoke_handler(const manager::AppHandle& app, const CommandCall& call) {
  for (const auto& command : commands()) {
    if (command.name != call.name) continue;
    Call c{app, command.name, command.keys, !call.args_json.has_value(),
           json::Arguments::parse(call.args_json.value_or(""))};
    std::optional<manager::WriterLock> lock;
    if (!reads_only(command.name)) {
      auto held = manager::lock_data_folder(app);
      if (!held) return fail(held.error());
      lock = std::move(*held);
    }
    return command.run(c);
  }
  return std::nullopt;
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

std::vector<CommandInfo> command_list() {
  std::vector<CommandInfo> list;
  for (const auto& command : commands()) list.push_back({command.name, command.keys});
  return list;
}

}  // namespace lib

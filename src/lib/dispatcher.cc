#include "lib/dispatcher.h"

#include <algorithm>
#include <array>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "bepinex/bepinex_install.h"
#include "bepinex/bepinex_status.h"
#include "catalog/client.h"
#include "catalog/installs.h"
#include "catalog/self_update.h"
#include "catalog/updates.h"
#include "catalog/website.h"
#include "common/json.h"
#include "common/result.h"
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

namespace lib {
namespace {

using manager::AppHandle;

// One call being answered: its command name and its arguments.
struct Call {
  const AppHandle& app;
  std::string_view command;
  bool bytes_payload;
  json::Arguments args;

  std::string invalid(std::string_view key, std::string_view reason) const {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(reason);
  }

  // Reads one argument of kind T under `key`.
  template <class T>
  Result<T> arg(std::string_view key) const {
    if (bytes_payload)
      return std::unexpected(invalid(key, "command " + std::string(command) +
                                              " expected a value for key " + std::string(key) +
                                              " but the IPC call used a bytes payload"));
    auto raw = args.find(key);
    if (!raw)
      return std::unexpected(invalid(
          key, "command " + std::string(command) + " missing required key " + std::string(key)));
    auto value = json::read_argument<T>(*raw);
    if (!value) return std::unexpected(invalid(key, value.error()));
    if (auto refused = refuse_nul_in_paths(key, *value))
      return std::unexpected(std::move(*refused));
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

// A handler's result as the page's answer: a Result answers its value or its
// error, any other value is answered as it is.
template <class T, class E>
CommandAnswer answer(const Result<T, E>& result) {
  if (!result) return fail(result.error());
  if constexpr (std::is_void_v<T>)
    return {true, "null"};
  else
    return {true, json::write(*result, json::Style::Compact)};
}

template <class T>
CommandAnswer answer(const T& value) {
  return {true, json::write(value, json::Style::Compact)};
}

// The kind an argument is read as, for a handler parameter of type P.
template <class P>
using ArgKind = std::conditional_t<std::is_same_v<std::remove_cvref_t<P>, std::string_view>,
                                   std::string, std::remove_cvref_t<P>>;

// A handler takes the application handle, then one parameter per argument
// key; Args is the tuple of the kinds those arguments are read as.
template <class F>
struct Handler : Handler<decltype(&F::operator())> {};
template <class R, class... P>
struct Handler<R (*)(const AppHandle&, P...)> {
  using Args = std::tuple<ArgKind<P>...>;
};
template <class C, class R, class... P>
struct Handler<R (C::*)(const AppHandle&, P...) const> : Handler<R (*)(const AppHandle&, P...)> {};

// The argument keys of a table row, one per handler parameter.
template <std::size_t N>
struct Keys {
  std::array<std::string_view, N> names;
};
template <class... K>
constexpr Keys<sizeof...(K)> keys(K... names) {
  return {{std::string_view(names)...}};
}

// One row of the table: the name, the JSON argument keys in the order they
// are read (qmm-invoke --help shows them), and the handler that gets them.
struct Command {
  std::string_view name;
  std::vector<std::string_view> keys;
  std::function<CommandAnswer(const Call&)> run;
};

// Reads the arguments in key order (the first one that cannot be read
// answers the call), then answers what the handler gives.
template <class Args, std::size_t N, class F, std::size_t... I>
CommandAnswer run_handler(const Call& c,
                          [[maybe_unused]] const std::array<std::string_view, N>& names,
                          const F& handler, std::index_sequence<I...>) {
  Args values;
  std::string error;
  [[maybe_unused]] auto read = [&](std::string_view key, auto& out) {
    auto value = c.arg<std::remove_cvref_t<decltype(out)>>(key);
    if (!value) {
      error = std::move(value.error());
      return false;
    }
    out = std::move(*value);
    return true;
  };
  if (!(read(names[I], std::get<I>(values)) && ...)) return fail(error);
  return answer(handler(c.app, std::move(std::get<I>(values))...));
}

// A row whose handler reads the arguments named by `row_keys`, in order.
// The keys are written here only: their count must match the handler's
// parameters, or the table does not compile.
template <std::size_t N, class F>
Command command(std::string_view name, Keys<N> row_keys, F handler) {
  using Args = typename Handler<F>::Args;
  static_assert(std::tuple_size_v<Args> == N, "one key per handler argument");
  return {name,
          {row_keys.names.begin(), row_keys.names.end()},
          [names = row_keys.names, handler](const Call& c) {
            return run_handler<Args>(c, names, handler, std::make_index_sequence<N>{});
          }};
}

// A row whose handler takes no argument.
template <class F>
Command command(std::string_view name, F handler) {
  return command(name, Keys<0>{}, handler);
}

Result<std::string> get_plugins_path(const AppHandle& app) {
  auto settings = manager::get_settings(app);
  if (!settings) return settings.failure();
  return platform::join_path_text(platform::join_path_text(settings->gamePath, "BepInEx"),
                                  "plugins");
}

Result<std::string> get_config_path(const AppHandle& app) {
  auto dir = manager::get_config_path(app);
  if (!dir) return dir.failure();
  return platform::path_text(*dir);
}

Result<std::string> get_library_path(const AppHandle& app) {
  auto dir = manager::get_library_path(app);
  if (!dir) return dir.failure();
  return platform::path_text(*dir);
}

// Every command by name.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      command("get_settings", manager::get_settings),
      command("save_settings", keys("settings"), manager::save_settings),
      command("detect_game_path", [](const AppHandle&) { return manager::detect_game_path(); }),
      command("is_game_running", [](const AppHandle&) { return manager::is_game_running(); }),
      // Local files and folders only; addresses have openers of their own.
      command(
          "open_path", keys("path"),
          [](const AppHandle&, std::string_view path) { return platform::open_local_path(path); }),
      command("get_plugins_path", get_plugins_path),
      command("open_catalog_website",
              [](const AppHandle&) {
                return platform::open_with_default_handler(catalog::catalog_website_url());
              }),
      command("list_catalog_mods", catalog::list_catalog_mods),
      command("check_catalog_updates", catalog::check_catalog_updates),
      command("install_from_catalog", keys("id"), catalog::install_from_catalog),
      command("update_catalog_mod", keys("id"), catalog::update_catalog_mod),
      command("check_app_update", catalog::check_app_update),
      command("install_app_update",
              [](const AppHandle& app) {
                return catalog::install_app_update(app, catalog::update_kind_of_this_system());
              }),
      command("get_config_path", get_config_path),
      command("list_config_files", manager::list_config_files),
      command("read_config_file", keys("name"), manager::read_config_file),
      command("write_config_file", keys("name", "contents"), manager::write_config_file),
      command("list_mod_config_files", keys("id"), manager::list_mod_config_files),
      command("launch_game", manager::launch_game),
      command("list_mods", [](const AppHandle& app) { return manager::list_mods(app); }),
      command("get_library_path", get_library_path),
      command("import_mod", keys("path"), manager::import_mod),
      command("remove_mod", keys("id"), manager::remove_mod),
      command("set_library_path", keys("path", "moveFiles"), manager::set_library_path),
      command("install_mod", keys("id"), manager::install_mod),
      command("uninstall_mod", keys("id"), manager::uninstall_mod),
      command("get_bepinex_status", bepinex::get_bepinex_status),
      command("install_bepinex", bepinex::install_bepinex),
      command("open_bepinex_builds",
              [](const AppHandle&) { return bepinex::open_bepinex_builds(); }),
      command("check_nexus_updates", nexus::check_nexus_updates),
      command("link_nexus_mod", keys("id", "input"), nexus::link_nexus_mod),
      command("unlink_nexus_mod", keys("id"), nexus::unlink_nexus_mod),
      // A Nexus mod id (not a library id): a non-negative JSON integer only.
      command("open_nexus_mod", keys("id"),
              [](const AppHandle&, std::uint64_t id) { return nexus::open_nexus_mod(id); }),
  };
  return table;
}

// Commands that only read (or ask the desktop to open something). Every
// other command changes the data folder, the library or the game folder and
// runs holding the data folder's writers' lock, so that two processes (two
// windows, or the window and qmm-invoke) never interleave their changes.
bool reads_only(std::string_view name) {
  static constexpr std::string_view kReaders[] = {
      "get_settings",      "detect_game_path",     "is_game_running",       "open_path",
      "get_plugins_path",  "open_catalog_website", "check_app_update",      "get_config_path",
      "list_config_files", "read_config_file",     "list_mod_config_files", "launch_game",
      "list_mods",         "get_library_path",     "get_bepinex_status",    "open_bepinex_builds",
      "open_nexus_mod",
  };
  return std::ranges::find(kReaders, name) != std::end(kReaders);
}

}  // namespace

std::optional<CommandAnswer> invoke_handler(const manager::AppHandle& app,
                                            const CommandCall& call) {
  for (const auto& command : commands()) {
    if (command.name != call.name) continue;
    Call c{app, command.name, !call.args_json.has_value(),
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

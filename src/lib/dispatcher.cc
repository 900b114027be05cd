#include "lib/dispatcher.h"

#include <functional>
#include <tuple>

#include "catalog/website.h"
#include "common/json.h"
#include "manager/game.h"
#include "manager/settings.h"
#include "platform/platform.h"
#include "common/result.h"

namespace lib {
namespace {

// One call being answered: its command name and its arguments.
struct Call {
  const manager::AppHandle& app;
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
      return std::unexpected(invalid(key, "command " + std::string(command) +
                                              " missing required key " + std::string(key)));
    auto value = json::read_argument<T>(*raw);
    if (!value) return std::unexpected(invalid(key, value.error()));
    return value;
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

// The platform's way of joining path texts for answers shown to the player.
std::string join_platform_path_text(std::string_view base, std::string_view part) {
#ifdef _WIN32
  return join_windows_path_text(base, part);
#else
  return join_posix_path_text(base, part);
#endif
}

CommandAnswer open_path(const Call& c) {
  auto path = c.arg<std::string>("path");
  if (!path) return fail(path.error());
  return answer(platform::open_with_default_handler(*path));
}

CommandAnswer get_plugins_path(const Call& c) {
  auto settings = manager::get_settings(c.app);
  if (!settings) return fail(settings.error());
  return answer_value(
      join_platform_path_text(join_platform_path_text(settings->gamePath, "BepInEx"), "plugins"));
}

CommandAnswer open_catalog_website(const Call&) {
  return answer(platform::open_with_default_handler(catalog::catalog_website_url()));
}

CommandAnswer save_settings(const Call& c) {
  if (c.bytes_payload) return fail(c.arg<std::string>("settings").error());
  auto settings = manager::read_settings_argument(c.args);
  if (!settings) return fail(settings.error());
  return answer(manager::save_settings(c.app, std::move(*settings)));
}

struct Command {
  std::string_view name;
  std::function<CommandAnswer(const Call&)> run;
};

// Every command by name. Arguments are read in the order listed; the first
// one that cannot be read answers the call.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"get_settings", [](const Call& c) { return answer(manager::get_settings(c.app)); }},
      {"save_settings", save_settings},
      {"detect_game_path", [](const Call&) { return answer_value(manager::detect_game_path()); }},
      {"is_game_running", [](const Call&) { return answer_value(manager::is_game_running()); }},
      {"open_path", open_path},
      {"get_plugins_path", get_plugins_path},
      {"open_catalog_website", open_catalog_website},
  };
  return table;
}

}  // namespace

std::optional<CommandAnswer> invoke_handler(const manager::AppHandle& app, const CommandCall& call) {
  for (const auto& command : commands()) {
    if (command.name != call.name) continue;
    Call c{app, command.name, !call.args_json.has_value(),
           json::Arguments::parse(call.args_json.value_or(""))};
    return command.run(c);
  }
  return std::nullopt;
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const auto& command : commands()) names.push_back(command.name);
  return names;
}

std::string join_windows_path_text(std::string_view base, std::string_view part) {
  std::string out(base);
  bool bare_drive = base.size() == 2 && base[1] == ':' &&
                    ((base[0] >= 'A' && base[0] <= 'Z') || (base[0] >= 'a' && base[0] <= 'z'));
  if (!base.empty() && base.back() != '\\' && base.back() != '/' && !bare_drive) out += '\\';
  out += part;
  return out;
}

std::string join_posix_path_text(std::string_view base, std::string_view part) {
  std::string out(base);
  if (!base.empty() && base.back() != '/') out += '/';
  out += part;
  return out;
}

}  // namespace lib

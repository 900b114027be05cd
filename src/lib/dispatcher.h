// The command dispatcher: the one door from the page to the back end. The
// window's bridge (and the qmm-invoke tool) hand it each call by name with its
// JSON arguments; it reads the arguments, runs the operation and answers with
// the result as compact JSON or with the error text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "listing/app_handle.h"

namespace lib {

struct CommandCall {
  std::string name;
  // The JSON text of the arguments (normally an object). None when the call
  // carried a raw byte body instead.
  std::optional<std::string> args_json;
};

struct CommandAnswer {
  bool ok = false;
  // ok: the result as compact JSON ("null" for operations that give nothing).
  // !ok: the error text as a JSON string.
  std::string json;
};

// Answers a call of one of the system's commands. None when `call.name` is not
// a command (names match exactly, case-sensitively); the caller then fails the
// call with command_not_found_text().
std::optional<CommandAnswer> invoke_handler(const manager::AppHandle& app, const CommandCall& call);

// "Command <name> not found".
std::string command_not_found_text(std::string_view name);

// A command the dispatcher answers and the keys of its JSON arguments, in
// the order they are read (empty when it takes none).
struct CommandInfo {
  std::string_view name;
  std::vector<std::string_view> keys;
};
// Every command, in table order (qmm-invoke --help lists them).
std::vector<CommandInfo> command_list();

}  // namespace lib

// qmm-invoke: runs one back-end command the way the page would, on the
// player's own data folder, and prints the compact JSON answer on one line.
//
//   qmm-invoke [--setup] COMMAND [ARGS_JSON]
//   qmm-invoke --drop-interrupted-change
//   qmm-invoke --help
//
// --setup first runs the start-up step's data preparation and game-path
// detection. ARGS_JSON defaults to {}; text that is not valid JSON is
// reported with the reader's position before any command runs. Exit status:
// 0 when the command succeeded, 1 when it answered an error text (printed as
// a JSON string) or ARGS_JSON is not valid JSON, 2 for an unknown command
// (the not-found text on stderr) or bad usage. --help, and no arguments at
// all, print the usage and every command with its argument keys.
// --drop-interrupted-change forgets a change cut short whose game folder is
// gone for good (manager::drop_interrupted_change), answering null or the
// error text as a command does.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/app_info.h"
#include "common/json.h"
#include "lib/dispatcher.h"
#include "lib/startup.h"
#include "manager/journal.h"
#include "manager/recovery.h"

namespace {

std::string usage_text() {
  std::string text =
      "usage: qmm-invoke [--setup] COMMAND [ARGS_JSON]\n"
      "       qmm-invoke --drop-interrupted-change\n"
      "       qmm-invoke --help\n"
      "\n"
      "Runs one back-end command the way the page would, on your own data folder\n"
      "  $XDG_DATA_HOME/" +
      std::string(app_info::kIdentifier) +
      "\n"
      "(XDG_DATA_HOME is ~/.local/share when unset) and prints the answer as JSON\n"
      "on one line.\n"
      "\n"
      "  --setup    first prepare the data folder and detect the game path, as the\n"
      "             program does when it starts\n"
      "  ARGS_JSON  a JSON object holding the command's arguments by key (default {}),\n"
      "             e.g. qmm-invoke save_settings '{\"settings\":{\"gamePath\":\"/g\"}}'\n"
      "  --drop-interrupted-change\n"
      "             forget a change of mods that was cut short (a crash) and whose game\n"
      "             folder is gone for good, without touching any game folder; the\n"
      "             files it had saved from that folder are kept in backups/ of the\n"
      "             data folder, under a name ending in .kept-<time>\n"
      "\n"
      "Exit status: 0 success; 1 the command answered an error text, or ARGS_JSON is\n"
      "not valid JSON; 2 unknown command or bad usage.\n"
      "\n"
      "Commands and their argument keys:\n";
  std::size_t width = 0;
  auto commands = lib::command_list();
  for (const auto& command : commands) width = std::max(width, command.name.size());
  for (const auto& command : commands) {
    std::string line = "  " + std::string(command.name);
    if (!command.keys.empty()) {
      line.append(width - command.name.size() + 2, ' ');
      for (std::size_t k = 0; k < command.keys.size(); ++k)
        line += (k ? ", " : "") + std::string(command.keys[k]);
    }
    text += line + "\n";
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--drop-interrupted-change") {
    manager::AppHandle app;
    auto dropped = manager::drop_interrupted_change(app);
    std::string answer = dropped ? "null" : json::write(dropped.error(), json::Style::Compact);
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    std::fputc('\n', stdout);
    return dropped ? 0 : 1;
  }
  int i = 1;
  bool setup = false;
  if (i < argc && std::string_view(argv[i]) == "--setup") {
    setup = true;
    ++i;
  }
  if (i >= argc || argc - i > 2 || std::string_view(argv[i]).starts_with("-")) {
    std::fputs(usage_text().c_str(), stderr);
    return 2;
  }
  lib::CommandCall call{argv[i], i + 1 < argc ? std::string(argv[i + 1]) : std::string("{}")};
  if (auto parsed = json::parse(*call.args_json); !parsed) {
    std::fprintf(stderr, "qmm-invoke: ARGS_JSON is not valid JSON: %s\n", parsed.error().c_str());
    return 1;
  }
  manager::AppHandle app;
  if (setup) {
    if (auto ready = lib::app_setup(app); !ready) {
      std::fprintf(stderr, "%s\n", lib::setup_failure_text(ready.error()).c_str());
      return 2;
    }
  }
  auto answer = lib::invoke_handler(app, call);
  if (!answer) {
    std::fprintf(stderr, "%s\n", lib::command_not_found_text(call.name).c_str());
    return 2;
  }
  std::fwrite(answer->json.data(), 1, answer->json.size(), stdout);
  std::fputc('\n', stdout);
  return answer->ok ? 0 : 1;
}

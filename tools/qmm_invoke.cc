// qmm-invoke: runs one back-end command the way the page would, on the
// player's own data folder, and prints the compact JSON answer on one line.
//
//   qmm-invoke [--setup] COMMAND [ARGS_JSON]
//
// --setup first runs the start-up step's data preparation and game-path
// detection. ARGS_JSON defaults to {}. Exit status: 0 when the command
// succeeded, 1 when it answered an error text (printed as a JSON string),
// 2 for an unknown command (the not-found text on stderr) or bad usage.
#include <cstdio>
#include <string>
#include <string_view>

#include "lib/dispatcher.h"
#include "lib/startup.h"

int main(int argc, char** argv) {
  int i = 1;
  bool setup = false;
  if (i < argc && std::string_view(argv[i]) == "--setup") {
    setup = true;
    ++i;
  }
  if (i >= argc || argc - i > 2) {
    std::fprintf(stderr, "usage: qmm-invoke [--setup] COMMAND [ARGS_JSON]\n");
    return 2;
  }
  manager::AppHandle app;
  if (setup) {
    if (auto ready = lib::app_setup(app); !ready) {
      std::fprintf(stderr, "%s\n", lib::setup_failure_text(ready.error()).c_str());
      return 2;
    }
  }
  lib::CommandCall call{argv[i], i + 1 < argc ? std::string(argv[i + 1]) : std::string("{}")};
  auto answer = lib::invoke_handler(app, call);
  if (!answer) {
    std::fprintf(stderr, "%s\n", lib::command_not_found_text(call.name).c_str());
    return 2;
  }
  std::fwrite(answer->json.data(), 1, answer->json.size(), stdout);
  std::fputc('\n', stdout);
  return answer->ok ? 0 : 1;
}

// The application put together: the shell of window.h given the window of
// AppContext, the start-up step, the command dispatcher, the permission table
// and the embedded page.
#pragma once

#include "app/window.h"
#include "listing/app_handle.h"

namespace app {

// The shell's configuration for this application.
ShellConfig shell_config(const manager::AppHandle& app);

// Opens the window and runs its message loop until the window is closed.
// Gives the process's exit status: 0, or 1 when start-up failed (the message
// is then on stderr and, with a display, in a message box).
int run();

}  // namespace app

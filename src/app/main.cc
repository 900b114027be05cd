// The process entry: everything happens in run(); the program reads no
// command-line options and no environment variables of its own.
#include "app/app.h"

int main() { return app::run(); }

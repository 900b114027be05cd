#!/bin/sh
# Runs a command on a virtual display of its own and ends the display after
# it: `tests/with_display.sh PROGRAM ARGS...`. Xvfb picks a free display
# number itself (-displayfd), so any number of these start side by side
# without racing for one.
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/qmm-display-XXXXXX") || exit 1
server=
finish() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
  fi
  rm -rf "$dir"
}
trap finish EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
mkfifo "$dir/ready" || exit 1
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x1024x24 \
  3>"$dir/ready" >"$dir/xvfb.log" 2>&1 &
server=$!
# Xvfb writes the display's number once it accepts clients; nothing if it fails.
number=
read -r number <"$dir/ready"
if [ -z "$number" ]; then
  echo "with_display: Xvfb did not start:" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
DISPLAY=":$number" "$@"

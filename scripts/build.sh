#!/usr/bin/env bash
# Configures and builds the project into build/ (Release with debug info).
# With arguments, builds only those targets.
# start.sh and test.sh build with the same flags (warnings are errors, as CI
# has them), so switching between the two rebuilds nothing. QMM_WERROR=OFF
# lets warnings pass, at the price of a full rebuild on the next switch.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQMM_WERROR="${QMM_WERROR:-ON}" >/dev/null
if (($#)); then
  cmake --build build --target "$@"
else
  cmake --build build
fi

#!/usr/bin/env bash
# Configures and builds the project into build/ (Release with debug info).
# With arguments, builds only those targets.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQMM_WERROR="${QMM_WERROR:-OFF}" >/dev/null
if (($#)); then
  cmake --build build --target "$@"
else
  cmake --build build
fi

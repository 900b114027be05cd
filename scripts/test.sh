#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit and
# integration tests through CTest, then each fuzz target for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test-tools
bash scripts/build.sh
ctest --test-dir build --output-on-failure -j "$(nproc)"
bash scripts/fuzz.sh "${QMM_FUZZ_SECONDS:-20}"

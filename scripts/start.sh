#!/usr/bin/env bash
# Installs what is missing, builds, and starts the mod manager.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh quillmarsh-mod-manager qmm-invoke
exec build/quillmarsh-mod-manager "$@"

#!/usr/bin/env bash
# Installs what is missing, builds, and starts the mod manager.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
if [ -x build/quillmarsh-mod-manager ]; then
  exec build/quillmarsh-mod-manager "$@"
else
  echo "start: built the back end and its tools in build/; the window program is not part of this build yet"
fi

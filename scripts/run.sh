#!/usr/bin/env bash
# Installs the build dependencies, builds the Linux launcher and runs the console.
# With a display it opens the console in a Chromium-family browser; without one it prints the address.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh run
bash scripts/build.sh linux
exec build/linux/cmd/sound/KELMARO_SOUND "$@"

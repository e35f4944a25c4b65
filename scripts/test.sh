#!/usr/bin/env bash
# Installs every dependency, builds the Linux and Windows launchers and runs all tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
npm ci --no-audit --no-fund
bash scripts/build.sh all
echo "== launcher tests (ctest)"
ctest --test-dir build/linux --output-on-failure -j"$(nproc)"
echo "== Windows executable under Wine"
bash scripts/wine-smoke.sh
echo "== browser tests (node --test)"
# Two files at a time on a small machine; a test that hangs fails after 10 minutes instead of holding CI.
node --test --test-concurrency="$(( $(nproc) > 8 ? 6 : 2 ))" --test-timeout=600000 tests/web/

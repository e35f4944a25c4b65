#!/usr/bin/env bash
# Prints the product version a build was made with, as its generated version.h holds it
# (CMakeLists.txt is the one place that sets it): bash scripts/version.sh [build dir]
set -euo pipefail
header="${1:-build/linux}/generated/version.h"
version=$(sed -n 's/^#define KELMARO_VERSION "\(.*\)"$/\1/p' "$header" 2>/dev/null || true)
[ -n "$version" ] || { echo "version.sh: no version in $header (is the build configured?)" >&2; exit 1; }
echo "$version"

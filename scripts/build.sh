#!/usr/bin/env bash
# Builds the launcher: `build.sh linux` into build/linux (or $BUILD_DIR), `build.sh windows`
# into build/windows (KELMARO_SOUND.exe, cross-compiled with mingw-w64), `build.sh all` both.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc 2>/dev/null || echo 2)"
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

configure() {  # dir, extra args...
  local dir="$1"; shift
  # A tree configured with another generator cannot be reused: start it afresh.
  if [ -f "$dir/CMakeCache.txt" ] && [ ${#generator[@]} -gt 0 ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  [ -f "$dir/CMakeCache.txt" ] || cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
}

linux() {
  local dir="${BUILD_DIR:-build/linux}"
  configure "$dir"
  cmake --build "$dir" -j"$jobs"
  echo "built $dir/cmd/sound/KELMARO_SOUND"
}

windows() {
  local dir="${WINDOWS_BUILD_DIR:-build/windows}"
  configure "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
  cmake --build "$dir" -j"$jobs"
  echo "built $dir/cmd/sound/KELMARO_SOUND.exe"
}

case "${1:-linux}" in
  linux) linux ;;
  windows) windows ;;
  all) linux; windows ;;
  *) echo "usage: $0 linux|windows|all" >&2; exit 2 ;;
esac

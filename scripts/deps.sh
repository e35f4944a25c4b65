#!/usr/bin/env bash
# Installs the Debian packages the project needs. `deps.sh run` is enough to build and run the
# launcher; `deps.sh test` adds the Windows cross-compiler, Wine, the browser and the media tools;
# `deps.sh bench` adds the renderer, soundfonts, peer analysers and music of bench/realset.mjs.
set -euo pipefail
RUN_PKGS=(cmake g++ make libboost-dev chromium)
TEST_PKGS=("${RUN_PKGS[@]}" python3 fonts-noto-color-emoji libgtest-dev g++-mingw-w64-x86-64-posix ffmpeg lame flac sox imagemagick curl nginx wrk wine64 xvfb xdotool)
BENCH_PKGS=("${TEST_PKGS[@]}" fluidsynth fluid-soundfont-gm timgm6mb-soundfont mma aubio-tools freedoom freedink-data
  pianobooster liquidwar-data fretsonfire-songs-muldjord fretsonfire-songs-sectoid)
case "${1:-test}" in
  run) pkgs=("${RUN_PKGS[@]}") ;;
  bench) pkgs=("${BENCH_PKGS[@]}") ;;
  *) pkgs=("${TEST_PKGS[@]}") ;;
esac
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js may come from another packaging than Debian's (whose npm then conflicts): ask for the commands.
if [ "${1:-test}" != run ]; then
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
fi
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null

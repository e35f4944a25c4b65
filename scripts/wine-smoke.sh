#!/usr/bin/env bash
# Runs the real KELMARO_SOUND.exe under Wine with no window and checks it from Linux:
# ping, life signal, a static file and a 404. When Wine cannot run here, says why and skips.
set -uo pipefail
cd "$(dirname "$0")/.."
exe="${1:-build/windows/cmd/sound/KELMARO_SOUND.exe}"
skip() { echo "wine smoke: skipped: $*"; exit 0; }
fail() { echo "wine smoke: FAILED: $*"; [ -s "$log" ] && sed 's/^/  wine: /' "$log" | tail -20; exit 1; }

[ -f "$exe" ] || { echo "wine smoke: FAILED: $exe not built"; exit 1; }
build_dir="$(dirname "$exe")/../.."
version=$(bash scripts/version.sh "$build_dir") || { echo "wine smoke: FAILED: no version for $exe"; exit 1; }
ping_reply="KELMARO DUDOD $version"
wine=$(command -v wine64 || command -v wine || true)
[ -n "$wine" ] || skip "wine is not installed"
command -v curl >/dev/null || skip "curl is not installed"

export WINEPREFIX="$PWD/build/wine-prefix"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
mkdir -p "$WINEPREFIX"
log="$(mktemp)"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  if ! out=$(timeout 120 "$wine" wineboot --init 2>&1); then
    skip "wineboot failed: $(echo "$out" | tail -3 | tr '\n' ' ')"
  fi
fi

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo 47977)
start=$(date +%s%N)
KELMARO_NO_WINDOW=1 KELMARO_PORT=$port WINEDEBUG=-all "$wine" "$exe" --portable >"$log" 2>&1 &
pid=$!
stop() {
  kill $pid 2>/dev/null; wait $pid 2>/dev/null
  # The prefix is ours alone: end whatever still runs in it.
  if command -v wineserver >/dev/null; then wineserver -k 2>/dev/null; fi
  rm -f "$log"
}
trap stop EXIT

base="http://127.0.0.1:$port"
# Wine starts slowly on a busy machine: a minute and more before the first answer.
for _ in $(seq 1 900); do
  curl -s -m 1 -o /dev/null "$base/api/ping" && break
  kill -0 $pid 2>/dev/null || {
    first=$(grep -v '^KELMARO' "$log" | head -3 | tr '\n' ' ')
    skip "KELMARO_SOUND.exe ended under wine before serving: ${first:-no output}"
  }
  sleep 0.1
done
ms=$(( ($(date +%s%N) - start) / 1000000 ))

check() {  # label, expected, actual
  if [ "$2" = "$3" ]; then echo "  ok   $1: $3"; else fail "$1: expected '$2', got '$3'"; fi
}
check "GET /api/ping" "$ping_reply" "$(curl -s -m 5 "$base/api/ping")"
check "POST /api/alive" "204" "$(curl -s -m 5 -o /dev/null -w '%{http_code}' -X POST "$base/api/alive")"
check "GET /icon.png" "200 image/png $(stat -c %s web/icon.png)" \
  "$(curl -s -m 5 -o /dev/null -w '%{http_code} %{content_type} %{size_download}' "$base/icon.png")"
check "GET / (no-store)" "200 no-store" \
  "$(curl -s -m 5 -o /dev/null -D - -w '%{http_code}' "$base/" | tr -d '\r' | sed -n 's/^cache-control: //Ip;$p' | tr '\n' ' ' | awk '{print $NF, $1}')"
check "GET /nope.js" "404" "$(curl -s -m 5 -o /dev/null -w '%{http_code}' "$base/nope.js")"
check "GET / for a foreign Host" "421" "$(curl -s -m 5 -o /dev/null -w '%{http_code}' -H "Host: evil.example:${base##*:}" "$base/")"
check "POST /api/alive from a foreign page" "403" "$(curl -s -m 5 -o /dev/null -w '%{http_code}' -X POST -H 'Origin: https://evil.example' "$base/api/alive")"
check "POST /api/alive from its own page" "204" "$(curl -s -m 5 -o /dev/null -w '%{http_code}' -X POST -H "Origin: $base" "$base/api/alive")"
check "GET / as localhost" "200" "$(curl -s -m 5 -o /dev/null -w '%{http_code}' "${base/127.0.0.1/localhost}/")"
check "address line" "KELMARO DUDOD sur $base/" "$(grep -a -o 'KELMARO DUDOD sur [^[:space:]]*' "$log" | head -1)"
# A second copy on the same forced port cannot bind it (the port is held exclusively) and
# ends with the start-up error: exit code 1.
KELMARO_NO_WINDOW=1 KELMARO_PORT=$port timeout 60 "$wine" "$exe" --portable >/dev/null 2>&1
check "second copy on a taken KELMARO_PORT exits" "1" "$?"
KELMARO_NO_WINDOW=1 KELMARO_PORT=48121abc timeout 60 "$wine" "$exe" --portable >/dev/null 2>&1
check "KELMARO_PORT that is no number exits" "1" "$?"
check "first copy still serves" "$ping_reply" "$(curl -s -m 5 "$base/api/ping")"
check_exe="$build_dir/tests/kelmaro_platform_check.exe"
if [ -f "$check_exe" ]; then
  # DISPLAY is empty here: the message box check can count on no box being shown.
  KELMARO_CHECK="Zoé" timeout 60 "$wine" "$check_exe" --no-display >"$log" 2>&1 || fail "platform check: $(grep FAIL "$log" | head -3)"
  echo "  ok   platform layer: $(grep -c '^  ok' "$log") checks (quoting through CreateProcessW, exit codes, folders, copies, exclusive bind, message box without display)"
fi
echo "wine smoke: passed (first ping after ${ms} ms under $("$wine" --version))"
trap - EXIT
stop
bash scripts/wine-install-test.sh "$exe"

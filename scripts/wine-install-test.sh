#!/usr/bin/env bash
# Installs and removes the real KELMARO_SOUND.exe under Wine, as a user whose name holds a blank
# and an apostrophe, and checks the result from Linux: the program copy and the icon file, the
# PowerShell command as powershell received it (a recording stand-in takes its place), the nine
# values of the uninstall entry read back with `reg query`, the start of the installed copy, the
# refused copy over a running installation, and removal (entry deleted, folder gone after the
# delayed cmd, data folder kept). Message boxes are shown on a virtual X display and answered
# with Return (the default button: Yes, then OK); their texts are read from Wine's msgbox trace.
# Without Xvfb and xdotool only the no-dialog behaviour is checked.
set -uo pipefail
cd "$(dirname "$0")/.."
exe="${1:-build/windows/cmd/sound/KELMARO_SOUND.exe}"
skip() { echo "wine install: skipped: $*"; exit 0; }
fail() {
  echo "wine install: FAILED: $*"
  [ -s "$log" ] && grep -a -v ':trace:' "$log" | tail -15 | sed 's/^/  wine: /'
  [ -s "$log" ] && grep -a 'MSGBOX_OnInit' "$log" | cut -c1-160 | sed 's/^/  box: /'
  exit 1
}
ok() { echo "  ok   $*"; }
starts_with() {  # label, expected start, actual
  if [ "${3:0:${#2}}" = "$2" ]; then ok "$1"; else fail "$1: expected [$2...], got [$3]"; fi
}
check() {  # label, expected, actual
  if [ "$2" = "$3" ]; then ok "$1"; else fail "$1: expected [$2], got [$3]"; fi
}

[ -f "$exe" ] || { echo "wine install: FAILED: $exe not built"; exit 1; }
version=$(bash scripts/version.sh "$(dirname "$exe")/../..") || { echo "wine install: FAILED: no version for $exe"; exit 1; }
wine=$(command -v wine64 || command -v wine || true)
[ -n "$wine" ] || skip "wine is not installed"
command -v x86_64-w64-mingw32-gcc >/dev/null || skip "mingw-w64 gcc is not installed"
command -v curl >/dev/null || skip "curl is not installed"

work="$PWD/build/wine-install"
mkdir -p "$work/home"
# One run at a time: the prefix, the logs and the uninstall entry are shared by every run of this
# tree, and the virtual displays and Wine's desktops of checkouts side by side on one machine can
# get in each other's way.
exec 9>/tmp/kelmaro-wine-install.lock
flock 9
# The Windows user name comes from USER; HOME keeps Wine's desktop links away from the real one.
export USER="Jean O'Brien" LOGNAME="Jean O'Brien" HOME="$work/home"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;powershell.exe=n"
log=/dev/null
rm -f "$work"/run-*.log
display_pid=""
cleanup() {
  wineserver -k 2>/dev/null
  [ -n "$display_pid" ] && kill "$display_pid" 2>/dev/null
  [ -n "${clicker_pid:-}" ] && kill "$clicker_pid" 2>/dev/null
}
trap cleanup EXIT

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  out=$(DISPLAY= timeout 180 "$wine" wineboot --init 2>&1) || skip "wineboot failed: $(echo "$out" | tail -2 | tr '\n' ' ')"
  wineserver -w
fi
c="$WINEPREFIX/drive_c"
profile="$c/users/$USER"
[ -d "$profile" ] || fail "no Wine profile folder for '$USER'"
x86_64-w64-mingw32-gcc -O2 -Wall -Wextra -o "$c/windows/system32/powershell.exe" tests/launcher/wine/install_powershell_stub.c -lshell32 ||
  fail "cannot build the powershell stand-in"

key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\KelmaroSound'
win_local="C:\\users\\$USER\\AppData\\Local"
win_dir="$win_local\\Programs\\KELMARO DUDOD"
win_copy="$win_dir\\KELMARO_SOUND.exe"
win_icon="$win_dir\\kelmaro.ico"
dir="$profile/AppData/Local/Programs/KELMARO DUDOD"
kept="$profile/AppData/Local/KelmaroSound/Fenetre/kept.txt"
download="$profile/Downloads/mes sons/KELMARO_SOUND.exe"
win_download="C:\\users\\$USER\\Downloads\\mes sons\\KELMARO_SOUND.exe"
export KELMARO_PS_LOG='C:\kelmaro-ps.log' KELMARO_NO_WINDOW=1
ps_log="$c/kelmaro-ps.log"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo 47979)
export KELMARO_PORT=$port

# A fresh start: no entry, no install folder, a data folder with something in it.
DISPLAY= "$wine" reg delete "$key" /f >/dev/null 2>&1
rm -rf "$dir" "$ps_log"
mkdir -p "$(dirname "$kept")" "$(dirname "$download")"
echo "mes réglages" >"$kept"
cp "$exe" "$download"

runs=0
run() {  # windows path, args...: runs the program and waits for it (90 s at most), output in a log of its own
  runs=$((runs + 1))
  log="$work/run-$runs.log"
  WINEDEBUG=-all,err+all,+msgbox timeout 90 "$wine" "$@" >"$log" 2>&1
  local rc=$?
  # On a busy machine Wine's desktop process can start too late for the first box, which then cannot
  # be shown (the program says so and changes nothing): once, with a fresh start of Wine, again.
  if [ -n "${DISPLAY:-}" ] && [ "$(boxes)" = 0 ] && grep -a -q 'KELMARO DUDOD: ' "$log"; then
    stop_wine
    if display_ok; then
      echo "  (no box could be shown: Wine's desktop started late; run again)"
    else
      echo "  (no box could be shown: the virtual display was gone; a new one, and run again)"
      restart_display
    fi
    WINEDEBUG=-all,err+all,+msgbox timeout 90 "$wine" "$@" >"$log" 2>&1
    rc=$?
  fi
  return $rc
}
boxes() { grep -a -c 'trace:msgbox:MSGBOX_OnInit' "$log"; }
last_box() { grep -a 'trace:msgbox:MSGBOX_OnInit' "$log" | tail -1 | sed 's/.*MSGBOX_OnInit //'; }
ps_calls() { local n=0; [ -f "$ps_log" ] && n=$(grep -c '^-NoProfile$' "$ps_log"); echo "$n"; }
stop_wine() { wineserver -k 2>/dev/null; wineserver -w 2>/dev/null; }

# --- without any display: the boxes cannot be shown, nothing is installed or removed -------
DISPLAY= run "$win_download"; rc=$?
check "no display: question unanswered ends the start (exit 0)" "0 0" "$rc $(ps_calls)"
[ -d "$dir" ] && fail "no display: the install folder was made"
DISPLAY= run "$win_download" --uninstall
check "no display: removal not confirmed, entry untouched" "absent" \
  "$(DISPLAY= "$wine" reg query "$key" >/dev/null 2>&1 && echo present || echo absent)"
stop_wine

command -v Xvfb >/dev/null && command -v xdotool >/dev/null ||
  { echo "wine install: passed without dialogs (Xvfb or xdotool missing: install, removal not run)"; exit 0; }

# The virtual display and the clicker, which answers every box of ours with its default button;
# slowly, as a person would, while "slow" exists.
start_display() {
  rm -f "$work/display"
  Xvfb -displayfd 5 -nolisten tcp -screen 0 1024x768x24 5>"$work/display" >/dev/null 2>&1 &
  display_pid=$!
  for _ in $(seq 1 300); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || fail "Xvfb did not start"
  export DISPLAY=":$(cat "$work/display")"
  ( while :; do
      for w in $(xdotool search --name '^KELMARO DUDOD$' 2>/dev/null); do
        [ -f "$work/slow" ] && sleep 4
        xdotool windowfocus --sync "$w" key Return 2>/dev/null
      done
      sleep 0.3
    done ) &
  clicker_pid=$!
}
# A display that can no longer be reached (Wine then finds no driver) is started again.
display_ok() { kill -0 "$display_pid" 2>/dev/null && xdotool getdisplaygeometry >/dev/null 2>&1; }
restart_display() {
  kill "$clicker_pid" "$display_pid" 2>/dev/null
  wait "$display_pid" 2>/dev/null
  start_display
}
rm -f "$work/slow"
start_display

# --- install: Yes, then OK; the installed copy is started and serves ------------------------
run "$win_download"; rc=$?
check "install run ends with exit 0" "0" "$rc"
check "two boxes: the question, then success" "2" "$(boxes)"
grep -a -q 'MSGBOX_OnInit L"Bienvenue dans KELMARO DUDOD !\\n\\nVeux-tu l'"'"'installer' "$log" ||
  fail "the first-run question was not asked"
check "success message" 'L"KELMARO DUDOD est install\00e9 !\nUn raccourci a \00e9t\00e9 plac\00e9 sur ton Bureau.\n\nLe logiciel va s'"'"'ouvrir."' \
  "$(last_box)"
cmp -s "$exe" "$dir/KELMARO_SOUND.exe" && ok "program copy" || fail "program copy differs or is missing"
cmp -s cmd/sound/resources/kelmaro.ico "$dir/kelmaro.ico" && ok "kelmaro.ico ($(stat -c %s "$dir/kelmaro.ico") bytes)" ||
  fail "icon file differs or is missing"

q() { printf "'%s'" "${1//\'/\'\'}"; }
block() {
  printf '%s' "\$d=$1; New-Item -ItemType Directory -Force -Path \$d | Out-Null; \$s=\$w.CreateShortcut((Join-Path \$d 'KELMARO DUDOD.lnk')); \$s.TargetPath=$(q "$win_copy"); \$s.WorkingDirectory=$(q "$win_dir"); \$s.IconLocation=$(q "$win_icon,0"); \$s.Description='KELMARO DUDOD - Darod Urorad Oded'; \$s.Save();"
}
script="\$w=New-Object -ComObject WScript.Shell; $(block "[Environment]::GetFolderPath('Desktop')")$(block "(Join-Path ([Environment]::GetFolderPath('Programs')) 'KELMARO DUDOD')")"
expected_call=$(printf '%s\n' -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command "$script")
check "powershell received the shortcut command whole" "$expected_call" "$(sed -n '1,6p' "$ps_log")"

size=$(( $(stat -c %s "$exe") / 1024 ))
expected_reg=$(printf '    %s\n' \
  "DisplayName    REG_SZ    KELMARO DUDOD" \
  "DisplayVersion    REG_SZ    $version" \
  "Publisher    REG_SZ    KELMARO" \
  "DisplayIcon    REG_SZ    $win_icon" \
  "InstallLocation    REG_SZ    $win_dir" \
  "UninstallString    REG_SZ    \"$win_copy\" --desinstaller" \
  "NoModify    REG_DWORD    0x1" \
  "NoRepair    REG_DWORD    0x1" \
  "EstimatedSize    REG_DWORD    $(printf '0x%x' $size)")
regs() { "$wine" reg query "$key" 2>/dev/null | tr -d '\r' | grep '^    '; }
# reg query lists values by name; the order of writing is checked by the launcher tests.
check "uninstall entry: the nine values (reg query)" "$(sort <<<"$expected_reg")" "$(regs | sort)"

ping=""
for _ in $(seq 1 600); do  # Wine starts slowly on a busy machine
  ping=$(curl -s -m 1 "http://127.0.0.1:$port/api/ping") && [ -n "$ping" ] && break
  sleep 0.2
done
check "installed copy started and serves" "KELMARO DUDOD $version" "$ping"
check "installed copy asked nothing" "2 1" "$(boxes) $(ps_calls)"

# --- a second install while the installed copy runs: the copy is refused --------------------
run "$win_download"
starts_with "copy over the running installed copy: failure reported" \
  'L"L'"'"'installation a \00e9chou\00e9 :\ncopie impossible (KELMARO DUDOD est peut-\00eatre d\00e9j\00e0 ouvert ? Ferme-le et r\00e9essaie) : ' \
  "$(last_box)"
check "after the refused copy: no new shortcut call" "1" "$(ps_calls)"
stop_wine

# --- installing again over the installation rewrites everything -----------------------------
DISPLAY="$DISPLAY" "$wine" reg delete "$key" /v Publisher /f >/dev/null 2>&1
run "$win_download"
check "reinstall: success" "2 2" "$(boxes) $(ps_calls)"
check "reinstall: every value rewritten" "$(sort <<<"$expected_reg")" "$(regs | sort)"
stop_wine

# --- removal through the installed copy, as the uninstall entry runs it ---------------------
# Each message stays open for seconds: the program file must still be gone in the end.
touch "$work/slow"
run "$win_copy" --desinstaller; rc=$?
rm -f "$work/slow"
check "removal run ends with exit 0" "0" "$rc"
check "two boxes: the confirmation, then done" "2" "$(boxes)"
grep -a -q 'MSGBOX_OnInit L"D\\00e9sinstaller KELMARO DUDOD de cet ordinateur ?\\n\\n' "$log" ||
  fail "the removal was not confirmed first"
check "removal message" 'L"KELMARO DUDOD a \00e9t\00e9 d\00e9sinstall\00e9."' "$(last_box)"
removal="foreach(\$d in @([Environment]::GetFolderPath('Desktop'), (Join-Path ([Environment]::GetFolderPath('Programs')) 'KELMARO DUDOD'))){ Remove-Item -Force -ErrorAction SilentlyContinue (Join-Path \$d 'KELMARO DUDOD.lnk') }; Remove-Item -Force -Recurse -ErrorAction SilentlyContinue (Join-Path ([Environment]::GetFolderPath('Programs')) 'KELMARO DUDOD')"
check "powershell received the removal command" \
  "$(printf '%s\n' -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command "$removal")" \
  "$(awk 'BEGIN{RS=""} NR==3' "$ps_log")"
check "uninstall entry deleted" "absent" "$("$wine" reg query "$key" >/dev/null 2>&1 && echo present || echo absent)"
for _ in $(seq 1 240); do [ -d "$dir" ] || break; sleep 0.25; done
[ -d "$dir" ] && fail "install folder still there 60 s after removal"
ok "install folder removed by the delayed cmd"
check "data folder kept" "mes réglages" "$(cat "$kept" 2>/dev/null)"
echo "wine install: passed under $("$wine" --version)"

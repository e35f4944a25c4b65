#!/usr/bin/env bash
# Launcher benchmark against nginx serving the same tree on loopback, in the same run:
#   - requests per second for /api/ping and for a 150 KB file, 64 connections (wrk)
#   - start of the process to its first answered ping
#   - resident memory while serving, binary sizes (Linux and Windows)
# Usage: bash bench/launcher/run.sh [seconds per load run, default 8]
set -euo pipefail
cd "$(dirname "$0")/../.."
secs="${1:-8}"
for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is needed (bash scripts/deps.sh)"; exit 1; }
done

work="$PWD/build/bench"
tree="$work/tree"
rm -rf "$tree"; mkdir -p "$tree"
cp -r web/. "$tree/"
# The 150 KB file both servers answer with (random bytes: nothing gains from compression).
head -c 153600 /dev/urandom > "$tree/bench-150k.bin"

echo "== building the launcher over the bench tree"
cmake -S . -B "$work/linux" -DCMAKE_BUILD_TYPE=Release -DKELMARO_TESTS=OFF -DKELMARO_WEB_DIR="$tree" \
  $(command -v ninja >/dev/null && echo -G Ninja) >/dev/null
cmake --build "$work/linux" -j"$(nproc)" >/dev/null
bin="$work/linux/cmd/sound/KELMARO_SOUND"
# nginx answers the ping with the same text as the launcher.
ping_reply="KELMARO DUDOD $(bash scripts/version.sh "$work/linux")"
bash scripts/build.sh linux >/dev/null
win=build/windows/cmd/sound/KELMARO_SOUND.exe
[ -f "$win" ] || bash scripts/build.sh windows >/dev/null || true

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
threads=$(( $(nproc) < 4 ? $(nproc) : 4 ))
wrk_threads=$(( $(nproc) < 4 ? 2 : 4 ))

lport=$(free_port)
KELMARO_NO_WINDOW=1 KELMARO_PORT=$lport "$bin" --portable >/dev/null 2>&1 &
lpid=$!
# Started without a page, the launcher ends itself after 120 s without the page's life signal; the
# load runs take longer, so the signal is sent here as the page would, every 10 s.
keep_alive() {
  while kill -0 $lpid 2>/dev/null; do
    curl -s -m 2 -o /dev/null -X POST "http://127.0.0.1:$lport/api/alive" || true
    sleep 10
  done
}
keep_alive & keeper=$!

# Two nginx instances over the same tree: as many workers as the launcher has server threads
# (same CPU budget), and Debian's default "auto" (one per core).
nginx_conf() {  # name workers port
  local d="$work/nginx-$1"
  mkdir -p "$d"
  cat > "$d/nginx.conf" <<CONF
worker_processes $2;
pid $d/nginx.pid;
error_log $d/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  include /etc/nginx/mime.types;
  sendfile on; tcp_nopush on; keepalive_requests 100000;
  client_body_temp_path $d/body; proxy_temp_path $d/proxy;
  fastcgi_temp_path $d/fastcgi; uwsgi_temp_path $d/uwsgi; scgi_temp_path $d/scgi;
  server {
    listen 127.0.0.1:$3;
    root $tree;
    location = /api/ping { default_type "text/plain; charset=utf-8"; return 200 "$ping_reply"; }
  }
}
CONF
  nginx -c "$d/nginx.conf" -p "$d" 2>/dev/null
}
stop_nginx() { for d in "$work"/nginx-*; do [ -f "$d/nginx.pid" ] && kill "$(cat "$d/nginx.pid")" 2>/dev/null; done; true; }
cleanup() { kill $keeper $lpid 2>/dev/null || true; stop_nginx; }
trap cleanup EXIT
nport=$(free_port); aport=$(free_port)
nginx_conf same "$threads" "$nport"
nginx_conf auto auto "$aport"
sleep 0.3

for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$lport/api/ping" && break; sleep 0.05; done
cmp <(curl -s "http://127.0.0.1:$lport/bench-150k.bin") "$tree/bench-150k.bin" || { echo "bench: launcher serves another file"; exit 1; }

rps() {  # url -> requests/s; a run that gives no figure could not measure: say so and stop
  local v
  v=$(wrk -t"$wrk_threads" -c64 -d"${secs}s" --latency "$1" 2>/dev/null | awk '/Requests\/sec/ {print $2}') || true
  [ -n "$v" ] || { echo "bench: wrk measured nothing on $1" >&2; return 1; }
  echo "$v"
}
peak_rss=0
sample_rss() {
  while kill -0 $lpid 2>/dev/null; do
    r=$(awk '/VmRSS/ {print $2}' /proc/$lpid/status 2>/dev/null || echo 0)
    [ "${r:-0}" -gt "$(cat "$work/rss" 2>/dev/null || echo 0)" ] && echo "$r" > "$work/rss"
    sleep 0.1
  done
}
echo 0 > "$work/rss"
sample_rss & sampler=$!

rounds=3
echo "== load: wrk -t$wrk_threads -c64 -d${secs}s, $rounds interleaved rounds, median (launcher: $threads server threads)"
declare -A got
for r in $(seq $rounds); do
  for target in "l:$lport" "n:$nport" "a:$aport"; do
    name=${target%%:*}; port=${target#*:}
    got[$name-ping]+="$(rps "http://127.0.0.1:$port/api/ping") "
    got[$name-file]+="$(rps "http://127.0.0.1:$port/bench-150k.bin") "
  done
done
# The sampler may have ended already (its loop stops with the launcher): neither its kill nor its
# status may end the script.
kill $sampler 2>/dev/null || true
wait $sampler 2>/dev/null || true
kill -0 $lpid 2>/dev/null || { echo "bench: the launcher ended during the load runs, nothing measured"; exit 1; }
rss_kb=$(cat "$work/rss")
idle_kb=$(awk '/VmRSS/ {print $2}' /proc/$lpid/status 2>/dev/null || echo 0)
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
l_ping=$(echo "${got[l-ping]}" | median); l_file=$(echo "${got[l-file]}" | median)
n_ping=$(echo "${got[n-ping]}" | median); n_file=$(echo "${got[n-file]}" | median)
a_ping=$(echo "${got[a-ping]}" | median); a_file=$(echo "${got[a-file]}" | median)
stop_nginx

# Start to first ping: spawn, then ask until a ping is answered; median of 20 starts.
startup=$(python3 - "$bin" "$ping_reply" <<'PY'
import os, socket, statistics, subprocess, sys, time
bin = sys.argv[1]
reply = sys.argv[2].encode()
def free():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p
times = []
for _ in range(20):
    port = free()
    env = dict(os.environ, KELMARO_NO_WINDOW="1", KELMARO_PORT=str(port))
    t0 = time.perf_counter()
    p = subprocess.Popen([bin, "--portable"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while True:
        try:
            c = socket.create_connection(("127.0.0.1", port), timeout=1)
            # The launcher answers only requests that name it by its own address.
            c.sendall(b"GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port)
            data = b""
            while chunk := c.recv(4096):
                data += chunk
            c.close()
            if data.endswith(reply):
                break
        except OSError:
            time.sleep(0.0005)
    times.append((time.perf_counter() - t0) * 1000)
    p.kill(); p.wait()
print(f"{statistics.median(times):.1f} {min(times):.1f} {max(times):.1f}")
PY
)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
size() { [ -f "$1" ] && stat -c %s "$1" || echo "n/a"; }
echo
echo "== results"
printf "%-34s %12s %12s %12s %8s %8s\n" "" "launcher" "nginx($threads w)" "nginx(auto)" "ratio" "r(auto)"
printf "%-34s %12.0f %12.0f %12.0f %8s %8s\n" "/api/ping requests/s (64 conn)" "$l_ping" "$n_ping" "$a_ping" "$(ratio "$l_ping" "$n_ping")" "$(ratio "$l_ping" "$a_ping")"
printf "%-34s %12.0f %12.0f %12.0f %8s %8s\n" "150 KB file requests/s (64 conn)" "$l_file" "$n_file" "$a_file" "$(ratio "$l_file" "$n_file")" "$(ratio "$l_file" "$a_file")"
read -r med lo hi <<<"$startup"
verdict() { awk -v v="$1" -v t="$2" 'BEGIN { print (v + 0 < t + 0 ? "met" : "MISSED") }'; }
echo "start to first ping:  median ${med} ms (min ${lo}, max ${hi}; target < 30 ms: $(verdict "$med" 30))"
echo "resident memory:      peak $((rss_kb / 1024)).$(( (rss_kb % 1024) * 10 / 1024 )) MB under load, $((idle_kb / 1024)).$(( (idle_kb % 1024) * 10 / 1024 )) MB after (target < 8 MB: $(verdict "$rss_kb" 8192))"
echo "binary sizes:         Linux $(size build/linux/cmd/sound/KELMARO_SOUND) bytes, Windows $(size "$win") bytes"
echo "                      (web tree embedded: $(du -sb web | cut -f1) bytes)"

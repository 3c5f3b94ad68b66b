#!/usr/bin/env bash
# Start-up and idle memory of pexaldo, on a private Xvfb with a local gateway.
#
#   bash bench/app/run_app_bench.sh [BUILD_DIR]     (default build/release; build the targets
#                                                    pexaldo, pexaldo-gateway, bench_minimal_window)
#
# Figures, each the median of RUNS starts:
#   window  from exec to the main window mapped (xdotool search --sync), and the same for a
#           minimal Qt window of the same size built in the same tree: the ratio is the report;
#   id      from exec to the program printing "RID: N" (both clients logged in, the welcome
#           picture's three seconds included);
#   rss     resident memory (VmRSS) of the idle program 5 s after its ID showed.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
runs=${RUNS:-5}
bin=$build/src
work=$(mktemp -d "${TMPDIR:-/tmp}/pexaldo-appbench-XXXXXX")
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/xvfb.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/xvfb.out" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/xvfb.out")"
"$bin/gateserver/pexaldo-gateway" --port 0 --db "$work/gw.db" >"$work/gw.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do grep -q '^listening on ' "$work/gw.out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/gw.out")

now_ms() { date +%s%3N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# one_start TITLE CMD...: prints "<ms to window> <ms to RID or -> <rss kB or ->".
one_start() {
  local title=$1; shift
  local run; run=$(mktemp -d "$work/run-XXXX"); chmod 700 "$run"
  local t0; t0=$(now_ms)
  XDG_DATA_HOME=$run XDG_CONFIG_HOME=$run XDG_RUNTIME_DIR=$run "$@" >"$run/out" 2>/dev/null &
  local pid=$!
  xdotool search --sync --onlyvisible --name "^$title\$" >/dev/null
  local tw=$(( $(now_ms) - t0 )) tid=- rss=-
  if [ "$title" = "پکسالدو" ]; then
    for _ in $(seq 600); do grep -q '^RID: ' "$run/out" && break; sleep 0.05; done
    tid=$(( $(now_ms) - t0 ))
    sleep 5
    rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  fi
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo "$tw $tid $rss"
}

: >"$work/base"; : >"$work/app"
for _ in $(seq "$runs"); do
  one_start minimal-window "$bin/../bench/app/bench_minimal_window" >>"$work/base"
  one_start "پکسالدو" "$bin/app/pexaldo" -g 127.0.0.1 -p "$port" --machine-id "B3C4D5E6F7A8" >>"$work/app"
done
base=$(cut -d' ' -f1 "$work/base" | median)
win=$(cut -d' ' -f1 "$work/app" | median)
rid=$(cut -d' ' -f2 "$work/app" | median)
rss=$(cut -d' ' -f3 "$work/app" | median)
echo "minimal Qt window shown:  ${base} ms"
echo "pexaldo window shown:     ${win} ms  (x$(awk -v a="$win" -v b="$base" 'BEGIN {printf "%.2f", a / b}'))"
echo "pexaldo ID shown:         ${rid} ms  (welcome picture 3000 ms included)"
echo "pexaldo idle RSS:         ${rss} kB"

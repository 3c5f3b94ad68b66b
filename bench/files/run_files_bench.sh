#!/usr/bin/env bash
# File transfer benchmark: one big file through the gateway with `pexaldo-files put`, against
# a plain TCP copy of the same file over loopback measured in the same run, with the CPU
# seconds of host, gateway and client; then many small files in one transfer.
#
#   bash bench/files/run_files_bench.sh [--mb 200] [--small 10000] [--build-dir DIR]
#
# Without --build-dir it builds the programs optimised in build/files-rel. Prints a markdown
# table. Not part of ctest.
set -euo pipefail
cd "$(dirname "$0")/../.."
MB=200 SMALL=10000 BUILD=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --mb) MB="$2"; shift 2 ;;
    --small) SMALL="$2"; shift 2 ;;
    --build-dir) BUILD="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
if [[ -z "$BUILD" ]]; then
  BUILD=build/files-rel
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPEXALDO_TESTS=OFF -DPEXALDO_BENCH=OFF >/dev/null
  cmake --build "$BUILD" -j2 --target pexaldo-gateway pexaldo-host pexaldo-files >/dev/null
fi
GW=$(find "$BUILD" -name pexaldo-gateway -type f -perm -u+x | head -1)
HOST=$(find "$BUILD" -name pexaldo-host -type f -perm -u+x | head -1)
FILES=$(find "$BUILD" -name pexaldo-files -type f -perm -u+x | head -1)

WORK=$(mktemp -d /tmp/pexaldo-files-bench-XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# CPU seconds (user + system) a running process has used so far.
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat"; }

Xvfb -displayfd 3 -screen 0 160x120x24 3>"$WORK/display" 2>/dev/null &
PIDS+=($!)
for _ in $(seq 100); do [[ -s "$WORK/display" ]] && break; sleep 0.05; done
DISPLAY_NAME=":$(cat "$WORK/display")"

"$GW" --address 127.0.0.1 --port 0 --db "$WORK/gw.db" >"$WORK/gw.out" 2>&1 &
GWPID=$!
PIDS+=($GWPID)
for _ in $(seq 200); do grep -q "listening on" "$WORK/gw.out" && break; sleep 0.05; done
ADDR=$(sed -n 's/.*listening on \([^ ]*\).*/\1/p' "$WORK/gw.out" | head -1)

CLIENT_ID=AA11BB22CC33DD44
VIEWER=$("$(dirname "$HOST")/../view/pexaldo-view" --login-name --machine-id "$CLIENT_ID" 2>/dev/null || true)
[[ -n "$VIEWER" ]] || VIEWER=$(find "$BUILD" -name pexaldo-view -type f -perm -u+x | head -1 | xargs -I{} {} --login-name --machine-id "$CLIENT_ID")
mkdir -p "$WORK/inbox" "$WORK/remote"
"$HOST" --gateway "$ADDR" --machine-id 99AA88BB77CC66DD --display "$DISPLAY_NAME" --allow "$VIEWER" \
  --inbox "$WORK/inbox" --upload-anywhere >"$WORK/host.out" 2>"$WORK/host.err" &
HOSTPID=$!
PIDS+=($HOSTPID)
for _ in $(seq 400); do grep -q "^RID:" "$WORK/host.out" && break; sleep 0.05; done
RID=$(sed -n 's/^RID: //p' "$WORK/host.out")

head -c $((MB << 20)) /dev/urandom >"$WORK/big.bin"

# Baseline: the same bytes over a plain loopback TCP connection.
TCP_S=$(python3 - "$WORK/big.bin" <<'PY'
import socket, sys, threading, time
data_path = sys.argv[1]
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(1)
def sink():
    c, _ = srv.accept()
    with open("/dev/null", "wb") as out:
        while True:
            b = c.recv(1 << 20)
            if not b: break
            out.write(b)
t = threading.Thread(target=sink); t.start()
start = time.monotonic()
s = socket.create_connection(srv.getsockname())
with open(data_path, "rb") as f:
    while True:
        b = f.read(1 << 20)
        if not b: break
        s.sendall(b)
s.close(); t.join()
print(f"{time.monotonic() - start:.3f}")
PY
)

files_put() {  # args...; prints wall seconds and the client's CPU seconds
  local start end
  start=$(date +%s.%N)
  /usr/bin/env bash -c 'exec "$@"' _ "$FILES" --gateway "$ADDR" --machine-id "$CLIENT_ID" --rid "$RID" --timeout 120 "$@" \
    >/dev/null 2>"$WORK/files.err" &
  local pid=$!
  local cpu=0
  while kill -0 "$pid" 2>/dev/null; do cpu=$(cpu_of "$pid" 2>/dev/null || echo "$cpu"); sleep 0.1; done
  wait "$pid" || { echo "pexaldo-files failed:" >&2; cat "$WORK/files.err" >&2; exit 1; }
  end=$(date +%s.%N)
  echo "$(echo "$end - $start" | bc -l) $cpu"
}

H0=$(cpu_of $HOSTPID); G0=$(cpu_of $GWPID)
read -r BIG_S BIG_CPU < <(files_put put "$WORK/big.bin" "$WORK/remote")
H1=$(cpu_of $HOSTPID); G1=$(cpu_of $GWPID)
cmp -s "$WORK/big.bin" "$WORK/remote/big.bin" || { echo "the big file arrived damaged" >&2; exit 1; }

mkdir -p "$WORK/small"
for i in $(seq "$SMALL"); do head -c 1024 /dev/urandom >"$WORK/small/f$i"; done
read -r SMALL_S SMALL_CPU < <(files_put put "$WORK/small" "$WORK/remote")

echo "| Measure | Value |"
echo "|---|---|"
printf '| %s MB through the gateway | %.2f s, %.1f MB/s |\n' "$MB" "$BIG_S" "$(echo "$MB / $BIG_S" | bc -l)"
printf '| %s MB over plain loopback TCP (same run) | %.3f s, %.1f MB/s |\n' "$MB" "$TCP_S" "$(echo "$MB / $TCP_S" | bc -l)"
printf '| ratio gateway / TCP | %.4f |\n' "$(echo "$TCP_S / $BIG_S" | bc -l)"
printf '| CPU s: host / gateway / client | %.2f / %.2f / %.2f |\n' "$(echo "$H1 - $H0" | bc -l)" "$(echo "$G1 - $G0" | bc -l)" "$BIG_CPU"
printf '| %s files of 1 KB in one transfer | %.2f s, %.0f files/s |\n' "$SMALL" "$SMALL_S" "$(echo "$SMALL / $SMALL_S" | bc -l)"

#!/usr/bin/env bash
# Session benchmark: a whole remote-desktop session on one machine, measured from outside.
#
#   bash bench/session/run_session_bench.sh [--seconds S] [--modes block,mirror]
#                                           [--workloads typing,scrolling,moving]
#                                           [--viewers headless,window]
#
# Builds pexaldo-gateway, pexaldo-host and pexaldo-view optimised (RelWithDebInfo) in
# build/e2e-rel (or $PEXALDO_BENCH_BUILD) and the workload helper session_marker, then on a
# private 1280x1024 Xvfb runs the gateway, a host and a viewer as processes through three
# scripted workloads of ~10 s each — typing into an xterm (xdotool), a scrolling xterm, an
# xterm moved around the screen — once in block-copy mode and once with `pexaldo-host --mirror`.
#
# Per workload and mode it prints (markdown table on stdout):
#   fps            viewer updates per second (the viewer's --stats lines)
#   delay ms       median and p95 from a change on the host screen to the viewer's picture
#                  (a marker square recoloured every 200 ms, logged with CLOCK_MONOTONIC once
#                  the X server has it; the viewer's --stats --probe logs when the colour arrives)
#   wire KiB/s     TCP bytes sent + received on the gateway's connections (`ss -ti`; both
#                  directions: the host's uploads and the viewer's downloads, HTTP and
#                  encryption included)
#   payload KiB/s  screen + cursor update bytes received by the viewer (--stats)
#
# With --viewers headless,window (the default) each mode runs twice: the headless viewer drawing in
# memory, and the remote desktop window on its own Xvfb, read back from that screen; a second
# table gives what the window adds (median delay difference, CPU ratio) in the same run.
#
# Needs Xvfb, xterm, xdotool, xwininfo (scripts/setup) and Python 3. Not run by ctest: the figures are a
# baseline to compare later work and other tools against, not pass/fail checks.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${PEXALDO_BENCH_BUILD:-build/e2e-rel}
for tool in Xvfb xterm xdotool ss python3 g++ pkg-config; do
  command -v "$tool" >/dev/null || { echo "run_session_bench: $tool is missing (bash scripts/setup)" >&2; exit 1; }
done

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEXALDO_TESTS=OFF -DPEXALDO_BENCH=OFF >&2
fi
cmake --build "$build" --target pexaldo-gateway pexaldo-host pexaldo-view -j2 >&2

marker="$build/bench/session/session_marker"
mkdir -p "$(dirname "$marker")"
if [ ! -x "$marker" ] || [ bench/session/session_marker.cpp -nt "$marker" ]; then
  # shellcheck disable=SC2046
  g++ -O2 -std=c++20 -Wall -Wextra -o "$marker" bench/session/session_marker.cpp $(pkg-config --cflags --libs xcb)
fi

exec python3 bench/session/session_bench.py --build "$build" --marker "$marker" "$@"

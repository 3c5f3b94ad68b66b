#!/usr/bin/env bash
# Session benchmark: a whole remote-desktop session on one machine, measured from outside,
# side by side with TigerVNC on the same screens.
#
#   bash bench/session/run_session_bench.sh [--seconds S] [--modes block,mirror]
#       [--workloads idle,typing,scrolling,moving,slideshow,video]
#       [--viewers headless,window] [--systems pexaldo,vnc]   (modes: block, mirror, block-plain:
#       block copy with a viewer that does not ask for tiles) [--baseline BUILD]
#
# Builds pexaldo-gateway, pexaldo-host and pexaldo-view optimised (RelWithDebInfo) in
# build/e2e-rel (or $PEXALDO_BENCH_BUILD) and the workload helper session_marker, then on a
# private 1280x1024 Xvfb runs the gateway, a host and a viewer as processes through scripted
# workloads of ~10 s each (an idle desktop, typing into an xterm, a scrolling xterm, an xterm
# moved around, a full-screen photo slideshow, a video-like region), in block-copy mode and
# with `pexaldo-host --mirror`; then X0tigervnc on the same Xvfb with vncviewer on a second
# one through the same workloads.
#
# Per workload and system it prints (markdown table on stdout): updates/s, median and p95
# delay from a change on the host screen to the viewer's picture (a marker square recoloured
# every 200 ms), wire KiB/s of the viewer's connections, payload KiB/s, CPU seconds of host +
# gateway + viewer (VNC: server + viewer) and changes lost; then Pexaldo over VNC per workload.
# session_bench.py describes each figure.
# With --baseline, the gateway, host and viewer of another build folder (say, copied there
# before a change) run the same sessions first, labelled "before", in the same run.
# With PEXALDO_BENCH_LOGS=<folder>, the host's and the viewer's stderr are kept there.
# With PEXALDO_BENCH_PERF=<folder>, perf record -g profiles each process over each measured time.
#
# Needs Xvfb, xterm, xdotool, xwininfo, ss, tigervnc (scripts/setup) and Python 3. Not run by
# ctest: the figures are a baseline to compare later work and other tools against, not
# pass/fail checks.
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
  g++ -O2 -std=c++20 -Wall -Wextra -o "$marker" bench/session/session_marker.cpp $(pkg-config --cflags --libs xcb xcb-damage)
fi

exec python3 bench/session/session_bench.py --build "$build" --marker "$marker" "$@"

#!/usr/bin/env python3
"""Session benchmark driver (Python 3 standard library only); run_session_bench.sh calls it.

On a private 1280x1024 Xvfb it runs pexaldo-gateway, pexaldo-host and pexaldo-view as
processes and, per capture mode (block copy, mirror), viewer and scripted workload, measures
over --seconds; then, on the same screens, TigerVNC (X0tigervnc serving the host's Xvfb,
vncviewer on the viewer's) through the same workloads, measured the same way. Workloads:

  idle         nothing moves but the marker
  typing       typing into an xterm (xdotool)
  scrolling    an xterm scrolling text
  moving       an xterm moved around the screen
  slideshow    a new full-screen photo-like picture every second
  video        a 640x360 region whose photo-like content moves 25 times a second

The viewers:

  headless     pexaldo-view --draw-only: pictures drawn in memory, no files written
  window       pexaldo-view --window on a second, 1600x1200 Xvfb: the remote desktop window
               at 1:1, measured as one would measure any remote-desktop viewer, from its X
               screen (session_marker --watch reads the marker's pixel inside the window)
  vnc          vncviewer (default settings) on that second Xvfb, measured like window

The figures:

  updates/s    viewer updates per second: the headless viewer's --stats lines; for windows,
               the bursts of drawing on the viewer's screen (damage reports)
  delay        median and p95 time from a change on the host screen to the viewer's
               picture: session_marker recolours a small square every 200 ms and logs
               CLOCK_MONOTONIC after the change reached the X server; the headless viewer's
               --stats with --probe logs the square's pixel with each update (steady_clock,
               which is CLOCK_MONOTONIC too), session_marker --watch the window's pixel. A
               change counts as arrived at the first update that shows its colour or a later
               one; changes that never arrive are counted as lost.
  wire B/s     TCP bytes sent + received on the viewer's connections (ss -tip: to the gateway
               for Pexaldo, HTTP and encryption included; to the server for VNC)
  payload B/s  screen + cursor update bytes the Pexaldo viewer received (--stats)
  CPU s        user + system time over the measured time (/proc) of host + gateway + viewer
               (VNC: server + viewer); no viewer saves pictures

It prints markdown tables on stdout (the figures, then Pexaldo against VNC); progress goes
to stderr.
"""
import argparse
import os
import re
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HOST_ID = "B0B1B2B3B4B5B6B7"
VIEWER_ID = "C0C1C2C3C4C5C6C7"
WIDTH, HEIGHT = 1280, 1024
VIEWER_WIDTH, VIEWER_HEIGHT = 1600, 1200  # the window's screen: the host's fits at 1:1
MARKER_AT, MARKER_SIZE = (WIDTH - 40, HEIGHT - 40), 32
PROBE = (MARKER_AT[0] + MARKER_SIZE // 2, MARKER_AT[1] + MARKER_SIZE // 2)
CYCLE = [0xC00000, 0x00C000, 0x0000C0, 0xC0C000, 0xC000C0, 0x00C0C0, 0xC0C0C0, 0x404040,
         0x800000, 0x008000, 0x000080, 0x808000, 0x800080, 0x008080, 0x808080, 0x000000]

WORKLOADS = ("idle", "typing", "scrolling", "moving", "slideshow", "video")

TEXT = ("The quick brown fox jumps over the lazy dog. Pack my box with five dozen liquor jugs.\n"
        "Sphinx of black quartz, judge my vow! 0123456789 ()[]{} <>=+-*/ ~#%&|\n")


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def now_us():
    return time.monotonic_ns() // 1000


class Bench:
    def __init__(self, args):
        self.args = args
        self.tmp = tempfile.mkdtemp(prefix="pexaldo-session-bench-")
        self.procs = []  # (name, Popen), ended in reverse order
        self.display = None
        self.viewer_display = None
        self.port = None
        self.gateway = None
        self.viewer_name = None
        self.build = args.build  # the Pexaldo programs under test now (--baseline takes turns)

    # ---- processes ------------------------------------------------------------------------

    def spawn(self, name, argv, **kw):
        env = dict(os.environ)
        if self.display:
            env["DISPLAY"] = self.display
        kw.setdefault("stdin", subprocess.DEVNULL)
        p = subprocess.Popen(argv, env=env, **kw)
        self.procs.append((name, p))
        return p

    def log_file(self, name):
        """Where a process's stderr goes: $PEXALDO_BENCH_LOGS/<name>.log (appended), else nowhere."""
        where = os.environ.get("PEXALDO_BENCH_LOGS")
        if not where:
            return subprocess.DEVNULL
        os.makedirs(where, exist_ok=True)
        return open(os.path.join(where, name + ".log"), "a")

    def profile(self, label, pids):
        """With PEXALDO_BENCH_PERF=<folder>: perf record -g of each process over the measured time,
        into <folder>/<label>-<process>.data. perf's own cost then inflates the CPU figures."""
        where = os.environ.get("PEXALDO_BENCH_PERF")
        if not where:
            return []
        os.makedirs(where, exist_ok=True)
        return [subprocess.Popen(["perf", "record", "-q", "-g", "-p", str(pid), "-o",
                                  os.path.join(where, f"{label}-{name}.data")],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                for name, pid in pids.items()]

    def end(self, p, grace=10):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(grace)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs = [(n, q) for n, q in self.procs if q is not p]

    def close(self):
        for _, p in reversed(self.procs):
            self.end(p, grace=5)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def read_line(self, p, prefix, timeout, what):
        """The first stdout line of p starting with prefix (raw reads: nothing stays buffered)."""
        deadline = time.monotonic() + timeout
        fd = p.stdout.fileno()
        buf = b""
        while time.monotonic() < deadline:
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                if line.decode(errors="replace").startswith(prefix):
                    return line.decode(errors="replace").strip()
            if not select.select([fd], [], [], 0.2)[0]:
                if p.poll() is not None:
                    break
                continue
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            buf += chunk
        raise RuntimeError(f"{what}: no '{prefix}' line within {timeout} s (output so far: {buf!r})")

    def start_xvfb(self, width=WIDTH, height=HEIGHT):
        """A private Xvfb; returns its display name."""
        r, w = os.pipe()
        p = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", f"{width}x{height}x24",
                              "-nolisten", "tcp", "-noreset"], pass_fds=(w,),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(("Xvfb", p))
        os.close(w)
        number = b""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not number.endswith(b"\n"):
            if select.select([r], [], [], 0.2)[0]:
                chunk = os.read(r, 16)
                if not chunk:
                    break
                number += chunk
        os.close(r)
        if not number.strip():
            raise RuntimeError("Xvfb did not start")
        return ":" + number.decode().strip()

    def start_displays(self):
        self.display = self.start_xvfb()
        self.marker(["--background", "0x305070"])
        if "window" in self.args.viewers or "vnc" in self.args.systems:
            self.viewer_display = self.start_xvfb(VIEWER_WIDTH, VIEWER_HEIGHT)

    def marker(self, extra, display=None, **kw):
        return subprocess.run([self.args.marker, "--display", display or self.display] + extra, check=True, **kw)

    def window_origin(self, window):
        """Where the window's client area is on the viewer's screen, once it has the host's size."""
        env = {**os.environ, "DISPLAY": self.viewer_display}
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            info = subprocess.run(["xwininfo", "-id", window], env=env, capture_output=True, text=True).stdout
            nums = {k: int(v) for k, v in re.findall(r"(Absolute upper-left X|Absolute upper-left Y|Width|Height):\s+(-?\d+)", info)}
            if nums.get("Width") == WIDTH and nums.get("Height") == HEIGHT:
                return nums["Absolute upper-left X"], nums["Absolute upper-left Y"]
            time.sleep(0.1)
        raise RuntimeError("the viewer window did not take the host's size")

    def start_gateway(self):
        if self.gateway:
            self.end(self.gateway)
        exe = os.path.join(self.build, "src/gateserver/pexaldo-gateway")
        self.gateway = self.spawn("gateway", [exe, "--address", "127.0.0.1", "--port", "0",
                                              "--db", os.path.join(self.tmp, "gateway.db")],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.read_line(self.gateway, "listening on ", 30, "pexaldo-gateway")
        self.port = int(line.rsplit(":", 1)[1])

    def gateway_io(self):
        """Bytes the gateway's open TCP connections have sent and received so far (ss -ti)."""
        out = subprocess.run(["ss", "-tinH", "state", "established", f"( sport = :{self.port} )"],
                             capture_output=True, text=True, check=True).stdout
        total = 0
        for key in ("bytes_sent", "bytes_received"):
            total += sum(int(n) for n in re.findall(key + r":(\d+)", out))
        return total

    def exe(self, name):
        return os.path.join(self.build, f"src/apps/{name.split('-')[1]}/{name}")

    def common(self, machine_id):
        return ["--gateway", f"127.0.0.1:{self.port}", "--machine-id", machine_id, "--timeout", "60"]

    # ---- workloads ------------------------------------------------------------------------

    def xterm(self, geometry, command, title):
        p = self.spawn("xterm " + title, ["xterm", "-T", title, "-geometry", geometry, "-e"] + command,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        out = ""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not out:
            out = subprocess.run(["xdotool", "search", "--name", "^" + title + "$"], env={**os.environ, "DISPLAY": self.display},
                                 capture_output=True, text=True).stdout.split()
            out = out[0] if out else ""
            if not out:
                time.sleep(0.1)
        if not out:
            raise RuntimeError(f"xterm {title} did not appear")
        return p, int(out)

    def xdotool(self, *argv, background=False):
        env = {**os.environ, "DISPLAY": self.display}
        if background:
            p = subprocess.Popen(["xdotool"] + list(argv), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.procs.append(("xdotool", p))
            return p
        subprocess.run(["xdotool"] + list(argv), env=env, check=True, stdout=subprocess.DEVNULL)
        return None

    def run_workload(self, workload):
        """Starts the workload; returns (processes to end afterwards, window to move or 0)."""
        if workload == "typing":
            term, wid = self.xterm("120x45+20+20", ["cat"], "pexaldo-typing")
            self.xdotool("mousemove", "300", "300")
            # The xterm may be found before it is viewable: focusing fails until then.
            env = {**os.environ, "DISPLAY": self.display}
            deadline = time.monotonic() + 10
            while subprocess.run(["xdotool", "windowfocus", str(wid)], env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL).returncode != 0:
                if time.monotonic() >= deadline:
                    raise RuntimeError("cannot focus the typing xterm")
                time.sleep(0.1)
            chars = int(self.args.seconds * 1000 / 40) + 50
            text = (TEXT * (chars // len(TEXT) + 1))[:chars]
            typer = self.xdotool("type", "--delay", "40", text, background=True)
            return [typer, term], 0
        if workload == "scrolling":
            script = ("import itertools,sys,time\n"
                      "words='lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor'.split()\n"
                      "for i in itertools.count():\n"
                      "    print(f'{i:6d} ' + ' '.join(words[(i + k) % len(words)] for k in range(18)), flush=True)\n"
                      "    time.sleep(0.025)\n")
            term, _ = self.xterm("150x58+10+10", [sys.executable, "-c", script], "pexaldo-scrolling")
            return [term], 0
        if workload == "idle":
            return [], 0
        if workload == "slideshow":
            show = self.spawn("slideshow", [self.args.marker, "--display", self.display, "--slideshow",
                                            "--interval-ms", "1000"])
            return [show], 0
        if workload == "video":
            video = self.spawn("video", [self.args.marker, "--display", self.display, "--video", "320,240,640,360",
                                         "--interval-ms", "40"])
            return [video], 0
        if workload == "moving":
            term, wid = self.xterm("80x24+100+100", ["sh", "-c", "ls -l /usr/bin | head -40; exec sleep 100000"],
                                   "pexaldo-moving")
            return [term], wid
        raise ValueError(workload)

    # ---- the systems under test ---------------------------------------------------------

    def start_pexaldo(self, mode, kind):
        """Gateway (already running), host and viewer; returns the session's facts."""
        host_args = [self.exe("pexaldo-host")] + self.common(HOST_ID) + ["--display", self.display,
                                                                         "--allow", self.viewer_name]
        if mode.startswith("mirror"):
            host_args.append("--mirror")
        host = self.spawn("host", host_args, stdout=subprocess.PIPE, stderr=self.log_file(f"host-{mode}-{kind}"))
        rid = int(self.read_line(host, "RID: ", 60, "pexaldo-host").split()[1])
        stats = os.path.join(self.tmp, f"stats-{mode}-{kind}.txt")
        view_args = [self.exe("pexaldo-view")] + self.common(VIEWER_ID) + ["--rid", str(rid), "--stats", stats]
        if kind == "window":
            view_args += ["--window", "--display", self.viewer_display]
        else:
            view_args += ["--draw-only", "--probe", f"{PROBE[0]},{PROBE[1]}"]
        if mode.endswith("-plain"):
            view_args.append("--no-tiles")
        view = self.spawn("viewer", view_args, stdout=subprocess.PIPE, stderr=self.log_file(f"viewer-{mode}-{kind}"))
        watch_at = None
        if kind == "window":
            window = self.read_line(view, "window ", 60, "pexaldo-view").split()[1]
        self.read_line(view, "picture 1", 60, "pexaldo-view")
        if kind == "window":
            x, y = self.window_origin(window)
            watch_at = (x + PROBE[0], y + PROBE[1])
        # The viewer's stdout is not read further: drain it so it never blocks on a full pipe.
        drain = subprocess.Popen(["cat"], stdin=view.stdout, stdout=subprocess.DEVNULL)
        self.procs.append(("drain", drain))
        return {"cpu": {"host": host.pid, "gateway": self.gateway.pid, "viewer": view.pid},
                "wire": lambda: self.client_io(self.port, view.pid), "watch_at": watch_at,
                "stats": None if kind == "window" else stats, "procs": [view, drain, host]}

    def start_vnc(self):
        """x0vncserver on the host's screen, vncviewer on the viewer's; returns the session's facts."""
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        # X0tigervnc is the server itself; x0vncserver is a script that starts it in the background.
        server = self.spawn("x0vncserver", ["X0tigervnc", "-display", self.display, "-rfbport", str(port),
                                            "-SecurityTypes", "None", "-localhost=1"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), 1).close()
                break
            except OSError:
                if time.monotonic() > deadline or server.poll() is not None:
                    raise RuntimeError("x0vncserver did not start")
                time.sleep(0.1)
        env = {**os.environ, "DISPLAY": self.viewer_display}
        viewer = subprocess.Popen(["vncviewer", "-SecurityTypes", "None", f"127.0.0.1::{port}"], env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(("vncviewer", viewer))
        window = ""
        deadline = time.monotonic() + 30
        while not window:
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "TigerVNC"], env=env,
                                 capture_output=True, text=True).stdout.split()
            window = out[0] if out else ""
            if not window:
                if time.monotonic() > deadline or viewer.poll() is not None:
                    raise RuntimeError("vncviewer did not show its window")
                time.sleep(0.1)
        x, y = self.window_origin(window)
        return {"cpu": {"server": server.pid, "viewer": viewer.pid},
                "wire": lambda: self.server_io(port), "watch_at": (x + PROBE[0], y + PROBE[1]),
                "stats": None, "procs": [viewer, server]}

    def client_io(self, port, pid):
        """Bytes sent + received so far on the TCP connections process pid holds to port (ss -tip)."""
        out = subprocess.run(["ss", "-tinpH", "state", "established", f"( dport = :{port} )"],
                             capture_output=True, text=True, check=True).stdout
        total = 0
        # One socket per line pair: the address line with its owner, then the indented details.
        for block in re.split(r"\n(?=\S)", out):
            if f"pid={pid}," in block:
                total += sum(int(n) for n in re.findall(r"bytes_(?:sent|received):(\d+)", block))
        return total

    def server_io(self, port):
        out = subprocess.run(["ss", "-tinH", "state", "established", f"( sport = :{port} )"],
                             capture_output=True, text=True, check=True).stdout
        return sum(int(n) for n in re.findall(r"bytes_(?:sent|received):(\d+)", out))

    # ---- one system, every workload -------------------------------------------------------

    def run_system(self, system, mode, kind):
        label = f"{system} {mode} {kind}" if system in ("pexaldo", "before") else "vnc"
        session = self.start_pexaldo(mode, kind) if system != "vnc" else self.start_vnc()
        time.sleep(1.0)
        windows = []
        for workload in self.args.workloads:
            log(f"{label}: {workload}")
            extra, move = self.run_workload(workload)
            time.sleep(1.0)  # the workload's first burst (window mapping) is not measured
            marker_out = os.path.join(self.tmp, f"marker-{system}-{mode}-{kind}-{workload}.txt")
            watch_out, watcher = None, None
            if session["watch_at"]:
                wx, wy = session["watch_at"]
                watch_out = os.path.join(self.tmp, f"watch-{system}-{mode}-{workload}.txt")
                watch_file = open(watch_out, "w")
                watcher = subprocess.Popen([self.args.marker, "--display", self.viewer_display, "--watch",
                                            f"{wx},{wy}", "--seconds", str(self.args.seconds + 3)],
                                           stdout=watch_file)
                self.procs.append(("watcher", watcher))
            io0 = session["wire"]()
            profilers = self.profile(f"{system}-{mode}-{kind}-{workload}", session["cpu"])
            cpu0 = {k: cpu_seconds(pid) for k, pid in session["cpu"].items()}
            with open(marker_out, "w") as f:
                self.marker(["--at", f"{MARKER_AT[0]},{MARKER_AT[1]}", "--size", str(MARKER_SIZE),
                             "--interval-ms", "200", "--seconds", str(self.args.seconds)]
                            + (["--move", str(move)] if move else []), stdout=f)
            io1 = session["wire"]()
            cpu = {k: cpu_seconds(pid) - cpu0[k] for k, pid in session["cpu"].items()}
            for p in profilers:
                p.send_signal(signal.SIGINT)
                p.wait()
            time.sleep(2.0)  # late pictures of the last changes
            for p in extra:
                self.end(p)
            if watcher:
                watcher.wait()
                watch_file.close()
                self.procs = [(n, q) for n, q in self.procs if q is not watcher]
            time.sleep(1.0)
            windows.append((workload, marker_out, watch_out, io1 - io0, cpu))
        for p in session["procs"]:
            self.end(p)
        updates = read_stats(session["stats"]) if session["stats"] else None
        rows = []
        for workload, marker_out, watch_out, wire, cpu in windows:
            marker = read_marker(marker_out)
            if watch_out:
                seen, drawn = read_watch(watch_out)
            else:
                seen, drawn = [(t, probe) for t, _, probe in updates], [t for t, _, _ in updates]
            payload = [(t, n) for t, n, _ in updates] if updates else None
            rows.append((workload, label) + measure(marker, seen, drawn, payload, wire) + (cpu,))
        return rows


def cpu_seconds(pid):
    """User + system time a process has used so far (/proc/PID/stat)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def read_watch(path):
    """(time µs, colour) each time the watched pixel changed; times of the drawing bursts."""
    seen, drawn = [], []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) != 2:
                continue
            if parts[0] == "updates":
                drawn.append(int(parts[1]))
            else:
                seen.append((int(parts[0]), int(parts[1], 16)))
    return seen, drawn


def read_stats(path):
    updates = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 3:
                continue
            probe = int(parts[3], 16) if len(parts) > 3 and parts[3] != "-" else None
            updates.append((int(parts[0]), int(parts[1]) + int(parts[2]), probe))
    return updates


def read_marker(path):
    begin = end = None
    changes = []
    with open(path) as f:
        for line in f:
            a, b = line.split()
            if a == "begin":
                begin = int(b)
            elif a == "end":
                end = int(b)
            else:
                changes.append((int(a), int(b, 16)))
    return begin, end, changes


def nearest(colour):
    """The cycle colour closest to a probed pixel, or None when none is close."""
    def dist(a, b):
        return max(abs(((a >> s) & 0xFF) - ((b >> s) & 0xFF)) for s in (0, 8, 16))
    best = min(CYCLE, key=lambda c: dist(c, colour))
    return best if dist(best, colour) < 32 else None


def measure(marker, seen, drawn, payload, wire):
    """seen: (time µs, colour or None) of the marker's pixel as the viewer showed it; drawn: times
    of the viewer's updates; payload: (time µs, update bytes) when the viewer reports them."""
    begin, end, changes = marker
    seconds = (end - begin) / 1e6
    fps = sum(1 for t in drawn if begin <= t <= end) / seconds
    payload = sum(n for t, n in payload if begin <= t <= end) / seconds if payload is not None else float("nan")
    # The viewer's state after each update: the newest change whose colour it shows.
    state, shown = -1, []
    for t, probe in seen:
        if probe is None:
            continue
        c = nearest(probe)
        for i in range(len(changes) - 1, -1, -1):
            if changes[i][0] <= t and changes[i][1] == c:
                state = max(state, i)
                break
        shown.append((t, state))
    # Both conditions only become true later on, so one forward scan serves every change.
    delays, lost, k = [], 0, 0
    for i, (t0, _) in enumerate(changes):
        while k < len(shown) and (shown[k][0] < t0 or shown[k][1] < i):
            k += 1
        if k < len(shown):
            delays.append((shown[k][0] - t0) / 1000.0)
        else:
            lost += 1
    if delays:
        delays.sort()
        median = statistics.median(delays)
        p95 = delays[min(len(delays) - 1, int(round(0.95 * (len(delays) - 1))))]
    else:
        median = p95 = float("nan")
    return seconds, fps, median, p95, wire / seconds, payload, len(changes), lost


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="build folder with the gateway, host and viewer programs")
    ap.add_argument("--marker", required=True, help="the built session_marker program")
    ap.add_argument("--seconds", type=float, default=10.0, help="measured time per workload and mode")
    ap.add_argument("--systems", default="pexaldo,vnc")
    ap.add_argument("--modes", default="block,mirror",
                    help="block, mirror; with -plain (block-plain) the viewer does not ask for tiles")
    ap.add_argument("--workloads", default=",".join(WORKLOADS))
    ap.add_argument("--viewers", default="headless,window")
    ap.add_argument("--baseline", help="a second build folder whose programs run the same sessions first, "
                    "labelled 'before': a change measured against the programs without it, in one run")
    args = ap.parse_args()
    args.systems = args.systems.split(",")
    args.modes = args.modes.split(",")
    args.workloads = args.workloads.split(",")
    args.viewers = args.viewers.split(",")
    if "vnc" in args.systems:
        for tool in ("X0tigervnc", "vncviewer"):
            if not shutil.which(tool):
                sys.exit(f"session_bench: {tool} is missing (bash scripts/setup)")

    bench = Bench(args)
    try:
        bench.start_displays()
        rows = []
        if "pexaldo" in args.systems:
            builds = ([("before", args.baseline)] if args.baseline else []) + [("pexaldo", args.build)]
            for system, build in builds:
                bench.build = build
                bench.start_gateway()
                bench.viewer_name = subprocess.run([bench.exe("pexaldo-view"), "--login-name", "--machine-id",
                                                    VIEWER_ID], check=True, capture_output=True, text=True).stdout.strip()
                for mode in args.modes:
                    for kind in args.viewers:
                        rows += bench.run_system(system, mode, kind)
        if "vnc" in args.systems:
            rows += bench.run_system("vnc", "-", "window")
    finally:
        bench.close()

    print(f"Session benchmark: {WIDTH}x{HEIGHT} Xvfb, {args.seconds:g} s per workload; wire = TCP bytes in+out "
          "of the viewer's connections (Pexaldo: viewer to gateway; VNC: viewer to server); CPU = host + gateway "
          "+ viewer (VNC: server + viewer) over the measured time; payload = update bytes at the Pexaldo viewer")
    print()
    print("| workload | system | updates/s | delay median ms | delay p95 ms | wire KiB/s | payload KiB/s | "
          "CPU s | CPU s per process | changes (lost) |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---|---:|")
    order = {w: i for i, w in enumerate(args.workloads)}
    rows.sort(key=lambda r: order[r[0]])
    for workload, label, seconds, fps, median, p95, wire, payload, changes, lost, cpu in rows:
        parts = " ".join(f"{k} {v:.2f}" for k, v in cpu.items())
        print(f"| {workload} | {label} | {fps:.1f} | {median:.1f} | {p95:.1f} | {wire / 1024:.0f} | "
              f"{payload / 1024:.0f} | {sum(cpu.values()):.2f} | {parts} | {changes} ({lost}) |")
    # Against VNC in the same run: Pexaldo's figures over VNC's (wire, CPU) and the delay difference.
    vnc = {r[0]: r for r in rows if r[1] == "vnc"}
    others = [r for r in rows if r[1] != "vnc" and r[0] in vnc]
    if others:
        print()
        print("| workload | system | wire / VNC | CPU / VNC | median delay − VNC ms |")
        print("|---|---|---:|---:|---:|")
        for r in others:
            v = vnc[r[0]]
            wire = r[6] / v[6] if v[6] > 0 else float("inf")
            cpu = sum(r[10].values()) / sum(v[10].values()) if sum(v[10].values()) > 0 else float("inf")
            print(f"| {r[0]} | {r[1]} | {wire:.2f} | {cpu:.2f} | {r[4] - v[4]:+.1f} |")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The workbench's speed, measured in a real browser: the frames a second the server runs and the pictures a
second a page receives while the picture changes every frame, and the time from a control change to the new
picture on the page; then the frames a second again with thousands of connections held open on the port.

usage: workbench_bench.py BUILD_DIR DIST_DIR SOURCE_DIR [PANEL.cfg]
"""
import os
import re
import resource
import socket
import statistics
import subprocess
import sys
import threading
import time


BUILD, DIST, SOURCE = (os.path.abspath(p) for p in sys.argv[1:4])
sys.path.insert(0, os.path.join(SOURCE, "tools"))
import headless_chromium  # noqa: E402
PANEL = sys.argv[4] if len(sys.argv) > 4 else os.path.join(DIST, "panels", "demo", "panel.cfg")
SWEEP_SECONDS = 5
CHANGES = 60
FPS_TARGET = 60
LATENCY_TARGET_MS = 50
HELD = 3000  # connections held open while the frame loop is measured again

server = subprocess.Popen(
    [os.path.join(SOURCE, "scripts", "wine_run"), os.path.join(BUILD, "wineprefix"),
     os.path.join(DIST, "gauge_host.exe"), "serve", PANEL, "--gauges", DIST, "--port", "0"],
    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
url = None
said = threading.Event()


def read_output():
    global url
    for line in server.stdout:
        match = re.search(r"open (http://127\.0\.0\.1:\d+/)", line)
        if match:
            url = match.group(1)
            said.set()
    said.set()


threading.Thread(target=read_output, daemon=True).start()
if not said.wait(120) or url is None:
    sys.exit("workbench_bench: the server did not start")

driver = headless_chromium.start("workbench_bench")
try:
    driver.get(url)
    deadline = time.monotonic() + 30
    while not driver.execute_script("return workbench.pictures > 0 && workbench.panel !== null"):
        if time.monotonic() > deadline:
            sys.exit("workbench_bench: the page shows no panel")
        time.sleep(0.05)

    # The heading turns a degree every few milliseconds, faster than the panel's frames, so that every frame of
    # the panel has a new picture to send.
    SWEEP = """
        const done = arguments[arguments.length - 1];
        const seconds = arguments[0];
        const rates = [];
        const watch = workbench.socket.addEventListener("message", (e) => {
            if (typeof e.data === "string") { const m = JSON.parse(e.data); if (m.type === "rate") rates.push([m.fps, m.tick_ms, m.pictures]); }
        });
        const start = performance.now();
        const pictures = workbench.pictures;
        let heading = 0;
        function turn() {
            if (performance.now() - start >= seconds * 1000) {
                done({pictures: (workbench.pictures - pictures) / ((performance.now() - start) / 1000), rates});
                return;
            }
            heading = (heading + 1) % 360;
            workbench.socket.send(JSON.stringify({type: "set", token: "0x51", value: heading}));
            setTimeout(turn, 4);
        }
        turn();
    """
    served = driver.execute_async_script(SWEEP, SWEEP_SECONDS)

    # One change at a time: the time from sending it to the picture that shows it.
    latencies = driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        const count = arguments[0];
        const times = [];
        let i = 0;
        function next() {
            if (i === count) { done(times); return; }
            const pictures = workbench.pictures;
            const sent = performance.now();
            workbench.socket.send(JSON.stringify({type: "set", token: "0x51", value: 100 + 2 * (i % 2) + i}));
            (function wait() {
                if (workbench.pictures > pictures) {
                    times.push(workbench.lastPicture - sent);
                    i += 1;
                    setTimeout(next, 37);  // off the frame clock, so the changes fall anywhere in a frame
                } else {
                    setTimeout(wait, 1);
                }
            })();
        }
        next();
    """, CHANGES)

    # The sweep again, with connections held open that never finish a request.
    port = int(re.search(r":(\d+)/", url).group(1))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, HELD + 256)), hard))
    held = []
    try:
        for _ in range(HELD):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            held.append(s)
        served_held = driver.execute_async_script(SWEEP, SWEEP_SECONDS)
    finally:
        for s in held:
            s.close()
finally:
    driver.quit()
    server.send_signal(2)
    server.wait(60)

rates = served["rates"][1:] or served["rates"]
loop_fps = statistics.median(r[0] for r in rates) if rates else 0.0
tick_ms = statistics.median(r[1] for r in rates) if rates else 0.0
drawn = statistics.median(r[2] for r in rates) if rates else 0.0
held_rates = served_held["rates"][1:] or served_held["rates"]
held_fps = statistics.median(r[0] for r in held_rates) if held_rates else 0.0
latencies.sort()
median = statistics.median(latencies)
p95 = latencies[int(len(latencies) * 0.95) - 1]
met = lambda ok: "met" if ok else "MISSED"
print(f"workbench ({os.path.relpath(PANEL, SOURCE)}, headless Chromium, {SWEEP_SECONDS} s of a heading turning every frame)")
print(f"  server frame loop   {loop_fps:6.1f} frames/s    target {FPS_TARGET}  {met(loop_fps >= 0.98 * FPS_TARGET)}"
      f"   ({tick_ms:.2f} ms of work a frame: the frame, the picture, the messages)")
print(f"  pictures to page    {served['pictures']:6.1f} pictures/s  target {FPS_TARGET}  {met(served['pictures'] >= 0.98 * FPS_TARGET)}"
      f"   (of {drawn:.1f} new pictures a second drawn)")
print(f"  change to picture   {median:6.1f} ms median, {p95:.1f} ms p95 of {CHANGES}  target {LATENCY_TARGET_MS} ms  "
      f"{met(p95 < LATENCY_TARGET_MS)}")
print(f"  {'loop, ' + str(HELD) + ' held':<20}{held_fps:6.1f} frames/s    target {FPS_TARGET}  {met(held_fps >= 0.98 * FPS_TARGET)}"
      f"   (connections opened and held on the port, none finishing a request)")

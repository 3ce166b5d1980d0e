#!/usr/bin/python3
"""The workbench's speed, measured in a real browser: the frames a second the server runs and the pictures a
second a page receives while the picture changes every frame, and the time from a control change to the new
picture on the page; then the frames a second again with thousands of connections held open on the port. Then
eight display views at once (the Chromium page and seven plain WebSocket clients): the
pictures a second each receives while the heading turns every frame, the bytes a second to one of them, and the
time from a change to each view's picture.

usage: workbench_bench.py BUILD_DIR DIST_DIR SOURCE_DIR [PANEL.cfg]
"""
import json
import os
import random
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
import websocket_client  # noqa: E402
PANEL = sys.argv[4] if len(sys.argv) > 4 else os.path.join(DIST, "panels", "demo", "panel.cfg")
SWEEP_SECONDS = 5
SWEEP_STEP_MS = 4  # between the heading's changes in a sweep
CHANGES = 60
FPS_TARGET = 60
LATENCY_TARGET_MS = 50
HELD = 3000  # connections held open while the frame loop is measured again
DISPLAY_VIEWS = 8
VIEW_SIZE = (760, 360)  # the demo panel's own size, at one device pixel a CSS pixel: its picture at 1x
VIEW_LATENCY_TARGET_MS = 1000 / 60
VIEW_BYTES_TARGET = 2.5e6  # 20 Mbit/s, a modest Wi-Fi link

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

def epoch_ms():
    return time.time() * 1000


class view_client(threading.Thread):
    """A display view as a script sees it: every picture's arrival and its bytes on the wire, and the rate messages."""

    def __init__(self, host):
        super().__init__(daemon=True)
        self.socket = websocket_client.connect(f"ws://{host}/display/socket", origin=f"http://{host}")
        self.socket.send_text(json.dumps({"type": "view", "width": VIEW_SIZE[0], "height": VIEW_SIZE[1]}))
        self.arrivals = []
        self.rates = []

    def run(self):
        try:
            while True:
                kind, data = self.socket.receive()
                if kind == "binary":
                    self.arrivals.append((epoch_ms(), self.socket.wire_bytes))
                elif json.loads(data).get("type") == "rate":
                    self.rates.append((epoch_ms(), json.loads(data)))
        except (websocket_client.Closed, OSError):
            pass


def developer_socket(host):
    """The developer's page's socket, for the changes; what it is sent is read and dropped."""
    socket = websocket_client.connect(f"ws://{host}/socket", origin=f"http://{host}")

    def drain():
        try:
            while True:
                socket.receive()
        except (websocket_client.Closed, OSError):
            pass
    threading.Thread(target=drain, daemon=True).start()
    return socket


def display_views(driver):
    """Eight views of the panel at VIEW_SIZE: the heading turned every frame, then single changes."""
    host = url.split("/")[2]
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": VIEW_SIZE[0], "height": VIEW_SIZE[1], "deviceScaleFactor": 1, "mobile": False})
    driver.get(url + "display")
    deadline = time.monotonic() + 30
    while not driver.execute_script("return window.display !== undefined && display.pictures > 0"):
        if time.monotonic() > deadline:
            sys.exit("workbench_bench: the display view shows nothing")
        time.sleep(0.05)
    driver.execute_script("""
        window.arrivals = [];
        const socket = display.socket, shown = socket.onmessage;
        socket.onmessage = (e) => {
            if (typeof e.data !== "string") arrivals.push([performance.timeOrigin + performance.now(), e.data.byteLength]);
            shown(e);
        };
    """)
    clients = [view_client(host) for _ in range(DISPLAY_VIEWS - 1)]
    for c in clients:
        c.start()
    changes = developer_socket(host)
    time.sleep(1.0)

    # The heading turns a degree every few milliseconds, as in the page's sweep: faster than the panel's frames, so
    # that every frame has a new picture for the views (changes sent at 60 a second fall in and out of step with the
    # panel's own 60 frames a second, and some frames would have none).
    start = epoch_ms()
    for k in range(SWEEP_SECONDS * 1000 // SWEEP_STEP_MS):
        changes.send_text(json.dumps({"type": "set", "token": "0x51", "value": (k * 1.0) % 360}))
        time.sleep(max(0.0, (start + (k + 1) * SWEEP_STEP_MS - epoch_ms()) / 1000))
    end = epoch_ms()
    time.sleep(0.5)

    # One change at a time, off the frame clock: from the change to each view's next picture.
    sent = []
    for i in range(CHANGES):
        sent.append(epoch_ms())
        changes.send_text(json.dumps({"type": "set", "token": "0x51", "value": 100 + 2 * (i % 2) + i}))
        time.sleep(0.06 + random.random() * 0.03)
    time.sleep(0.5)
    page_arrivals = driver.execute_script("return arrivals")
    changes.close()
    for c in clients:
        c.socket.close()
    arrivals = [[(t, b) for t, b in page_arrivals]] + [c.arrivals for c in clients]
    per_view = [sum(1 for t, _ in a if start <= t < end) / ((end - start) / 1000) for a in arrivals]
    wire = sum(b for t, b in clients[0].arrivals if start <= t < end)
    pictures = sum(1 for t, _ in clients[0].arrivals if start <= t < end)
    costs = [r["message_ms"] for t, r in clients[0].rates if start <= t < end and r.get("message_ms")]
    latencies = []
    for a in arrivals:
        times = [t for t, _ in a]
        for s in sent:
            after = [t - s for t in times if t > s]
            if after:
                latencies.append(min(after))
    return {"per_view": per_view, "bytes": wire / ((end - start) / 1000), "picture_bytes": wire / max(pictures, 1),
            "cost_ms": statistics.median(costs) if costs else 0.0, "latencies": sorted(latencies),
            "changes": len(sent)}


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
        const step = arguments[1];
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
            setTimeout(turn, step);
        }
        turn();
    """
    served = driver.execute_async_script(SWEEP, SWEEP_SECONDS, SWEEP_STEP_MS)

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
        served_held = driver.execute_async_script(SWEEP, SWEEP_SECONDS, SWEEP_STEP_MS)
    finally:
        for s in held:
            s.close()

    views = display_views(driver)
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

lowest = min(views["per_view"])
view_latencies = views["latencies"]
view_p95 = view_latencies[int(len(view_latencies) * 0.95) - 1]
print(f"display views ({DISPLAY_VIEWS} at once: headless Chromium and {DISPLAY_VIEWS - 1} plain WebSocket clients, "
      f"each {VIEW_SIZE[0]} x {VIEW_SIZE[1]} at one device pixel a CSS pixel; the heading turning every frame)")
print(f"  pictures to each view {lowest:6.1f} pictures/s  (lowest of {DISPLAY_VIEWS})  target {FPS_TARGET}  "
      f"{met(lowest >= 0.98 * FPS_TARGET)}")
print(f"  change to picture     {statistics.median(view_latencies):6.1f} ms median, {view_p95:.1f} ms p95 of "
      f"{len(view_latencies)} ({views['changes']} changes x {DISPLAY_VIEWS} views)  target {VIEW_LATENCY_TARGET_MS:.1f} ms  "
      f"{met(view_p95 <= VIEW_LATENCY_TARGET_MS)}")
print(f"  bytes to one view     {views['bytes'] / 1e6:6.2f} MB/s  ({views['picture_bytes'] / 1e3:.1f} KB a picture as QOI, "
      f"{views['cost_ms']:.2f} ms to make one, shared by the views)  target {VIEW_BYTES_TARGET / 1e6:.1f} MB/s  "
      f"{met(views['bytes'] <= VIEW_BYTES_TARGET)}")
if views["bytes"] > VIEW_BYTES_TARGET:
    fewer = VIEW_BYTES_TARGET / views["picture_bytes"]
    print(f"    over by {(views['bytes'] - VIEW_BYTES_TARGET) / 1e6:.2f} MB/s; within the target at "
          f"{fewer:.0f} pictures a second for that view")

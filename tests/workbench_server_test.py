#!/usr/bin/env python3
"""gauge_host serve run as a user runs it, with the page's socket driven from Python as careless users and hostile
pages would drive it: names and files in any text, and the server's limits across all its pages.

usage: workbench_server_test.py BUILD_DIR DIST_DIR SOURCE_DIR [unittest options]
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from page_socket import socket_client

BUILD, DIST, SOURCE = (os.path.abspath(p) for p in sys.argv[1:4])
del sys.argv[1:4]
WINE_RUN = os.path.join(SOURCE, "scripts", "wine_run")
PREFIX = os.path.join(BUILD, "wineprefix")
HOST = os.path.join(DIST, "gauge_host.exe")
ANSWERS = os.path.join(SOURCE, "panels", "answers.txt")
with open(os.path.join(SOURCE, "instruments.txt")) as registry:
    MODULES = [line.split()[0] for line in registry if line.split("#", 1)[0].strip()]


class served:
    """gauge_host serve on a free port, its output collected; stop() sends the signal and gives the exit status."""

    def __init__(self, panel, *options):
        self.process = subprocess.Popen([WINE_RUN, PREFIX, HOST, "serve", panel, "--port", "0", *options],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = []
        self.port = None
        started = threading.Event()

        def read():
            for raw in self.process.stdout:
                line = raw.decode("utf-8", errors="replace").rstrip("\n")
                self.lines.append(line)
                found = re.search(r"open http://127\.0\.0\.1:(\d+)/", line)
                if found:
                    self.port = int(found.group(1))
                    started.set()
            started.set()

        threading.Thread(target=read, daemon=True).start()
        started.wait(120)
        if self.port is None:
            self.process.kill()
            raise AssertionError("serve did not start:\n" + "\n".join(self.lines))

    def page(self):
        client = socket_client(self.port)
        greeting = {}
        while "log" not in greeting:
            message = client.receive()
            greeting[message["type"]] = message
        return client, greeting

    def stop(self, how=signal.SIGINT):
        self.process.send_signal(how)
        status = self.process.wait(60)
        time.sleep(0.2)
        return status

    def output(self):
        return "\n".join(self.lines)


def copy_modules(folder):
    os.makedirs(folder, exist_ok=True)
    for m in MODULES:
        shutil.copy(os.path.join(DIST, m + ".gau"), folder)


class ServeText(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="workbench_server_", dir=os.path.join(BUILD, "tests"))

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def test_accented_folders_and_a_windows_1252_panel_work_end_to_end(self):
        gauges = os.path.join(self.work, "jauges_été")
        copy_modules(gauges)
        # Saved by a Windows editor: the code page's bytes, CR LF ends; its background in a folder that lacks it.
        panel = os.path.join(self.work, "été_nobg", "panel.cfg")
        os.makedirs(os.path.dirname(panel))
        with open(panel, "wb") as f:
            f.write("[Window Titles]\r\nWindow00=Tableau été\r\n[Window00]\r\nfile=fond_été.bmp\r\nsize_mm=200,120\r\n"
                    "gauge00=tankvalve!tankvalve, 10, 10\r\n".encode("cp1252"))
        flight = os.path.join(self.work, "vol_été.csv")
        with open(flight, "w") as f:
            f.write("time,0x51\n0,0\n10,90\n")
        server = served(panel, "--gauges", gauges, "--answers", ANSWERS, "--recording", flight)
        try:
            page, greeting = server.page()
            self.assertEqual(greeting["panel"]["title"], "Tableau été")
            self.assertEqual(greeting["panel"]["gauges"][0]["file"], gauges + "/tankvalve.gau")
            self.assertEqual(greeting["panel"]["gauges"][0]["state"], "running")
            warnings = [e["text"] for e in greeting["log"]["entries"] if e["kind"] == "warning"]
            self.assertTrue(any("fond_été.bmp" in w and "été_nobg" in w for w in warnings), warnings)
            self.assertEqual(greeting["sources"]["sources"][0]["status"]["file"], "vol_été.csv")
            # The page drives the panel as ever: the lever's click is answered.
            page.send({"type": "click", "x": 15, "y": 15})
            page.until(lambda m: m["type"] == "log" and any(e["kind"] == "event" for e in m["entries"]))
            page.close()
        finally:
            status = server.stop()
        self.assertEqual(status, 0, server.output())
        self.assertIn("workbench: every module unloaded", server.output())


class ServeLimits(unittest.TestCase):
    """Limits that hold for the server as a whole, whatever each page does."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="workbench_limits_", dir=os.path.join(BUILD, "tests"))
        copy_modules(cls.work)
        cls.panel = os.path.join(cls.work, "panel.cfg")
        with open(cls.panel, "w") as f:
            f.write("[Window00]\nsize_mm=200,120\ngauge00=tankvalve!tankvalve, 10, 10\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_pages_holding_unfinished_messages_are_limited_together(self):
        server = served(self.panel, "--gauges", self.work)
        try:
            # Ten pages each send 10 MB of a message they say is 15 MB and never finish it: 100 MB in all, more
            # than the 64 MB every page may hold together, though each is within the 16 MB a message may have.
            pages = [server.page()[0] for _ in range(10)]
            refused = 0
            for p in pages:
                try:
                    p.send_frame(b"x" * (10 << 20), declared=15 << 20)
                except OSError:  # the server closed this one while it sent
                    refused += 1
            closed = sum(p.closed_within(3) for p in pages)
            self.assertGreaterEqual(closed, refused)
            self.assertGreaterEqual(closed, 4, "the pages held more than the server's limit")
            self.assertLess(closed, 10)
            # The server runs on: a new page opens, is greeted and is answered.
            fresh, greeting = server.page()
            self.assertEqual(greeting["panel"]["title"], "")
            fresh.send({"type": "fly"})
            self.assertEqual(fresh.until(lambda m: m["type"] == "error")["message"], "unknown message type 'fly'")
        finally:
            status = server.stop()
        self.assertEqual(status, 0, server.output())

    def test_a_page_that_only_watches_stays_open_on_its_pings(self):
        server = served(self.panel, "--gauges", self.work, "--page-timeout", "5")
        try:
            watching = socket_client(server.port)
            keepalive = watching.until(lambda m: m["type"] == "keepalive")
            self.assertEqual(keepalive["ping_seconds"], 1)
            silent, _ = server.page()
            end = time.monotonic() + 8
            while time.monotonic() < end:
                watching.send({"type": "ping"})
                self.assertFalse(watching.closed_within(keepalive["ping_seconds"]), "a page that pings was closed")
            self.assertTrue(silent.closed_within(1), "a page silent for longer than the timeout stayed open")
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)

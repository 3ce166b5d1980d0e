#!/usr/bin/env python3
"""gauge_host serve --flightgear as a user starts it, against the FlightGear stand-in (run through
tests/flightgear/standin_run, which sets FLIGHTGEAR_STANDIN): the page's socket sees the link live, a click on the
HSI's course knob is written to FlightGear alone (the answers table leaves a mapped event alone), and Ctrl-C lets
the write finish and unloads every module.

usage: serve_flightgear_test.py BUILD_DIR DIST_DIR SOURCE_DIR
"""
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

from page_socket import socket_client

BUILD, DIST, SOURCE = (os.path.abspath(p) for p in sys.argv[1:4])
del sys.argv[1:4]
WINE_RUN = os.path.join(SOURCE, "scripts", "wine_run")
PREFIX = os.path.join(BUILD, "wineprefix")
HOST = os.path.join(DIST, "gauge_host.exe")
DEMO_PANEL = os.path.join(DIST, "panels", "demo", "panel.cfg")
ANSWERS = os.path.join(SOURCE, "panels", "answers.txt")
MAP = os.path.join(SOURCE, "panels", "flightgear.map")
STANDIN = os.environ.get("FLIGHTGEAR_STANDIN", "")
COURSE_KNOB_RIGHT = (78, 283)  # window pixels of the demo panel
COURSE = "/instrumentation/nav/radials/selected-deg"


def standin(method, target, body=None):
    request = urllib.request.Request(f"http://{STANDIN}{target}", method=method,
                                     data=None if body is None else json.dumps(body).encode())
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.loads(answer.read() or b"null")


class ServeWithFlightgear(unittest.TestCase):
    def test_a_mapped_click_goes_to_flightgear_alone(self):
        self.assertTrue(STANDIN, "run through tests/flightgear/standin_run")
        standin("POST", "/_standin/set", {"path": COURSE, "value": 284})
        server = subprocess.Popen([WINE_RUN, PREFIX, HOST, "serve", DEMO_PANEL, "--gauges", DIST, "--answers", ANSWERS,
                                   "--port", "0", "--flightgear", STANDIN, "--map", MAP],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        output, port, said = [], [], threading.Event()

        def read_output():
            for line in server.stdout:
                output.append(line)
                found = re.search(r"open http://127\.0\.0\.1:(\d+)/", line)
                if found:
                    port.append(int(found.group(1)))
                    said.set()
            said.set()

        reader = threading.Thread(target=read_output, daemon=True)
        reader.start()
        try:
            self.assertTrue(said.wait(120) and port, "".join(output))
            page = socket_client(port[0])
            page.until(lambda m: m.get("type") in ("source", "sources") and "live" in json.dumps(m))
            page.send({"type": "click", "x": COURSE_KNOB_RIGHT[0], "y": COURSE_KNOB_RIGHT[1]})
            event = page.until(lambda m: m.get("type") == "log" and any(e.get("kind") == "event"
                                                                         for e in m["entries"]))
            answer = next(e for e in event["entries"] if e.get("kind") == "event")["answer"]
            self.assertIn(f"written to FlightGear: {COURSE} = 285", answer)
            self.assertNotIn("0x356", answer, "the answers table answered a mapped event as well")
        finally:
            server.send_signal(signal.SIGINT)
            status = server.wait(60)
            reader.join(10)
        self.assertEqual(status, 0, "".join(output))
        self.assertIn("workbench: every module unloaded", "".join(output))
        self.assertEqual(standin("GET", "/_standin/writes"), [{"path": COURSE, "value": 285.0}])


if __name__ == "__main__":
    unittest.main()

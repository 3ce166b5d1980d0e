#!/usr/bin/env python3
"""gauge_host serve --flightgear as a user starts it, against the FlightGear stand-in (run through
tests/flightgear/standin_run, which sets FLIGHTGEAR_STANDIN): the page's socket sees the link live, a click on the
HSI's course knob is written to FlightGear alone (the answers table leaves a mapped event alone), and Ctrl-C lets
the write finish and unloads every module.

usage: serve_flightgear_test.py BUILD_DIR DIST_DIR SOURCE_DIR
"""
import base64
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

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


class socket_client:
    """The page's side of the workbench's socket, as little of it as a test needs: text messages in and out."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /socket HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                           f"Origin: http://127.0.0.1:{port}\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError("no WebSocket: " + head.decode(errors="replace"))

    def send(self, message):
        data = json.dumps(message).encode()
        mask = os.urandom(4)
        size = len(data)
        head = struct.pack("!B", 0x81) + (struct.pack("!B", 0x80 | size) if size < 126
                                          else struct.pack("!BH", 0x80 | 126, size))
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _exactly(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise RuntimeError("the server closed the socket")
            data += chunk
        return data

    def receive(self):
        """The next text message as JSON; pictures (binary) are passed over."""
        while True:
            first, second = self._exactly(2)
            size = second & 0x7F
            if size == 126:
                size = struct.unpack("!H", self._exactly(2))[0]
            elif size == 127:
                size = struct.unpack("!Q", self._exactly(8))[0]
            payload = self._exactly(size)
            if first & 0x0F == 0x1:
                return json.loads(payload)

    def until(self, test, seconds=30):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            message = self.receive()
            if test(message):
                return message
        raise AssertionError("no such message came")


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

#!/usr/bin/env python3
"""gauge_host serve run as a user runs it, with the page's socket driven from Python as careless users and hostile
pages would drive it: names and files in any text, and the server's limits across all its pages.

usage: workbench_server_test.py BUILD_DIR DIST_DIR SOURCE_DIR [unittest options]
"""
import http.client
import json
import os
import re
import resource
import shutil
import signal
import socket
import struct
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
PAGE_LIMIT = 16  # pages the server keeps open at once
FLOOD = 1000  # connections a test holds open at once
with open(os.path.join(SOURCE, "instruments.txt")) as registry:
    MODULES = [line.split()[0] for line in registry if line.split("#", 1)[0].strip()]


class served:
    """gauge_host serve on a free port, its output collected; stop() sends the signal and gives the exit status."""

    def __init__(self, panel, *options, ctrl_c_ignored=False, program=HOST):
        # A script's background job, and all it starts, begins with Ctrl-C ignored: make bench run from one, say.
        ignored = signal.signal(signal.SIGINT, signal.SIG_IGN) if ctrl_c_ignored else None
        try:
            # A session of its own, so that a test can signal the whole group as a terminal's Ctrl-C does.
            self.process = subprocess.Popen([WINE_RUN, PREFIX, program, "serve", panel, "--port", "0", *options],
                                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        finally:
            if ignored is not None:
                signal.signal(signal.SIGINT, ignored)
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

        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()
        started.wait(120)
        if self.port is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            raise AssertionError("serve did not start:\n" + "\n".join(self.lines))

    def page(self):
        client = socket_client(self.port)
        greeting = {}
        while "log" not in greeting:
            message = client.receive()
            greeting[message["type"]] = message
        return client, greeting

    def stop(self, how=signal.SIGINT, group=False):
        if group:
            os.killpg(self.process.pid, how)
        else:
            self.process.send_signal(how)
        try:
            status = self.process.wait(60)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            raise AssertionError("serve did not stop:\n" + "\n".join(self.lines)) from None
        # Wine's console writes the program's last lines on its own: they may come after the program has ended.
        self.reader.join(30)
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


LIFE_MODULE = "life_tankvalve.gau"  # a name no other test's panel uses, since the tests share one Wine prefix


def shadow_folders():
    """The copies of the modules this class's workbenches keep in the temporary folder of the build's Wine prefix,
    told from those of the other tests' workbenches running beside them by the module's name."""
    users = os.path.join(PREFIX, "drive_c", "users")
    temps = [os.path.join(users, user, "Temp") for user in os.listdir(users)]
    return {os.path.join(temp, name) for temp in temps if os.path.isdir(temp)
            for name in os.listdir(temp)
            if name.startswith("gauge_workbench_") and os.path.exists(os.path.join(temp, name, LIFE_MODULE))}


class ServeLife(unittest.TestCase):
    """How serve starts and stops: every way of asking it to stop the same, and what earlier runs left cleaned."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="workbench_life_", dir=os.path.join(BUILD, "tests"))
        shutil.copy(os.path.join(DIST, "tankvalve.gau"), os.path.join(cls.work, LIFE_MODULE))
        cls.panel = os.path.join(cls.work, "panel.cfg")
        with open(cls.panel, "w") as f:
            f.write("[Window00]\nsize_mm=200,120\ngauge00=%s!tankvalve, 10, 10\n" % LIFE_MODULE[:-4])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_every_way_of_stopping_says_so_and_unloads_every_module(self):
        ways = [
            # what                                             signal          group  Ctrl-C ignored at start
            ("Ctrl-C to the script",                           signal.SIGINT,  False, False),
            ("SIGTERM to the script",                          signal.SIGTERM, False, False),
            ("SIGHUP to the script",                           signal.SIGHUP,  False, False),
            # A terminal's Ctrl-C and kill -- -PGID reach the program and the script at once.
            ("Ctrl-C to the group",                            signal.SIGINT,  True,  False),
            ("SIGTERM to the group",                           signal.SIGTERM, True,  False),
            ("Ctrl-C to a script started with Ctrl-C ignored", signal.SIGINT,  False, True),
        ]
        for what, how, group, ignored in ways:
            server = served(self.panel, "--gauges", self.work, ctrl_c_ignored=ignored)
            status = server.stop(how, group)
            self.assertEqual(status, 0, what + ":\n" + server.output())
            self.assertIn("workbench: stopping", server.output(), what)
            self.assertIn("workbench: every module unloaded", server.output(), what)

    def test_a_ctrl_c_after_a_flood_of_connections_held_and_closed_stops_it(self):
        # As the bench ends: a thousand connections that sent nothing, closed, then Ctrl-C to the script it started
        # in the background.
        server = served(self.panel, "--gauges", self.work, ctrl_c_ignored=True)
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, FLOOD + 256)), hard))
        held = []
        try:
            for _ in range(FLOOD):
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", server.port))
                held.append(s)
            time.sleep(1)
        finally:
            for s in held:
                s.close()
        status = server.stop()
        self.assertEqual(status, 0, server.output())
        self.assertIn("workbench: stopping", server.output())
        self.assertIn("workbench: every module unloaded", server.output())

    def test_the_copies_of_a_workbench_that_ended_unclean_are_removed_at_start(self):
        before = shadow_folders()
        crashed = served(self.panel, "--gauges", self.work)
        left = shadow_folders() - before
        self.assertEqual(len(left), 1, left)
        # The program itself killed, as a crash ends it: its copies stay behind.
        program = int(subprocess.run(["pgrep", "-P", str(crashed.process.pid)], capture_output=True,
                                     text=True).stdout.split()[0])
        os.kill(program, signal.SIGKILL)
        crashed.process.wait(60)
        self.assertTrue(left <= shadow_folders())
        running = served(self.panel, "--gauges", self.work)
        mine = shadow_folders() - before - left
        self.assertFalse(left & shadow_folders(), "the copies of the workbench that ended unclean stayed")
        # Those of a workbench still running stay.
        another = served(self.panel, "--gauges", self.work)
        self.assertTrue(mine <= shadow_folders(), "the copies of a running workbench were removed")
        another.stop()
        running.stop()
        self.assertFalse(mine & shadow_folders(), "a workbench that stopped left its copies")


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
            # As many pages as may be open each send 15 MB of a message they say is just under 16 MB and never
            # finish it: 240 MB in all, far more than the 64 MB every page may hold together, though each is within
            # the 16 MB a message may have.
            pages = [server.page()[0] for _ in range(PAGE_LIMIT)]
            with self.assertRaisesRegex(RuntimeError, "503 Service Unavailable", msg="a page past the limit opened"):
                socket_client(server.port)
            refused = 0
            for p in pages:
                try:
                    p.send_frame(b"x" * (15 << 20), declared=(16 << 20) - 1)
                except OSError:  # the server closed this one while it sent
                    refused += 1
            closed = sum(p.closed_within(3) for p in pages)
            self.assertGreaterEqual(closed, refused)
            self.assertGreaterEqual(closed, PAGE_LIMIT - 64 // 15, "the pages held more than the server's limit")
            self.assertLess(closed, PAGE_LIMIT)
            # The server runs on while the rest hold their part: a new page opens, is greeted and is answered.
            for p in pages[:2]:
                p.close()
            fresh, greeting = server.page()
            self.assertEqual(greeting["panel"]["title"], "")
            fresh.send({"type": "fly"})
            self.assertEqual(fresh.until(lambda m: m["type"] == "error")["message"], "unknown message type 'fly'")
        finally:
            status = server.stop()
        self.assertEqual(status, 0, server.output())

    def test_a_display_views_messages_are_checked_before_they_reach_the_panel(self):
        server = served(self.panel, "--gauges", self.work)
        try:
            view = socket_client(server.port, "/display/socket")
            # A view is told to ping every third of the time a silent page is given, 300 s unless told.
            self.assertEqual(view.until(lambda m: m["type"] == "keepalive")["ping_seconds"], 100)

            def answer(message):
                view.send_frame(message if isinstance(message, bytes) else json.dumps(message).encode())
                return view.until(lambda m: m["type"] in ("error", "view", "event"))

            # message, the answer's type, what it says
            rows = [
                ({"type": "click", "x": 5, "y": 5}, "error", "says what it shows before it clicks"),
                ({"type": "view", "width": 100, "height": 60}, "view", None),
                ({"type": "click", "x": "5", "y": 5}, "error", "whole numbers \"x\" and \"y\""),
                ({"type": "click", "x": 5.5, "y": 5}, "error", "whole numbers"),
                ({"type": "click", "x": 5}, "error", "whole numbers"),
                ({"type": "click", "x": 5, "y": 5, "button": "middle"}, "error", "\"left\" or \"right\""),
                ({"type": "click", "x": 100, "y": 5}, "error", "lies outside the view's picture"),
                ({"type": "click", "x": -1, "y": 5, "button": "right"}, "error", "lies outside the view's picture"),
                ({"type": "fly"}, "error", "unknown message type 'fly' for a display view"),
                (b"[1, 2]", "error", "a JSON object with a \"type\" string"),
                ({"type": 3}, "error", "a JSON object with a \"type\" string"),
                (b"{", "error", "a JSON object"),
            ]
            for message, kind, says in rows:
                got = answer(message)
                self.assertEqual(got["type"], kind, (message, got))
                if says:
                    self.assertIn(says, got["message"], message)
            # Still open and answering after all of it.
            view.send({"type": "ping"})
            self.assertEqual(answer({"type": "view", "width": 50, "height": 50})["width"], 50)
        finally:
            status = server.stop()
        self.assertEqual(status, 0, server.output())

    def test_a_refused_request_ends_its_connection(self):
        server = served(self.panel, "--gauges", self.work)
        try:
            here = "127.0.0.1:%d" % server.port
            upgrade = ("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")
            # request, its answer's status
            rows = [
                ("GET /socket HTTP/1.1\r\nHost: %s\r\n%sOrigin: http://evil.example\r\n" % (here, upgrade), 403),
                ("GET /elsewhere HTTP/1.1\r\nHost: %s\r\n%s" % (here, upgrade), 403),
                ("GET / HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n" % here, 200),
            ]
            for request, status in rows:
                with socket.create_connection(("127.0.0.1", server.port), timeout=30) as s:
                    s.sendall(request.encode() + b"\r\n")
                    answer = b""
                    while b"\r\n\r\n" not in answer:
                        answer += s.recv(65536)
                    self.assertTrue(answer.startswith(b"HTTP/1.1 %d " % status), (request, answer[:200]))
                    # Another request on it is not read: the server has closed it, and the rest of the answer ends.
                    try:
                        s.sendall(("GET / HTTP/1.1\r\nHost: %s\r\n\r\n" % here).encode())
                        s.settimeout(5)
                        while True:
                            rest = s.recv(65536)
                            if not rest:
                                break
                            answer += rest
                    except (ConnectionResetError, BrokenPipeError, TimeoutError):
                        pass
                    self.assertEqual(answer.count(b"HTTP/1.1 "), 1, (request, answer[:400]))
        finally:
            status = server.stop()
        self.assertEqual(status, 0, server.output())

    def test_a_page_is_owed_at_most_8_MiB_of_text_at_once(self):
        server = served(self.panel, "--gauges", self.work)
        try:
            page, _ = server.page()
            # An unknown type is named twice in its answer, which comes to the page as one message of this size.
            around = len('{"message":"unknown message type \'\'","request":"","type":"error"}')
            limit = 8 << 20
            # The page's other text (a rate each second) may be waiting too: the answers are a little off the limit.
            for size, taken in ((limit - 2048, True), (limit + 2048, False)):
                kind = "x" * ((size - around) // 2)
                page.send({"type": kind})
                if taken:
                    answer = page.until(lambda m: m["type"] == "error")
                    self.assertEqual(answer["request"], kind)
                else:
                    self.assertTrue(page.closed_within(30), "a page owed more than 8 MiB was kept")
        finally:
            status = server.stop()
        self.assertEqual(status, 0, server.output())

    def test_a_page_file_is_served_up_to_16_MiB(self):
        # The program with its page files beside it, one of them grown.
        installed = os.path.join(self.work, "installed")
        shutil.copytree(os.path.join(DIST, "workbench"), os.path.join(installed, "workbench"))
        shutil.copy(HOST, installed)
        server = served(self.panel, "--gauges", self.work, program=os.path.join(installed, "gauge_host.exe"))
        try:
            for size, status in ((16 << 20, 200), ((16 << 20) + 1, 500)):
                with open(os.path.join(installed, "workbench", "workbench.css"), "wb") as f:
                    f.write(b"/*" + b" " * (size - 4) + b"*/")
                connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
                connection.request("GET", "/workbench.css", headers={"Host": "127.0.0.1:%d" % server.port})
                answer = connection.getresponse()
                body = answer.read()
                connection.close()
                self.assertEqual(answer.status, status, size)
                if status == 200:
                    self.assertEqual(len(body), size)
        finally:
            status = server.stop()
            shutil.rmtree(installed, ignore_errors=True)
        self.assertEqual(status, 0, server.output())

    def test_the_room_a_large_message_took_is_given_back_once_it_is_read(self):
        server = served(self.panel, "--gauges", self.work)
        try:
            # Five messages of 15 MB, each from a page that stays open: more than the 64 MB all pages may hold at
            # once, taken only if each page's room comes back once its message has been read.
            large = b'{"type": "large", "padding": "' + b"x" * (15 << 20) + b'"}'
            pages = []
            for i in range(5):
                page, _ = server.page()
                page.send_frame(large)
                self.assertEqual(page.until(lambda m: m["type"] == "error")["message"], "unknown message type 'large'", i)
                pages.append(page)
            for page in pages:
                page.close()
        finally:
            status = server.stop()
        self.assertEqual(status, 0, server.output())

    def test_a_view_that_stops_reading_is_closed_and_the_views_sharing_its_pictures_run_on(self):
        server = served(self.panel, "--gauges", self.work)
        try:
            window = {"type": "view", "width": 600, "height": 360}
            gauge = dict(window, gauge="tankvalve")
            views = []
            for asked in (window, gauge):
                v = socket_client(server.port, "/display/socket")
                v.send(asked)
                v.until(lambda m: m["type"] == "view")
                views.append(v)
            # A view that switches between the two subjects and never reads: its answers pile up until it is let go.
            careless = socket_client(server.port, "/display/socket", receive_buffer=4096)
            let_go = False
            # Each switch draws the subject anew: on a slow machine the 4,096 answers it takes come in minutes.
            end = time.monotonic() + 150
            sent = 0
            while not let_go and time.monotonic() < end:
                try:
                    careless.send(gauge if sent % 2 else window)
                    sent += 1
                except OSError:
                    let_go = True
            self.assertTrue(let_go, "a view that never reads was kept")
            for v in views:  # what came to them meanwhile
                while v.picture_within(0.5):
                    pass
            # The two views still get their subjects' pictures: the lever flipped from the developer's page.
            page, _ = server.page()
            page.send({"type": "click", "x": 15, "y": 15})
            for v, name in zip(views, ("the window's view", "the gauge's view")):
                self.assertTrue(v.picture_within(5), name + " got no picture after a change")
            for s in views + [careless, page]:  # nothing left for the server to send at its stop
                s.close()
        finally:
            status = server.stop()
        self.assertEqual(status, 0, server.output())

    def test_the_panel_picture_is_served_whole_or_one_gauge_at_a_time(self):
        server = served(self.panel, "--gauges", self.work)
        try:
            page, greeting = server.page()
            page.close()
            panel = greeting["panel"]
            box = panel["gauges"][0]["box"]
            here = "127.0.0.1:%d" % server.port
            # target, method, status, the PNG's width and height (None: not a picture), in the answer
            rows = [
                ("/panel.png", "GET", 200, (panel["width"], panel["height"]), None),
                ("/panel.png?gauge=tankvalve", "GET", 200, (box[2], box[3]), None),
                ("/panel.png?zoom=2&gauge=tankvalve", "GET", 200, (box[2], box[3]), None),
                ("/panel.png?gauge=TANKVALVE", "GET", 404, None, "the panel has no gauge named 'TANKVALVE'"),
                ("/panel.png?gauge=nosuch", "HEAD", 404, None, None),
                ("/panel.png", "HEAD", 200, None, None),
                ("/panel.png", "POST", 405, None, "serves GET only"),
            ]
            for target, method, status, size, says in rows:
                connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
                connection.request(method, target, headers={"Host": here})
                answer = connection.getresponse()
                body = answer.read()
                connection.close()
                self.assertEqual(answer.status, status, (method, target, body[:200]))
                if size:
                    self.assertEqual(answer.getheader("Content-Type"), "image/png", target)
                    self.assertEqual(body[:8], b"\x89PNG\r\n\x1a\n", target)
                    self.assertEqual(struct.unpack("!II", body[16:24]), tuple(size), target)
                if says:
                    self.assertIn(says, body.decode(), target)
                if method == "HEAD" and status == 200:
                    self.assertGreater(int(answer.getheader("Content-Length")), 0)
        finally:
            status = server.stop()
        self.assertEqual(status, 0, server.output())

    def test_the_rate_each_second_says_what_a_picture_message_cost(self):
        server = served(self.panel, "--gauges", self.work)
        try:
            page, _ = server.page()
            # The second the page opened in made its first picture; the panel is still after it.
            first = page.until(lambda m: m["type"] == "rate" and m["message_ms"] != 0, seconds=5)
            came = time.monotonic()
            self.assertGreater(first["message_ms"] or 0, 0, first)
            self.assertEqual(page.until(lambda m: m["type"] == "rate")["message_ms"], 0)
            # Once a second, a frame late at most.
            self.assertTrue(0.5 < time.monotonic() - came < 1.9, time.monotonic() - came)
            page.close()
        finally:
            server.stop()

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

#!/usr/bin/python3
"""The workbench in a real browser: gauge_host serve under Wine, the page in headless Chromium, driven as a user
drives it. Each check reads what the page shows: the picture on its canvas, its controls and its log.

usage: workbench_browser_test.py BUILD_DIR DIST_DIR SOURCE_DIR [unittest options]
"""
import base64
import io
import json
import os
import re
import resource
import socket
import shlex
import shutil
import socket
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

from PIL import Image, ImageChops, ImageStat
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions import interaction
from selenium.webdriver.common.actions.action_builder import ActionBuilder
from selenium.webdriver.common.actions.pointer_input import PointerInput
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

BUILD, DIST, SOURCE = (os.path.abspath(p) for p in sys.argv[1:4])
sys.path.insert(0, os.path.join(SOURCE, "tools"))
import headless_chromium  # noqa: E402
import websocket_client  # noqa: E402
WINE_RUN = os.path.join(SOURCE, "scripts", "wine_run")
PREFIX = os.path.join(BUILD, "wineprefix")
HOST = os.path.join(DIST, "gauge_host.exe")
DEMO_PANEL = os.path.join(DIST, "panels", "demo", "panel.cfg")  # beside its background, as the build leaves it
ANSWERS = os.path.join(SOURCE, "panels", "answers.txt")
SCREENSHOT = os.path.join(BUILD, "tests", "workbench.png")
LAYOUT_SIZES = [(800, 600), (1280, 800), (1920, 1080)]  # a small laptop, a common one, a desktop screen
# The instruments' modules, from the registry: the demo panel is made of them.
with open(os.path.join(SOURCE, "instruments.txt")) as registry:
    MODULES = [line.split()[0] for line in registry if line.split("#", 1)[0].strip()]
WAIT = 20  # seconds a page may take to show a change
PAGE_TIMEOUT = 6  # seconds a silent page is kept: short, so that a page that only watches is seen to stay
HELD = 3000  # connections a test holds open at once
# At most: those sending a request, those the system has queued for the server, and a few of the browser's.
HELD_BY_THE_SERVER = 64 + 65 + 8

def wine(*args, **kwargs):
    return subprocess.run([WINE_RUN, PREFIX, HOST, *args], capture_output=True, text=True, timeout=120, **kwargs)


def browser():
    return headless_chromium.start("workbench")


def established_to(port):
    """The connections the system has established on the server's side of the port, whoever holds them."""
    count = 0
    with open("/proc/net/tcp") as table:
        for row in table.readlines()[1:]:
            local, state = row.split()[1], row.split()[3]
            count += int(local.split(":")[1], 16) == port and state == "01"
    return count


def http_answer(s, with_body=True):
    """The head of the answer on the socket and, as its Content-Length says, its body."""
    answer = b""
    while b"\r\n\r\n" not in answer:
        part = s.recv(65536)
        if not part:
            break
        answer += part
    head, _, body = answer.partition(b"\r\n\r\n")
    length = re.search(rb"Content-Length: (\d+)", head)
    while with_body and length and len(body) < int(length[1]):
        part = s.recv(65536)
        if not part:
            break
        body += part
    return head + b"\r\n", body


def open_page(port):
    """A socket of the page's own at /socket, and the answer to its upgrade."""
    s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(f"GET /socket HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
              f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
              f"Origin: http://127.0.0.1:{port}\r\n\r\n".encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        answer += s.recv(4096)
    return s, answer.decode(errors="replace")


def send_text(s, text):
    """One text message from the page's side (masked, with a mask of zeros, which leaves the bytes as they are)."""
    n = len(text)
    size = bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack("!H", n) if n < 65536 else \
        bytes([0x80 | 127]) + struct.pack("!Q", n)
    s.sendall(bytes([0x81]) + size + bytes(4) + text)


def next_message(s):
    """The next message the server sends, put together from its frames (a long one comes in several), as
    (opcode, payload); None when it closes the socket."""
    def exactly(n):
        data = b""
        while len(data) < n:
            part = s.recv(min(n - len(data), 1 << 20))
            if not part:
                raise EOFError
            data += part
        return data
    try:
        kind, payload = None, b""
        while True:
            first, second = exactly(2)
            n = second & 0x7F
            n = struct.unpack("!H", exactly(2))[0] if n == 126 else struct.unpack("!Q", exactly(8))[0] if n == 127 else n
            data = exactly(n)
            opcode = first & 0x0F
            if opcode == 0x8:
                return None
            if opcode in (0x1, 0x2):
                kind, payload = opcode, data
            elif opcode == 0x0:
                payload += data
            else:
                continue  # a control frame between the frames of a message
            if first & 0x80:
                return kind, payload
    except (EOFError, ConnectionResetError):
        return None


def next_text(s):
    """The next text message the server sends, pictures passed over; None when it closes the socket."""
    while True:
        message = next_message(s)
        if message is None:
            return None
        if message[0] == 0x1:
            return json.loads(message[1])


def next_picture(s):
    """The next picture message: its header's eight words and its pixels."""
    while True:
        message = next_message(s)
        if message is None:
            return None, None
        if message[0] == 0x2:
            return struct.unpack("<8I", message[1][:32]), message[1][32:]


def part_size(form, part):
    """The width and height a picture message's part holds by its own header: a QOI image (form 1) says so."""
    if form == 1 and part[:4] == b"qoif":
        return struct.unpack(">II", part[4:12])
    return None


def image_difference(a, b):
    """Mean absolute difference of two RGB pictures, 0 to 255."""
    return sum(ImageStat.Stat(ImageChops.difference(a.convert("RGB"), b.convert("RGB"))).mean) / 3


class Workbench(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="workbench_test_")
        cls.gauges = os.path.join(cls.work, "gauges")
        os.makedirs(cls.gauges)
        for m in MODULES:
            # Each module with what the build puts beside it: its declaration and its line map.
            for ending in (".gau", ".variables.txt", ".lines.txt"):
                shutil.copy(os.path.join(DIST, m + ending), cls.gauges)
        cls.panel_file = DEMO_PANEL
        cls.server = subprocess.Popen(
            [WINE_RUN, PREFIX, HOST, "serve", cls.panel_file, "--gauges", cls.gauges, "--answers", ANSWERS,
             "--port", "0", "--page-timeout", str(PAGE_TIMEOUT)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        cls.output = []
        cls.url = None
        found = threading.Event()

        def read_output():
            for line in cls.server.stdout:
                cls.output.append(line)
                match = re.search(r"open (http://127\.0\.0\.1:\d+/)", line)
                if match and not found.is_set():
                    cls.url = match.group(1)
                    found.set()
            found.set()

        threading.Thread(target=read_output, daemon=True).start()
        if not found.wait(120) or cls.url is None:
            cls.server.kill()
            raise RuntimeError("the server did not say where it serves:\n" + "".join(cls.output))
        cls.driver = browser()
        cls.driver.get(cls.url)
        cls.wait_for(cls, lambda: cls.script(cls, "return workbench.panel !== null && workbench.pictures > 0"),
                     "the page shows no panel")

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        if cls.server.poll() is None:
            cls.server.kill()
        shutil.rmtree(cls.work, ignore_errors=True)

    # What the page holds.
    def script(self, code, *args):
        return self.driver.execute_script(code, *args)

    def wait_for(self, condition, what):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if condition():
                return
            time.sleep(0.05)
        raise AssertionError(what)

    def gauge(self, name):
        for g in self.script("return workbench.panel.gauges"):
            if g["name"] == name:
                return g
        raise AssertionError("the page shows no gauge " + name)

    def shown(self, name=None):
        """The picture on the page's canvas, or the part of it in a gauge's box."""
        data = self.script("return document.getElementById('panel').toDataURL('image/png')")
        picture = Image.open(io.BytesIO(base64.b64decode(data.split(",", 1)[1]))).convert("RGBA")
        if name is None:
            return picture
        x, y, w, h = self.gauge(name)["box"]
        return picture.crop((x, y, x + w, y + h))

    def log_texts(self):
        return [li.text for li in self.driver.find_elements(By.CSS_SELECTOR, "#log li")]

    def control(self, gauge, token):
        return self.driver.find_element(
            By.CSS_SELECTOR, f'fieldset[data-gauge="{gauge}"] .variable[data-token="{token}"] input[type=text]')

    def type_value(self, gauge, token, text):
        box = self.control(gauge, token)
        box.clear()
        box.send_keys(text, Keys.ENTER)

    def click_panel(self, x, y):
        """A left click at window pixel (x, y) of the panel as the page draws it at its zoom."""
        canvas = self.driver.find_element(By.ID, "panel")
        zoom = self.script("return workbench.zoom")
        size = canvas.size
        # Selenium offsets from the element's centre.
        ActionChains(self.driver).move_to_element_with_offset(
            canvas, (x + 0.5) * zoom - size["width"] / 2, (y + 0.5) * zoom - size["height"] / 2).click().perform()
        return canvas

    def area_centre(self, gauge, index):
        x, y, w, h = self.gauge(gauge)["areas"][index]["box"]
        return x + w // 2, y + h // 2

    def reference(self, name, *sets):
        """The gauge as gauge_host render draws it with the variables given, at its box's size."""
        out = os.path.join(self.work, f"{name}_reference.png")
        args = ["render", os.path.join(DIST, name + ".gau"), "-o", out]
        for s in sets:
            args += ["--set", s]
        result = wine(*args)
        self.assertEqual(result.returncode, 0, result.stderr)
        x, y, w, h = self.gauge(name)["box"]
        return Image.open(out).convert("RGBA").resize((w, h), Image.BILINEAR)

    # The checks, in the order a user works.
    def test_01_heading_control_turns_the_card(self):
        at_zero = self.shown("compasscard")
        self.type_value("compasscard", "0x51", "090")
        self.wait_for(lambda: image_difference(self.shown("compasscard"), at_zero) > 2, "the card did not turn")
        shown = self.shown("compasscard")
        turned = image_difference(shown, self.reference("compasscard", "0x51=90"))
        unturned = image_difference(shown, self.reference("compasscard", "0x51=0"))
        self.assertLess(turned, 1.5, "the page's HSI is not the host's HSI at heading 090")
        self.assertGreater(unturned, 4 * turned, "the page's HSI looks no more like heading 090 than 000")
        slider = self.driver.find_element(
            By.CSS_SELECTOR, 'fieldset[data-gauge="compasscard"] .variable[data-token="0x51"] input[type=range]')
        self.assertEqual(slider.get_attribute("value"), "90")

    def test_02_fuel_lever_click_flips_it_and_logs_its_event(self):
        before = self.shown("tankvalve")
        x, y = self.area_centre("tankvalve", 0)
        canvas = self.click_panel(x, y)
        self.assertEqual(canvas.value_of_css_property("cursor"), "pointer", "the lever's hand cursor")
        self.wait_for(lambda: image_difference(self.shown("tankvalve"), before) > 2, "the lever did not flip")
        self.wait_for(lambda: any("tankvalve" in t and "0x101A6" in t for t in self.log_texts()),
                      "the lever's event is not in the log")

    def test_03_course_knob_moves_the_pointer_one_degree(self):
        before = self.shown("compasscard")
        course = self.control("compasscard", "0x356")
        start = float(course.get_attribute("value"))
        x, y = self.area_centre("compasscard", 1)  # the course knob's right half: one degree up
        canvas = self.click_panel(x, y)
        self.assertIn("n-resize", canvas.value_of_css_property("cursor"), "the up-arrow cursor of the knob")
        self.wait_for(lambda: float(self.control("compasscard", "0x356").get_attribute("value")) == start + 1,
                      "the course did not go up one degree")
        self.wait_for(lambda: image_difference(self.shown("compasscard"), before) > 0.05,
                      "the course pointer did not move")
        self.wait_for(lambda: any("0x1007F" in t for t in self.log_texts()), "the knob's event is not in the log")

    def test_04_saved_scenario_replays_the_gauge_as_the_page_shows_it(self):
        self.script("workbench.quiet = true; workbench.scenario = null")
        self.script("workbench.socket.send(JSON.stringify({type: 'scenario_save', gauge: arguments[0]}))",
                    self.gauge("compasscard")["index"])
        self.wait_for(lambda: self.script("return workbench.scenario !== null"), "no scenario came")
        text = self.script("return workbench.scenario.text")
        self.assertIn("set 0x51 90", text)
        with open(os.path.join(self.work, "compasscard.scenario"), "w") as f:
            f.write(text)
        x, y, w, h = self.gauge("compasscard")["box"]
        render = shlex.split(self.script("return workbench.scenario.render"))
        self.assertEqual(render[:2], ["gauge_host", "render"])
        for replay in [["scenario", os.path.join(DIST, "compasscard.gau"), "compasscard.scenario"], render[1:]]:
            result = wine(*replay, cwd=self.work)
            self.assertEqual(result.returncode, 0, result.stderr)
            replayed = Image.open(os.path.join(self.work, "compasscard.png")).convert("RGBA").resize((w, h), Image.BILINEAR)
            self.assertLess(image_difference(replayed, self.shown("compasscard")), 1.5,
                            f"gauge_host {replay[0]} does not draw what the page shows")
            os.remove(os.path.join(self.work, "compasscard.png"))

    def test_05_rebuilt_module_is_picked_up(self):
        before = len(self.log_texts())
        shutil.copy(os.path.join(DIST, "compasscard.gau"), os.path.join(self.gauges, "compasscard.gau"))
        self.wait_for(lambda: any("loaded the new build" in t and "compasscard" in t for t in self.log_texts()[before:]),
                      "the page did not report the new build")
        self.assertEqual(self.gauge("compasscard")["state"], "running")
        self.assertEqual(self.control("compasscard", "0x51").get_attribute("value"), "90",
                         "the reload lost the heading")

    def test_06_malformed_message_gets_an_error_and_the_panel_runs_on(self):
        self.script("workbench.socket.send('{\"type\": \"set\", ')")
        self.wait_for(lambda: any("not JSON" in t for t in self.log_texts()), "no error for a malformed message")
        frame = self.script("return workbench.pictures")
        before = self.shown("compasscard")
        self.type_value("compasscard", "0x51", "180")
        self.wait_for(lambda: image_difference(self.shown("compasscard"), before) > 2, "the panel stopped")
        self.assertGreater(self.script("return workbench.pictures"), frame)

    def test_07_pause_one_frame_run_and_night(self):
        def brightness():
            return ImageStat.Stat(self.shown("compasscard").convert("L")).mean[0]
        self.driver.find_element(By.ID, "pause").click()
        self.wait_for(lambda: "on" in self.driver.find_element(By.ID, "pause").get_attribute("class"), "no pause")
        paused = self.shown("compasscard")
        self.type_value("compasscard", "0x51", "270")
        time.sleep(0.3)
        self.assertLess(image_difference(self.shown("compasscard"), paused), 0.01, "a frame ran while paused")
        self.driver.find_element(By.ID, "step").click()
        self.wait_for(lambda: image_difference(self.shown("compasscard"), paused) > 2, "one frame did not run")
        day = brightness()
        self.driver.find_element(By.ID, "night").click()
        self.wait_for(lambda: brightness() < 0.6 * day, "night did not dim the panel")
        self.driver.find_element(By.ID, "night").click()
        self.driver.find_element(By.ID, "run").click()
        self.wait_for(lambda: abs(brightness() - day) < 0.5, "day did not come back")

    def test_08_a_second_page_sees_the_same_panel(self):
        first = self.shown()
        self.driver.switch_to.new_window("tab")
        try:
            self.driver.get(self.url)
            self.wait_for(lambda: self.script("return workbench.pictures > 0"), "the second page shows nothing")
            self.assertLess(image_difference(self.shown(), first), 0.01)
        finally:
            self.driver.close()
            self.driver.switch_to.window(self.driver.window_handles[0])

    def test_08_a_page_that_only_watches_stays_connected_on_its_pings(self):
        pings = self.script("return workbench.pings")
        time.sleep(PAGE_TIMEOUT * 1.5)
        self.assertGreater(self.script("return workbench.pings"), pings)
        self.assertEqual(self.driver.find_element(By.ID, "connection").text, "connected")

    def test_08_b_declarations_label_the_controls_and_a_shared_variable_shows_once(self):
        label = self.driver.find_element(
            By.CSS_SELECTOR, 'fieldset[data-gauge="compasscard"] .variable[data-token="0x51"] .label').text
        self.assertIn("heading, the compass card (deg)", label)
        self.assertIn("0x51 heading", label)
        # 0x305: one control, under the HSI, the first gauge that reads it; the DME says where it is.
        self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, '.variable[data-token="0x305"]')), 1)
        self.driver.find_element(By.CSS_SELECTOR, 'fieldset[data-gauge="compasscard"] .variable[data-token="0x305"]')
        note = self.driver.find_element(By.CSS_SELECTOR, 'fieldset[data-gauge="rangereadout"] .shared[data-token="0x305"]')
        self.assertIn("display power", note.text)
        self.assertIn("under compasscard", note.text)

    def test_08_c_layout_holds_at_three_sizes_with_the_whole_panel_in_view(self):
        self.driver.find_element(By.ID, "areas").click()
        areas = sum(len(g["areas"]) for g in self.script("return workbench.panel.gauges"))
        self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, "#overlays .area")), areas)
        try:
            for width, height in LAYOUT_SIZES:
                self.driver.set_window_size(width, height)
                inner = self.script("return [innerWidth, innerHeight]")
                self.driver.set_window_size(2 * width - inner[0], 2 * height - inner[1])
                self.wait_for(lambda: self.script("return [innerWidth, innerHeight]") == [width, height], "no resize")
                time.sleep(0.3)
                box = self.script("""const r = (e) => { const b = e.getBoundingClientRect();
                                                       return {l: b.left, t: b.top, r: b.right, b: b.bottom}; };
                                     return {canvas: r(document.getElementById('panel')),
                                             view: r(document.getElementById('panel-view')),
                                             header: r(document.querySelector('header')),
                                             aside: r(document.getElementById('variables'))};""")
                size = f"{width}x{height}"
                canvas, view = box["canvas"], box["view"]
                self.assertTrue(canvas["l"] >= view["l"] and canvas["r"] <= view["r"] and canvas["t"] >= view["t"]
                                and canvas["b"] <= view["b"], f"{size}: the panel does not fit its view: {box}")
                self.assertGreater(canvas["r"] - canvas["l"], 0.45 * width if width >= 1280 else 0.5 * width,
                                   f"{size}: the panel uses little of the page: {box}")
                if width >= 1280:
                    self.assertLess(box["header"]["b"] - box["header"]["t"], 45, f"{size}: the header wraps: {box}")
                self.assertLess(box["aside"]["t"], height - 60, f"{size}: no room for the variables: {box}")
                self.assertLessEqual(box["aside"]["r"], width + 1, f"{size}: the variables run off the page: {box}")
                path = os.path.join(os.path.dirname(SCREENSHOT), f"workbench_{size}.png")
                os.makedirs(os.path.dirname(path), exist_ok=True)
                self.driver.save_screenshot(path)
                print("screenshot:", path)
        finally:
            self.driver.find_element(By.ID, "areas").click()
            self.driver.set_window_size(1500, 950)

    def test_08_d_restart_runs_a_gauge_afresh_with_the_variables_kept(self):
        before = len(self.log_texts())
        heading = self.control("compasscard", "0x51").get_attribute("value")
        self.driver.find_element(By.CSS_SELECTOR, 'fieldset[data-gauge="tankvalve"] button.restart').click()
        self.wait_for(lambda: any("restarted" in t and "tankvalve" in t for t in self.log_texts()[before:]),
                      "the page did not report the restart")
        self.assertEqual(self.gauge("tankvalve")["state"], "running")
        self.assertEqual(self.control("compasscard", "0x51").get_attribute("value"), heading)

    def test_10_held_connections_leave_the_page_loading_and_the_frames_running(self):
        port = int(re.search(r":(\d+)/", self.url).group(1))
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 2 * HELD + 256)), hard))
        held = []
        try:
            # Thousands of connections that never finish a request, a tenth of them after its first line.
            for _ in range(HELD):
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", port))
                held.append(s)
            time.sleep(0.5)
            for s in held[::10]:
                try:
                    s.send(b"GET / HTTP/1.1\r\n")
                except OSError:
                    pass
            with urllib.request.urlopen(self.url, timeout=WAIT) as answer:
                self.assertIn(b"<canvas", answer.read())
            # The page and its frames run on: a change still reaches the canvas.
            before = self.shown("compasscard")
            self.type_value("compasscard", "0x51", "45")
            self.wait_for(lambda: image_difference(self.shown("compasscard"), before) > 2, "the panel stopped")
            # The server holds no more of them than it promises, at any moment: the system keeps the rest waiting in
            # their own retries, or the server has closed them.
            most = 0
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                most = max(most, established_to(port))
                time.sleep(0.2)
            self.assertLessEqual(most, HELD_BY_THE_SERVER, "connections held open by the server at once")
            # One that sends nothing is closed once its time to send a request is up.
            quiet = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
            try:
                self.assertEqual(quiet.recv(1), b"", "a connection that sent nothing was answered")
            finally:
                quiet.close()
        finally:
            for s in held:
                s.close()

    def test_10_pages_over_the_limit_are_refused(self):
        port = int(re.search(r":(\d+)/", self.url).group(1))
        # The browser's page may be reconnecting after the held connections of the test before.
        self.wait_for(lambda: self.driver.find_element(By.ID, "connection").text == "connected",
                      "the browser's page did not reconnect")

        sockets = []
        try:
            answers = []
            for _ in range(20):
                s, answer = open_page(port)
                sockets.append(s)
                answers.append(answer)
            opened = [a for a in answers if a.startswith("HTTP/1.1 101")]
            refused = [a for a in answers if a.startswith("HTTP/1.1 503")]
            # Sixteen at most: the browser's page is one of them, unless it is reconnecting just then.
            self.assertEqual(len(opened) + len(refused), 20, answers)
            self.assertIn(len(opened), (15, 16), answers)
        finally:
            for s in sockets:
                s.close()
        # Those closed, there is room again.
        deadline = time.monotonic() + WAIT
        while True:
            s, answer = open_page(port)
            s.close()
            if answer.startswith("HTTP/1.1 101") or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertTrue(answer.startswith("HTTP/1.1 101"), answer)

    def test_09_requests_are_answered_as_the_rules_say(self):
        """Which requests the server answers and how: its page's files alone, to GET and HEAD, named by one of its own
        names at its port; its socket at /socket alone, from its own page or from no page."""
        port = int(re.search(r":(\d+)/", self.url).group(1))
        here, local, other = f"127.0.0.1:{port}", f"localhost:{port}", f"127.0.0.1:{port + 1}"
        upgrade = ("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Key: " + base64.b64encode(os.urandom(16)).decode() + "\r\n")
        with open(os.path.join(DIST, "workbench", "index.html"), "rb") as f:
            index = f.read()
        rows = [
            # request line, Host (None: none), more header lines, status, in the answer
            ("GET / HTTP/1.1", here, "", 200, b"<canvas"),
            ("GET /index.html HTTP/1.1", here, "", 200, b"<canvas"),
            ("GET /?zoom=2 HTTP/1.1", here, "", 200, b"<canvas"),
            ("GET /workbench.js HTTP/1.1", here, "", 200, b"Content-Type: text/javascript"),
            ("GET /workbench.css HTTP/1.1", here, "", 200, b"Content-Type: text/css"),
            ("GET / HTTP/1.1", local, "", 200, b"<canvas"),
            ("HEAD / HTTP/1.1", here, "", 200, b"Content-Length: %d\r\n" % len(index)),
            ("GET / HTTP/1.1", "evil.example:%d" % port, "", 403, b"answers only to 127.0.0.1 and localhost"),
            ("GET / HTTP/1.1", other, "", 403, b"answers only to 127.0.0.1 and localhost"),
            ("GET / HTTP/1.1", "127.0.0.1", "", 403, b"answers only to 127.0.0.1 and localhost"),
            ("GET / HTTP/1.1", None, "", 403, b"answers only to 127.0.0.1 and localhost"),
            ("POST / HTTP/1.1", here, "Content-Length: 0\r\n", 405, b"serves GET only"),
            ("PUT /index.html HTTP/1.1", here, "Content-Length: 0\r\n", 405, b"serves GET only"),
            ("GET /nothing HTTP/1.1", here, "", 404, b"no such page: /nothing"),
            ("GET /../index.html HTTP/1.1", here, "", 404, b"no such page"),
            ("GET /index.html/ HTTP/1.1", here, "", 404, b"no such page"),
            ("GET /workbench/index.html HTTP/1.1", here, "", 404, b"no such page"),
            ("GET /socket HTTP/1.1", here, upgrade + f"Origin: http://{here}\r\n", 101, b"Upgrade: websocket"),
            ("GET /socket HTTP/1.1", here, upgrade + f"Origin: http://{local}\r\n", 101, b"Upgrade: websocket"),
            ("GET /socket HTTP/1.1", here, upgrade, 101, b"Upgrade: websocket"),
            ("GET /socket HTTP/1.1", local, upgrade, 101, b"Upgrade: websocket"),
            ("GET /socket HTTP/1.1", here, upgrade + "Origin: http://evil.example\r\n", 403, b"from the workbench's own page"),
            ("GET /socket HTTP/1.1", here, upgrade + f"Origin: http://{other}\r\n", 403, b"own page"),
            ("GET /socket HTTP/1.1", here, upgrade + f"Origin: https://{here}\r\n", 403, b"own page"),
            ("GET /socket HTTP/1.1", here, upgrade + "Origin: null\r\n", 403, b"own page"),
            ("GET /socket HTTP/1.1", "evil.example:%d" % port, upgrade, 403, b"own page"),
            ("GET /socket HTTP/1.1", other, upgrade, 403, b"own page"),
            ("GET /index.html HTTP/1.1", here, upgrade, 403, b"the page's socket is /socket"),
        ]
        for line, host, more, status, says in rows:
            with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
                named = "" if host is None else f"Host: {host}\r\n"
                s.sendall(f"{line}\r\n{named}{more}\r\n".encode())
                head, body = http_answer(s, with_body=status != 101 and not line.startswith("HEAD"))
            what = (line, host, more, head, body[:200])
            self.assertTrue(head.startswith(b"HTTP/1.1 %d " % status), what)
            self.assertIn(says, head + body, what)
            if line.startswith("GET / ") and status == 200:
                self.assertEqual(body, index, what)
            if status >= 400:
                self.assertIn(b"Content-Type: text/plain", head, what)
        # A connection that asks again after an answer is answered again, and a HEAD answer carries no body.
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
            for line in ("HEAD /workbench.css", "GET /workbench.css", "GET /workbench.js"):
                s.sendall(f"{line} HTTP/1.1\r\nHost: {here}\r\n\r\n".encode())
                head, _ = http_answer(s, with_body=line.startswith("GET"))
                self.assertTrue(head.startswith(b"HTTP/1.1 200 "), (line, head))

    def test_09_messages_up_to_16_MiB_are_taken(self):
        port = int(re.search(r":(\d+)/", self.url).group(1))
        for size, answered in ((16 << 20, True), ((16 << 20) + 1, False)):
            s, answer = open_page(port)
            try:
                self.assertTrue(answer.startswith("HTTP/1.1 101"), answer)
                head = b'{"type": "large", "padding": "'
                try:
                    send_text(s, head + b"x" * (size - len(head) - 2) + b'"}')
                except (ConnectionResetError, BrokenPipeError):
                    self.assertFalse(answered, f"a message of {size} bytes was cut off")
                while True:
                    message = next_text(s)
                    if message is None or message.get("type") == "error":
                        break
                if answered:
                    self.assertEqual(message and message["message"], "unknown message type 'large'", size)
                else:
                    self.assertIsNone(message, f"a message of {size} bytes was taken")
            finally:
                s.close()

    def test_09_pictures_carry_the_part_that_changed(self):
        """A page is sent the whole picture when it opens, then only the part a change touched: a turn of the card
        lies inside the HSI's box."""
        port = int(re.search(r":(\d+)/", self.url).group(1))
        x0, y0, w0, h0 = self.gauge("compasscard")["box"]
        s, answer = open_page(port)
        try:
            self.assertTrue(answer.startswith("HTTP/1.1 101"), answer)
            header, part = next_picture(s)
            number, width, height, x, y, w, h, form = header
            self.assertEqual((x, y, w, h, form), (0, 0, width, height, 1), header)
            self.assertEqual(part_size(form, part), (width, height))
            for heading in (137, 223):
                send_text(s, json.dumps({"type": "set", "token": "0x51", "value": heading}).encode())
                header, part = next_picture(s)
                later, width, height, x, y, w, h, form = header
                self.assertGreater(later, number)
                self.assertTrue(x0 <= x and y0 <= y and x + w <= x0 + w0 and y + h <= y0 + h0 and w > 0 and h > 0,
                                (header, (x0, y0, w0, h0)))
                self.assertEqual(part_size(form, part), (w, h))
                number = later
        finally:
            s.close()

    def test_09_screenshot(self):
        # A state a gauge author looks at: powered, on the localizer and glideslope, DME 1 counting down.
        for token, value in [("0x305", 1), ("0x31", 1), ("0x2C", 1), ("0x6A", 1), ("0x355", 1), ("0x51", 93),
                             ("0x356", 88), ("0x6B", 95), ("0x28", -30), ("0x29", 20), ("0x1F", 12.4),
                             ("0x20", 118), ("0x176", 6), ("0x14C", 16383), ("0x14D", 16383), ("0x14E", 16383)]:
            self.script("workbench.socket.send(JSON.stringify({type: 'set', token: arguments[0], value: arguments[1]}))",
                        token, value)
        time.sleep(0.5)
        os.makedirs(os.path.dirname(SCREENSHOT), exist_ok=True)
        self.driver.save_screenshot(SCREENSHOT)
        print("screenshot:", SCREENSHOT)

    def test_11_ctrl_c_unloads_every_module(self):
        self.server.send_signal(signal.SIGINT)
        self.assertEqual(self.server.wait(60), 0)
        time.sleep(0.2)
        self.assertIn("every module unloaded", "".join(self.output))


class ServeCommand(unittest.TestCase):
    """gauge_host serve refuses what it cannot serve with one line and exit status 2."""

    def test_bad_input_is_refused_with_a_message(self):
        work = tempfile.mkdtemp(prefix="workbench_serve_")
        bad = os.path.join(work, "bad.cfg")
        with open(bad, "w") as f:
            f.write("[Window00]\nsize_mm=100\ngauge00=nothing!nothing, 0, 0\n")
        cases = [
            ([], "serve needs a panel configuration"),
            ([bad, "--gauges", DIST], "bad.cfg:3: no module file 'nothing.gau'"),
            ([DEMO_PANEL, "--port", "70000"], "bad port '70000'"),
            ([DEMO_PANEL, "--fly"], "unknown option '--fly'"),
            ([DEMO_PANEL, "--gauges", DIST, "--recording", bad], "bad.cfg:1: the header row"),
        ]
        for args, says in cases:
            result = wine("serve", *args)
            self.assertEqual(result.returncode, 2, (args, result.stderr))
            self.assertIn(says, result.stderr, args)
            self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
        shutil.rmtree(work, ignore_errors=True)

    def test_a_port_in_use_is_named_so(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        try:
            result = wine("serve", DEMO_PANEL, "--gauges", DIST, "--port", str(taken.getsockname()[1]))
        finally:
            taken.close()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("the port is in use", result.stderr)
        self.assertIn("--port 0 for any free one", result.stderr)


# --- The display view ---------------------------------------------------------------------------------------------

DISPLAY_SHOTS = os.path.join(BUILD, "tests")
# The state the screenshots show: powered, on the localizer and glideslope, DME 1 counting down, gear down.
SHOWN_STATE = [("0x305", 1), ("0x31", 1), ("0x2C", 1), ("0x6A", 1), ("0x355", 1), ("0x51", 93), ("0x356", 88),
               ("0x6B", 95), ("0x28", -30), ("0x29", 20), ("0x1F", 12.4), ("0x20", 118), ("0x176", 6),
               ("0x14C", 16383), ("0x14D", 16383), ("0x14E", 16383)]


def serve(*args, env=None):
    """gauge_host serve on the demo panel: the process, the address it says to open and the lines it printed."""
    server = subprocess.Popen(
        [WINE_RUN, PREFIX, HOST, "serve", DEMO_PANEL, "--gauges", DIST, "--answers", ANSWERS, *args],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    output = []
    found = threading.Event()
    where = []

    def read_output():
        for line in server.stdout:
            output.append(line)
            match = re.search(r"open (http://\S+)", line)
            if match and not found.is_set():
                where.append(match.group(1))
                found.set()
        found.set()

    threading.Thread(target=read_output, daemon=True).start()
    if not found.wait(120) or not where:
        server.kill()
        raise RuntimeError("the server did not say where it serves:\n" + "".join(output))
    return server, where[0], output


def stop(server):
    server.send_signal(signal.SIGINT)
    server.wait(60)


class DisplayPage:
    """What the tests do with a display view in Chromium."""

    def __init__(self, driver):
        self.driver = driver

    def script(self, code, *args):
        return self.driver.execute_script(code, *args)

    def wait_for(self, condition, what, seconds=WAIT):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if condition():
                return
            time.sleep(0.05)
        raise AssertionError(what)

    def open(self, address, width, height, ratio, touch=False):
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": width, "height": height, "deviceScaleFactor": ratio, "mobile": touch})
        self.driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": touch, "maxTouchPoints": 5})
        self.driver.get(address)

    def showing(self):
        self.wait_for(lambda: self.script("return window.display !== undefined && display.view !== null && "
                                          "display.pictures > 0"), "the display view shows nothing")
        return self.script("return display.view")

    def picture(self):
        """The canvas as the page drew it, pixel for pixel."""
        data = self.script("return document.getElementById('picture').toDataURL('image/png')")
        return Image.open(io.BytesIO(base64.b64decode(data.split(",", 1)[1]))).convert("RGBA")

    def page_point(self, x, y):
        """The page point (CSS pixels) over a pixel of the view's picture."""
        box = self.script("const r = document.getElementById('picture').getBoundingClientRect(); "
                          "return [r.left, r.top, r.width, r.height]")
        view = self.script("return display.view")
        return box[0] + (x + 0.5) * box[2] / view["width"], box[1] + (y + 0.5) * box[3] / view["height"]

    def touch(self, x, y, hold=0.0):
        """A finger on a pixel of the picture, lifted after `hold` seconds: down and up in one request to the
        driver, so that a slow machine cannot stretch a tap into a long press between two."""
        px, py = self.page_point(x, y)
        finger = PointerInput(interaction.POINTER_TOUCH, "finger")
        actions = ActionBuilder(self.driver, mouse=finger)
        actions.pointer_action.move_to_location(round(px), round(py)).pointer_down()
        if hold > 0:
            actions.pointer_action.pause(hold)
        actions.pointer_action.pointer_up()
        actions.perform()

    def notice(self):
        return self.script("const n = document.getElementById('notice'); return n.hidden ? null : n.textContent")


def area_centre(area):
    x, y, w, h = area["box"]
    return x + w // 2, y + h // 2


def host_values(address):
    """The session's values now, as a developer's page is greeted with them."""
    host = address.split("/")[2]
    socket = websocket_client.connect(f"ws://{host}/socket", origin=f"http://{host}")
    try:
        while True:
            kind, data = socket.receive()
            if kind == "text" and json.loads(data)["type"] == "values":
                return json.loads(data)["values"]
    finally:
        socket.close()


def set_values(address, values):
    """Sets the variables as the developer's page does, and waits until the host has them."""
    host = address.split("/")[2]
    socket = websocket_client.connect(f"ws://{host}/socket", origin=f"http://{host}")
    for token, value in values:
        socket.send_text(json.dumps({"type": "set", "token": token, "value": value}))
    wanted = dict(values)
    have = {}
    try:
        while any(have.get(token) != value for token, value in wanted.items()):
            kind, data = socket.receive()
            if kind == "text" and json.loads(data)["type"] == "values":
                have.update(json.loads(data)["values"])
    finally:
        socket.close()


class DisplayView(unittest.TestCase):
    """The display view in Chromium: a tablet, a phone and a monitor, touches and clicks, several views at once, and
    the host going away and coming back."""

    @classmethod
    def setUpClass(cls):
        cls.server, cls.url, cls.output = serve("--port", "0")
        cls.port = cls.url.split(":")[2].strip("/")
        cls.driver = browser()
        cls.page = DisplayPage(cls.driver)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        if cls.server.poll() is None:
            cls.server.kill()

    def shot(self, name):
        os.makedirs(DISPLAY_SHOTS, exist_ok=True)
        path = os.path.join(DISPLAY_SHOTS, f"display_{name}.png")
        self.driver.save_screenshot(path)
        print("screenshot:", path)

    def test_1_tablet_picture_fills_the_screen_and_a_tap_turns_the_course(self):
        set_values(self.url, SHOWN_STATE)
        self.page.open(self.url + "display", 1024, 768, 2, touch=True)
        view = self.page.showing()
        # The panel, 760 x 360, as wide as the tablet's 2048 device pixels.
        self.assertEqual((view["width"], view["height"]), (2048, round(2048 * 360 / 760)))
        self.assertEqual(self.page.script("return [document.getElementById('picture').width, "
                                          "document.getElementById('picture').getBoundingClientRect().width]"),
                         [2048, 1024])
        self.assertEqual(self.page.picture().size, (2048, 970))
        course = host_values(self.url)["0x356"]
        # The HSI's second mouse area is the course knob's upper half: a tap is a left click, a degree up.
        x, y = area_centre(view["areas"][1])
        self.page.touch(x, y)
        self.page.wait_for(lambda: host_values(self.url)["0x356"] == course + 1, "the tap did not turn the course")
        self.page.wait_for(lambda: self.page.script("return display.lastClick && display.lastClick.button") == "left",
                           "the tap was not a left click")
        # A finger held still is a right click.
        self.page.touch(x, y, hold=0.8)
        self.page.wait_for(lambda: self.page.script("return display.lastClick.button") == "right",
                           "a long press was not a right click")
        self.assertEqual(host_values(self.url)["0x356"], course + 1, "the right click turned the course")
        time.sleep(0.3)
        self.shot("tablet")

    def test_2_single_gauge_view_and_a_gauge_it_does_not_have(self):
        self.page.open(self.url + "display?gauge=rangereadout", 390, 844, 3, touch=True)
        view = self.page.showing()
        self.assertEqual(view["gauge"], "rangereadout")
        self.assertEqual((view["width"], view["height"]), (1170, round(1170 * 62 / 289)))
        self.assertEqual(self.page.picture().size, (1170, 251))
        self.page.open(self.url + "display?gauge=nosuch", 390, 844, 3, touch=True)
        self.page.wait_for(lambda: self.page.notice() and "no gauge 'nosuch'" in self.page.notice(),
                           "the page does not say the panel has no such gauge")
        self.page.open(self.url + "display?gauge=compasscard", 390, 844, 3, touch=True)
        self.assertEqual(self.page.showing()["width"], 1170)
        time.sleep(0.3)
        self.shot("phone")

    def test_3_pictures_decoded_on_the_page_are_the_hosts_own_pixel_for_pixel(self):
        set_values(self.url, SHOWN_STATE)
        self.page.open(self.url + "display", 760, 360, 2)
        self.assertEqual(self.page.showing()["width"], 1520)
        out = os.path.join(tempfile.mkdtemp(prefix="display_test_"), "panel.png")
        args = ["panel", DEMO_PANEL, "--gauges", DIST, "--answers", ANSWERS, "--scale", "2", "-o", out]
        for token, value in SHOWN_STATE:
            args += ["--set", f"{token}={value}"]
        result = wine(*args)
        self.assertEqual(result.returncode, 0, result.stderr)
        expected = Image.open(out).convert("RGBA")
        self.page.wait_for(lambda: self.page.picture().tobytes() == expected.tobytes(),
                           "the page's picture is not the host's own render of the same state", seconds=5)

    def test_4_two_views_and_the_developer_page_clicking_at_once(self):
        self.page.open(self.url + "display", 760, 360, 1)
        view = self.page.showing()
        host = self.url.split("/")[2]
        second = websocket_client.connect(f"ws://{host}/display/socket", origin=f"http://{host}")
        second.send_text(json.dumps({"type": "view", "width": 1520, "height": 720}))
        developer = websocket_client.connect(f"ws://{host}/socket", origin=f"http://{host}")
        course = host_values(self.url)["0x356"]
        x, y = area_centre(view["areas"][1])
        pictures = self.page.script("return display.pictures")
        # The three at once: the page's view, the second view at twice the size, the developer's page.
        self.page.script("display.socket.send(JSON.stringify({type: 'click', x: arguments[0], y: arguments[1]}))", x, y)
        second.send_text(json.dumps({"type": "click", "x": 2 * x, "y": 2 * y, "button": "left"}))
        developer.send_text(json.dumps({"type": "click", "x": x, "y": y, "button": "left"}))
        self.page.wait_for(lambda: host_values(self.url)["0x356"] == course + 3, "not every click turned the course")
        self.page.wait_for(lambda: self.page.script("return display.pictures") > pictures, "the view did not change")
        got = []
        while len(got) < 2:
            kind, data = second.receive()
            if kind == "binary":
                got.append(data)
        for s in (second, developer):
            s.close()

    def test_5_a_view_that_loses_the_host_says_so_and_comes_back(self):
        self.page.open(self.url + "display", 760, 360, 1)
        self.page.showing()
        stop(self.server)
        self.page.wait_for(lambda: self.page.notice() and "away" in self.page.notice(),
                           "the page does not say the host is away")
        self.assertIn("away", self.page.script("return document.getElementById('picture').className"))
        pictures = self.page.script("return display.pictures")
        type(self).server, _, type(self).output = serve("--port", self.port)
        self.page.wait_for(lambda: self.page.script("return display.pictures") > pictures and self.page.notice() is None,
                           "the page did not come back with the host")

    def test_6_monitor(self):
        set_values(self.url, SHOWN_STATE)
        self.page.open(self.url + "display", 1920, 1080, 1)
        self.assertEqual(self.page.showing()["width"], 1920)
        time.sleep(0.3)
        self.shot("monitor")


class ListeningDisplay(unittest.TestCase):
    """serve --listen: beyond this machine, every request and socket carries the access token; the Host and Origin
    checks hold for the listening address."""

    ADDRESS = "127.0.0.2"  # on the loopback network, so that nothing leaves the machine

    @classmethod
    def setUpClass(cls):
        cls.server, cls.url, cls.output = serve("--port", "0", "--listen", cls.ADDRESS)
        cls.base, _, query = cls.url.partition("?")
        cls.token = query.split("=", 1)[1]
        cls.host = cls.base.split("/")[2]

    @classmethod
    def tearDownClass(cls):
        if cls.server.poll() is None:
            cls.server.kill()

    def get(self, path, headers=None):
        request = urllib.request.Request(self.base.rstrip("/") + path, headers=headers or {})
        try:
            with urllib.request.urlopen(request, timeout=30) as answer:
                return answer.status, answer.read().decode(), dict(answer.headers)
        except urllib.error.HTTPError as refused:
            return refused.code, refused.read().decode(), dict(refused.headers)

    def test_the_address_printed_carries_a_random_128_bit_token(self):
        self.assertTrue(self.url.startswith(f"http://{self.ADDRESS}:"), self.url)
        self.assertRegex(self.token, r"^[0-9a-f]{32}$")
        said = "".join(self.output)
        self.assertIn(f"{self.base}display?token={self.token}", said)

    def test_requests_without_or_with_a_wrong_token_are_refused_and_say_why(self):
        for path in ["/display", "/display?token=" + "0" * 32, "/display?token=" + self.token[:-1],
                     "/display.js", "/", "/?token="]:
            status, body, _ = self.get(path)
            self.assertEqual(status, 403, path)
            self.assertIn("access token", body, path)
            self.assertNotIn(self.token, body, path)
        status, body, headers = self.get("/display?token=" + self.token)
        self.assertEqual(status, 200)
        self.assertIn("display.js", body)
        cookie = headers["Set-Cookie"].split(";")[0]
        self.assertEqual(self.get("/display.js", {"Cookie": cookie})[0], 200)
        self.assertEqual(self.get("/display.js", {"Cookie": cookie[:-1] + "x"})[0], 403)
        # Another name for this address (a name of another site pointed at it) is refused, token or not.
        status, _, _ = self.get("/display?token=" + self.token, {"Host": "evil.example:" + self.host.split(":")[1]})
        self.assertEqual(status, 403)

    def test_sockets_need_the_token_and_our_own_origin(self):
        origin = f"http://{self.host}"
        for path, origin_given in [("/display/socket", origin), ("/display/socket?token=" + "1" * 32, origin),
                                   ("/socket", origin), (f"/display/socket?token={self.token}", "http://evil.example"),
                                   (f"/socket?token={self.token}", "http://127.0.0.1:" + self.host.split(":")[1])]:
            with self.assertRaises(websocket_client.Refused, msg=(path, origin_given)):
                websocket_client.connect(f"ws://{self.host}{path}", origin=origin_given)
        socket = websocket_client.connect(f"ws://{self.host}/display/socket?token={self.token}", origin=origin)
        socket.send_text(json.dumps({"type": "view", "width": 380, "height": 180}))
        kinds = []
        while "binary" not in kinds:
            kind, data = socket.receive()
            kinds.append(json.loads(data)["type"] if kind == "text" else kind)
        self.assertIn("view", kinds)
        socket.close()

    def test_the_token_is_printed_once_and_never_logged(self):
        self.get("/display?token=" + "0" * 32)
        self.get("/display?token=" + self.token)
        time.sleep(0.3)
        lines = [line for line in self.output if self.token in line]
        self.assertEqual(len(lines), 2, "".join(self.output))
        self.assertTrue(all("open " in line or "display view" in line for line in lines), lines)

    def test_zz_a_page_whose_token_no_longer_holds_says_why(self):
        driver = browser()
        try:
            page = DisplayPage(driver)
            page.open(f"{self.base}display?token={self.token}", 760, 360, 1)
            page.showing()
            # The host starts again with another token: the page, still open, is refused and says so.
            port = self.host.split(":")[1]
            stop(self.server)
            env = dict(os.environ, GAUGE_HOST_TOKEN="another-token-of-this-test")
            type(self).server, _, type(self).output = serve("--port", port, "--listen", self.ADDRESS, env=env)
            page.wait_for(lambda: page.notice() and "refused" in page.notice() and "access token" in page.notice(),
                          "the page does not say the host refused it")
        finally:
            driver.quit()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *sys.argv[4:]], verbosity=2)

#!/usr/bin/python3
"""windows_package_test.py BUILD DIST SOURCE REGISTRY FACE: the Windows package as its user meets it. The zip is
made afresh, unzipped into an empty folder, and its commands run from that folder with no build tree in reach:
info, render and panel on the packaged modules and demo panel, then the workbench served on a free port, its page
fetched, and Ctrl-C."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.request
import zipfile

BUILD, DIST, SOURCE, REGISTRY, FACE = sys.argv[1:6]
WINE_RUN = os.path.join(SOURCE, "scripts", "wine_run")
PREFIX = os.path.join(BUILD, "wineprefix")


class WindowsPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="windows_package_")
        cls.zip = os.path.join(cls.work, "gauge-host-win32.zip")
        subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "tools", "package_windows"), "--dist", DIST,
                        "--source", SOURCE, "--registry", REGISTRY, "--face", FACE, "-o", cls.zip], check=True)
        cls.folder = os.path.join(cls.work, "unzipped")
        os.makedirs(cls.folder)
        with zipfile.ZipFile(cls.zip) as package:
            package.extractall(cls.folder)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def host(self, *args, **kwargs):
        return subprocess.run([WINE_RUN, PREFIX, os.path.join(self.folder, "gauge_host.exe"), *args],
                              cwd=self.folder, capture_output=True, text=True, timeout=120, **kwargs)

    def test_the_package_holds_the_host_the_page_the_face_the_tables_the_demo_panel_and_the_modules(self):
        with zipfile.ZipFile(self.zip) as package:
            names = set(package.namelist())
        for name in ["gauge_host.exe", "workbench/index.html", "workbench/workbench.js", "workbench/workbench.css",
                     "fonts/" + os.path.basename(FACE), "panels/answers.txt", "panels/flightgear.map",
                     "panels/demo/panel.cfg", "panels/demo/panel_background.bmp", "README.txt",
                     "compasscard.gau", "compasscard.variables.txt", "compasscard.lines.txt", "tankvalve.gau"]:
            self.assertIn(name, names)
        self.assertFalse([n for n in names if n.startswith(("/", "..")) or "/../" in n], "entries outside the folder")

    def test_info_render_and_panel_run_from_the_folder(self):
        info = self.host("info", "compasscard.gau")
        self.assertEqual(info.returncode, 0, info.stderr)
        self.assertIn("declared in compasscard.variables.txt", info.stdout)
        render = self.host("render", "rangereadout.gau", "--set", "0x305=1", "--set", "0x1F=12.5", "-o", "dme.png")
        self.assertEqual(render.returncode, 0, render.stderr)
        self.assertTrue(os.path.getsize(os.path.join(self.folder, "dme.png")) > 0)
        panel = self.host("panel", r"panels\demo\panel.cfg", "--click", "601,176", "-o", "panel.png")
        self.assertEqual(panel.returncode, 0, panel.stderr)
        self.assertEqual(panel.stderr, "")
        self.assertIn("0x101A6 value 0: fuel_selector 0 -> 1", panel.stdout)

    def test_serve_shows_the_page_and_stops_on_ctrl_c(self):
        server = subprocess.Popen([WINE_RUN, PREFIX, os.path.join(self.folder, "gauge_host.exe"), "serve",
                                   r"panels\demo\panel.cfg", "--port", "0"], cwd=self.folder,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        output, found, url = [], threading.Event(), []

        def read():
            for line in server.stdout:
                output.append(line)
                match = re.search(r"open (http://127\.0\.0\.1:\d+/)", line)
                if match and not found.is_set():
                    url.append(match.group(1))
                    found.set()
            found.set()

        threading.Thread(target=read, daemon=True).start()
        try:
            self.assertTrue(found.wait(120) and url, "".join(output))
            with urllib.request.urlopen(url[0], timeout=30) as page:
                self.assertIn(b"<canvas", page.read())
            with urllib.request.urlopen(url[0] + "workbench.js", timeout=30) as script:
                self.assertIn(b"WebSocket", script.read())
        finally:
            server.send_signal(signal.SIGINT)
            self.assertEqual(server.wait(60), 0, "".join(output))
        self.assertIn("every module unloaded", "".join(output))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)

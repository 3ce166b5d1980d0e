#!/usr/bin/python3
"""Every file the host writes is written whole or not at all: gauge_host's commands run against a disk that fills
up part way through a write, and against a FlightGear that never answers. A file already at the output path must
be left byte for byte as it was, a new file is either a whole PNG or CSV or absent, and no temporary file is left.

The full disk is a small tmpfs mounted for the test where the machine allows mounting one (as root); elsewhere a
file size limit (ulimit -f) makes the write fail part way, as a full disk does.

usage: safe_writes_test.py BUILD_DIR DIST_DIR SOURCE_DIR [unittest options]
"""
import csv
import io
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from PIL import Image

BUILD, DIST, SOURCE = (os.path.abspath(p) for p in sys.argv[1:4])
WINE_RUN = os.path.join(SOURCE, "scripts", "wine_run")
PREFIX = os.path.join(BUILD, "wineprefix")
HOST = os.path.join(DIST, "gauge_host.exe")
DEMO_PANEL = os.path.join(DIST, "panels", "demo", "panel.cfg")
ANSWERS = os.path.join(SOURCE, "panels", "answers.txt")
STANDIN = os.path.join(SOURCE, "tests", "flightgear", "standin.py")
FLIGHTGEAR_MAP = os.path.join(SOURCE, "panels", "flightgear.map")
ROOM = 48 * 1024  # bytes left free on the full disk: less than any output below needs


def remove_earlier_disks(parent):
    """The full disks of earlier runs that were cut off before they could unmount theirs."""
    for name in os.listdir(parent):
        folder = os.path.join(parent, name)
        if name.startswith("full_disk_") and os.path.isdir(folder):
            if os.path.ismount(folder):
                subprocess.run(["umount", folder], capture_output=True)
            shutil.rmtree(folder, ignore_errors=True)


class full_disk:
    """A folder on which only ROOM more bytes fit: a tmpfs of its own, else a file size limit for the host."""

    def __init__(self, parent):
        self.folder = tempfile.mkdtemp(prefix="full_disk_", dir=parent)
        self.mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", self.folder],
                                      capture_output=True).returncode == 0
        self.how = "a 4 MB tmpfs" if self.mounted else "a file size limit of %d bytes" % ROOM

    def fill(self, room=ROOM):
        """Takes up all but room bytes of the tmpfs (the limit needs no filling)."""
        if not self.mounted:
            return
        free = shutil.disk_usage(self.folder).free
        with open(os.path.join(self.folder, "filler"), "wb") as filler:
            filler.write(b"\0" * max(0, free - room))

    def host(self, *args):
        if self.mounted:
            command = [WINE_RUN, PREFIX, HOST, *args]
        else:
            # The Wine server starts first without the limit: it outlives the run and writes the prefix's files.
            subprocess.run([WINE_RUN, PREFIX, "--prepare"], check=True)
            command = ["bash", "-c", 'trap "" XFSZ; ulimit -f %d; exec "$@"' % (ROOM // 1024), "limited",
                       WINE_RUN, PREFIX, HOST, *args]
        return subprocess.run(command, capture_output=True, text=True, timeout=180)

    def close(self):
        if self.mounted:
            subprocess.run(["umount", self.folder])
        shutil.rmtree(self.folder, ignore_errors=True)


def leftovers(folder):
    return [name for _, _, files in os.walk(folder) for name in files if name.endswith(".partial")]


def whole_png(path):
    with open(path, "rb") as f:
        Image.open(io.BytesIO(f.read())).load()


class SafeWrites(unittest.TestCase):
    def setUp(self):
        self.disk = full_disk(os.path.join(BUILD, "tests"))
        print("the full disk: " + self.disk.how, file=sys.stderr)

    def tearDown(self):
        self.disk.close()

    def earlier(self, name, content):
        path = os.path.join(self.disk.folder, name)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def assert_refused(self, run, path, earlier=None):
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn("cannot write " + path, run.stderr)
        self.assertEqual(leftovers(self.disk.folder), [])
        if earlier is not None:
            with open(path, "rb") as f:
                self.assertEqual(f.read(), earlier, "the earlier file was changed")
            self.assertIn("the file there is left as it was", run.stderr)

    def test_a_picture_over_an_earlier_one(self):
        earlier = b"\x89PNG an earlier picture" * 100
        out = self.earlier("panel.png", earlier)
        self.disk.fill()
        run = self.disk.host("panel", DEMO_PANEL, "--gauges", DIST, "--answers", ANSWERS, "--scale", "2", "-o", out)
        self.assert_refused(run, out, earlier)

    def test_the_frames_of_a_recording(self):
        frames = os.path.join(self.disk.folder, "frames")
        # Room for two and a half of the demo panel's frames (about 90 KB each) on the tmpfs.
        self.disk.fill(220 * 1024)
        flight = os.path.join(SOURCE, "panels", "demo", "approach.csv")
        run = self.disk.host("panel", DEMO_PANEL, "--gauges", DIST, "--answers", ANSWERS, "--recording", flight,
                             "--fps", "1", "-o", frames)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn("cannot write " + frames + "/frame_", run.stderr)
        self.assertEqual(leftovers(self.disk.folder), [])
        written = sorted(os.listdir(frames))
        for name in written:
            whole_png(os.path.join(frames, name))
        print("%d whole frames before the disk was full" % len(written), file=sys.stderr)

    def test_a_flightgear_recording_over_an_earlier_one(self):
        earlier = b"time,0x51\n0,1\n1,2\n"
        out = self.earlier("flight.csv", earlier)
        self.disk.fill()
        port_file = os.path.join(BUILD, "tests", "safe_writes_standin.port")
        if os.path.exists(port_file):
            os.remove(port_file)
        standin = subprocess.Popen([sys.executable, STANDIN, "--port-file", port_file, "--lifetime", "300"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            port = ""
            for _ in range(200):
                if os.path.exists(port_file):
                    with open(port_file) as f:
                        port = f.read().strip()
                if port:
                    break
                time.sleep(0.05)
            address = "127.0.0.1:" + port
            # Two hours of rows at a hundred a second do not fit in the room left.
            run = self.disk.host("flightgear", "record", "--map", FLIGHTGEAR_MAP, "--flightgear", address, "--seconds", "7200",
                                 "--rate", "100", "-o", out)
        finally:
            standin.kill()
            standin.wait()
        self.assert_refused(run, out, earlier)

    def test_a_flightgear_recording_without_flightgear(self):
        earlier = b"time,0x51\n0,1\n1,2\n"
        out = self.earlier("flight.csv", earlier)
        # Port 1 on this machine: nothing listens there.
        run = self.disk.host("flightgear", "record", "--map", FLIGHTGEAR_MAP, "--flightgear", "127.0.0.1:1", "--wait", "1", "-o", out)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn(out + " is not written", run.stderr)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), earlier)
        self.assertEqual(leftovers(self.disk.folder), [])


if __name__ == "__main__":
    remove_earlier_disks(os.path.join(BUILD, "tests"))
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)

"""Headless Chromium for the workbench's browser tests, its bench and the FlightGear run, started one way.

The browser and its driver are found in the settings CHROMIUM and CHROMEDRIVER, else on PATH (Debian's
chromium and chromium-driver). The flags keep Chromium from reaching out to the network at start, which a closed
machine refuses many times over; --no-sandbox only when running as root, where Chromium will not start without it.
"""
import os
import shutil
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service

FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--window-size=1500,950"]


def find(setting, *names):
    """The program the setting names, else the first of the names on PATH."""
    if os.environ.get(setting):
        return os.environ[setting]
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    raise RuntimeError("no %s found: install it or set %s" % (" or ".join(names), setting))


def start(purpose):
    """A new headless Chromium under Selenium, with a fresh profile in a temporary folder named for the purpose."""
    options = Options()
    for flag in FLAGS:
        options.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.add_argument("--user-data-dir=" + tempfile.mkdtemp(prefix=purpose + "_chromium_"))
    options.binary_location = find("CHROMIUM", "chromium", "chromium-browser")
    return webdriver.Chrome(service=Service(find("CHROMEDRIVER", "chromedriver")), options=options)

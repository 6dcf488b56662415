"""Headless Chromium driven over the DevTools protocol: a page to evaluate scripts in, click
through, hand files to and take screenshots of. Every wait is bounded."""

import asyncio
import base64
import itertools
import json
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.request

import websockets

from front_helpers import stop_process
from process_output import ProcessOutput

START_WAIT_S = 60
PROFILE_REMOVE_WAIT_S = 10


def chromium_path():
    path = os.environ.get("ZORVI_CHROMIUM") or shutil.which("chromium")
    if not path:
        raise RuntimeError("chromium not found on PATH (bash tools/install-deps.sh installs it; "
                           "ZORVI_CHROMIUM names another)")
    return path


class Browser:
    """One Chromium process with a fresh profile; `flags` are added to its command line."""

    def __init__(self, flags=()):
        self.profile = tempfile.TemporaryDirectory()
        self.log = ProcessOutput()
        args = [chromium_path(), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                f"--user-data-dir={self.profile.name}", "--remote-debugging-port=0", *flags,
                "about:blank"]
        # Chromium will not start as root with its sandbox; users are not root.
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        try:
            # Its own process group, so that close() reaches the helpers it forks too.
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                         stdout=self.log.for_child(), stderr=subprocess.STDOUT,
                                         start_new_session=True)
        finally:
            self.log.started()
        try:
            self.port = self._devtools_port()
        except BaseException:
            self.close()
            raise

    def _devtools_port(self):
        active = pathlib.Path(self.profile.name) / "DevToolsActivePort"
        deadline = time.monotonic() + START_WAIT_S
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("chromium ended at start:\n" + self.output())
            lines = active.read_text().splitlines() if active.exists() else []
            if len(lines) >= 2:
                return int(lines[0])
            time.sleep(0.1)
        raise RuntimeError("chromium did not open its DevTools port:\n" + self.output())

    def output(self):
        return self.log.text()[-4000:]

    def page_socket_url(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/json/list", timeout=10) as r:
            targets = json.load(r)
        return next(t["webSocketDebuggerUrl"] for t in targets if t["type"] == "page")

    def close(self):
        stop_process(self.proc)
        # Helpers that outlive the browser (the crash handler, a renderer) may still be writing
        # into the profile: end the group, then remove the profile once they have let go of it.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        self.log.close()
        deadline = time.monotonic() + PROFILE_REMOVE_WAIT_S
        while True:
            try:
                self.profile.cleanup()
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class PageError(Exception):
    pass


class Page:
    """The DevTools session of one page."""

    def __init__(self, ws):
        self.ws = ws
        self.ids = itertools.count(1)

    @classmethod
    async def open(cls, browser):
        ws = await websockets.connect(browser.page_socket_url(), max_size=None, ping_interval=None)
        return cls(ws)

    async def call(self, method, **params):
        mid = next(self.ids)
        await self.ws.send(json.dumps({"id": mid, "method": method, "params": params}))
        while True:
            reply = json.loads(await self.ws.recv())
            if reply.get("id") == mid:
                if "error" in reply:
                    raise PageError(f"{method}: {reply['error']}")
                return reply.get("result", {})

    async def evaluate(self, expression):
        """The value of `expression` (awaited when it is a promise), run as from a user gesture."""
        result = await self.call("Runtime.evaluate", expression=expression, awaitPromise=True,
                                 returnByValue=True, userGesture=True)
        if "exceptionDetails" in result:
            raise PageError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    async def wait_for(self, expression, timeout_s, what):
        """Polls `expression` until it is truthy; its last value is in the failure."""
        deadline = time.monotonic() + timeout_s
        value = None
        while time.monotonic() < deadline:
            value = await self.evaluate(expression)
            if value:
                return value
            await asyncio.sleep(0.2)
        raise PageError(f"{what}: still {value!r} after {timeout_s} s")

    async def navigate(self, url):
        await self.call("Page.enable")
        await self.call("Page.navigate", url=url)
        await self.wait_for("document.readyState === 'complete'", 30, "page load")

    async def set_files(self, selector, paths):
        root = await self.call("DOM.getDocument")
        node = await self.call("DOM.querySelector", nodeId=root["root"]["nodeId"],
                               selector=selector)
        await self.call("DOM.setFileInputFiles", nodeId=node["nodeId"],
                        files=[str(p) for p in paths])

    async def screenshot(self, path):
        shot = await self.call("Page.captureScreenshot", format="png", captureBeyondViewport=True)
        pathlib.Path(path).write_bytes(base64.b64decode(shot["data"]))

    async def close(self):
        await self.ws.close()

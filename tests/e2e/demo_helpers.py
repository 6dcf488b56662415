"""The demo started by tools/run-demo.sh in a folder laid out like the clone, and the clients
under tools/clients run from there as the README runs them."""

import json
import os
import pathlib
import subprocess
import tempfile

from front_helpers import reserved_port, start_demo, stop_process

SOURCE = pathlib.Path(os.environ.get("ZORVI_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
RUN_TIMEOUT_S = 180


def ffprobe_stream(path):
    p = subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-of", "json", str(path)],
                       capture_output=True, text=True, timeout=60, check=True)
    return json.loads(p.stdout)["streams"][0]


def run(args, cwd=None, env=None, timeout=RUN_TIMEOUT_S):
    return subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=timeout)


def client(name, *args, root):
    """A client run from `root` as the README runs it, so that its defaults are `root`'s."""
    return run(["/usr/bin/python3", f"tools/clients/{name}", *args], cwd=root)


class Demo:
    """The demo in a folder laid out like the clone."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self.dir.name)
        (self.root / "tools").symlink_to(SOURCE / "tools")
        (self.root / "build" / "demo").mkdir(parents=True)
        with reserved_port() as reservation:
            self.port = reservation.getsockname()[1]
            self.proc = start_demo(SOURCE, self.port, self.root / "build" / "demo")
        self.key = (self.root / "build" / "demo" / "api-key").read_text()

    def url(self, path):
        return f"ws://127.0.0.1:{self.port}{path}"

    def close(self):
        stop_process(self.proc)
        self.dir.cleanup()

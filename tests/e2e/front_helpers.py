"""Starting the real zorvi-server on loopback for end-to-end tests, with bounded waits."""

import os
import pathlib
import re
import socket
import subprocess
import tempfile
import time

from process_output import ProcessOutput

SERVER = os.environ.get("ZORVI_SERVER", "build/server/zorvi-server")
WAIT_S = 30


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def reserved_port():
    """A socket bound to a free loopback port and never listening: the server, which allows
    address reuse, binds the port beside it, while no other test's free_port() can be given the
    port in the seconds the server takes to load its models before it binds."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    return s


def run(args, timeout=WAIT_S, env=None):
    """Runs the server binary to completion: (status, stdout, stderr)."""
    p = subprocess.run([SERVER, *args], capture_output=True, timeout=timeout, env=env)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def write_config(directory, static_dir=None, extra=""):
    directory = pathlib.Path(directory)
    static_dir = static_dir or directory / "static"
    path = directory / "config.toml"
    path.write_text(
        f'static_dir = "{static_dir}"\n'
        f'log_dir = "{directory / "logs"}"\n'
        'instance_name = "e2e"\n'
        'authorized_ids = ["secret-key"]\n' + extra)
    return path


class Worker:
    """A running `worker` on 127.0.0.1; stopped by its own process id."""

    def __init__(self, config, extra_args=(), port=None, env=None, wait_s=WAIT_S):
        reservation = None if port else reserved_port()
        self.port = port or reservation.getsockname()[1]
        try:
            self._start(config, extra_args, env, wait_s)
        finally:
            if reservation is not None:
                reservation.close()

    def _start(self, config, extra_args, env, wait_s):
        self.out = ProcessOutput()
        try:
            self.proc = subprocess.Popen(
                [SERVER, "worker", "--cpu", "--config", str(config), "-a", "127.0.0.1",
                 "-p", str(self.port), *extra_args],
                stdout=self.out.for_child(), stderr=subprocess.STDOUT, env=env)
        finally:
            self.out.started()
        deadline = time.monotonic() + wait_s
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("server ended early:\n" + self.output())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("server did not listen in time")

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def output(self):
        return self.out.text()

    def output_when(self, check, within):
        """The output once `check` holds for it, or as it is after `within` seconds: records
        reach it through the server's background writer, a little after what they tell of."""
        deadline = time.monotonic() + within
        while not check(self.output()) and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.output()

    def stop(self):
        stop_process(self.proc)
        self.out.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def start_demo(source, port, state_dir, env=None, wait_s=180):
    """tools/run-demo.sh of `source` on `port`, its state in `state_dir`: the process once it
    listens. ZORVI_DEMO_MODELS in the environment names models made beforehand."""
    proc = subprocess.Popen(
        ["bash", str(pathlib.Path(source) / "tools" / "run-demo.sh")],
        env={**os.environ, "ZORVI_SERVER": SERVER, "ZORVI_DEMO_DIR": str(state_dir),
             "PORT": str(port), "OMP_NUM_THREADS": "2", **(env or {})},
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + wait_s
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return proc
        except OSError:
            time.sleep(0.05)
    stop_process(proc)
    raise RuntimeError("demo did not listen")


def stop_process(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)


def curl(*args, timeout=WAIT_S):
    """curl with a bounded time: (status code, headers text, body bytes)."""
    with tempfile.NamedTemporaryFile() as headers:
        p = subprocess.run(
            ["curl", "-s", "-g", "--path-as-is", "--max-time", str(timeout), "-D", headers.name,
             "-o", "-", *args],
            capture_output=True, timeout=timeout + 5)
        text = pathlib.Path(headers.name).read_text(errors="replace")
    status_lines = [line for line in text.splitlines() if line.startswith("HTTP/")]
    status = int(status_lines[-1].split()[1]) if status_lines else 0
    return status, text, p.stdout


def demo_models(scratch, env=None):
    """The demo model folder: ZORVI_DEMO_MODELS when it already holds them, else made once under
    `scratch` by tools/make_demo_models."""
    models = pathlib.Path(os.environ.get("ZORVI_DEMO_MODELS", pathlib.Path(scratch) / "models"))
    if not (models / "models.toml").exists():
        binary_dir = pathlib.Path(os.environ.get("ZORVI_BINARY_DIR", "build"))
        subprocess.run([str(binary_dir / "tools" / "make_demo_models"), str(models)],
                       check=True, stdout=subprocess.DEVNULL, timeout=300, env=env)
    return models


def model_table(models_toml, name, prefix):
    """The `[name]` table of the generated models.toml, renamed to live under `prefix`."""
    text = models_toml.split(f"# {name}\n", 1)[1].split("\n# ", 1)[0]
    return text.replace(f"[{name}.", f"[{prefix}.").replace(f"[{name}]", f"[{prefix}]")


def raw_handshake(port, path, headers):
    """One upgrade request over a plain socket: (status, body bytes). Header values are bytes so
    that a non-ASCII byte can be sent as it is."""
    lines = [f"GET {path} HTTP/1.1".encode(), b"Host: 127.0.0.1", b"Upgrade: websocket",
             b"Connection: Upgrade", b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
             b"Sec-WebSocket-Version: 13"]
    lines += [name.encode() + b": " + value for name, value in headers.items()]
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"\r\n".join(lines) + b"\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        status = int(head.split()[1])
        length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
        want = int(length.group(1)) if length else 0
        while len(body) < want:
            chunk = s.recv(65536)
            if not chunk:
                break
            body += chunk
    return status, body

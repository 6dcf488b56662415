"""Clients that leave and an operator's low descriptor limit, against a worker with a demo "Tts"
module (preloaded voice "demo") and a demo "BatchedAsr" module of two slots, started under a
descriptor limit of 200 (soft) and 480 (hard).

The checks are on what the server does for clients that are gone (no synthesis, an emptied
slot), on the voice files being read before the synthesis permit is waited for, and on the
descriptors it keeps back; every wait is bounded.
"""

import asyncio
import json
import pathlib
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import websockets

import front_helpers
from asr_helpers import FEW_THREADS, KEY
from front_helpers import Worker, curl, demo_models, model_table, write_config
from tts_helpers import make_voice_dir, tts_log_pairs, tts_module

TTS = "/api/tts-r"
BASR = "/api/asr-r"
SOFT, HARD = 200, 480
START_WAIT_S = 180
IO_TIMEOUT = 120
SETTLE_S = 60
DEPARTED = "departed client words"


def batched_module(models):
    toml = (models / "models.toml").read_text()
    return (f'[modules.basr]\ntype = "BatchedAsr"\npath = "{BASR}"\nbatch_size = 2\n'
            f'lm_model_file = "{models / "lm-stt.safetensors"}"\n'
            f'text_tokenizer_file = "{models / "tokenizer.model"}"\n'
            f'audio_tokenizer_file = "{models / "codec.safetensors"}"\n'
            'temperature = 0\nasr_delay_in_tokens = 3\nconditioning_delay = 0.5\n\n' +
            model_table(toml, "stt", "modules.basr.model") + "\n")


def limited_server(directory):
    """A launcher that starts the real server under the descriptor limit."""
    launcher = pathlib.Path(directory) / "limited-server"
    launcher.write_text(
        f"#!{sys.executable}\nimport os, resource, sys\n"
        f"resource.setrlimit(resource.RLIMIT_NOFILE, ({SOFT}, {HARD}))\n"
        f"os.execv({front_helpers.SERVER!r}, [{front_helpers.SERVER!r}] + sys.argv[1:])\n")
    launcher.chmod(0o755)
    return str(launcher)


def raw_post(port, path, body, headers=()):
    """Sends one POST and returns the open socket without reading the reply."""
    s = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
    head = [f"POST {path} HTTP/1.1", "Host: 127.0.0.1", f"Content-Length: {len(body)}",
            f"varnok-api-key: {KEY}", *headers]
    s.sendall(("\r\n".join(head) + "\r\n\r\n").encode() + body)
    return s


def tts_query(text, **fields):
    q = {"text": [text], "seed": 42, "temperature": 0.8, "top_k": 250, "max_seq_len": 8}
    q.update(fields)
    return q


def wait_until(condition, within=SETTLE_S):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.2)
    return condition()


class Robustness(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = pathlib.Path(tempfile.mkdtemp(prefix="zorvi_robust_"))
        cls.models = demo_models(cls.dir, env=FEW_THREADS)
        cls.voice_dir = make_voice_dir(cls.dir)
        (cls.dir / "static").mkdir()
        (cls.dir / "static" / "hello.txt").write_text("hello\n")
        cls.logs = cls.dir / "logs"
        modules = (tts_module("tts", TTS, cls.models, cls.voice_dir,
                              {"demo": cls.models / "voice.safetensors"}) +
                   batched_module(cls.models))
        config = write_config(cls.dir, extra=modules)
        server = front_helpers.SERVER
        front_helpers.SERVER = limited_server(cls.dir)
        try:
            cls.worker = Worker(config, env=FEW_THREADS, wait_s=START_WAIT_S)
        finally:
            front_helpers.SERVER = server
        cls.port = cls.worker.port

    @classmethod
    def tearDownClass(cls):
        cls.worker.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def output(self):
        """The server's log without its colours."""
        return re.sub(r"\x1b\[[0-9;]*m", "", self.worker.output())

    def get(self, path):
        return curl(f"http://127.0.0.1:{self.port}{path}", timeout=30)

    def used_slots(self):
        status, _, body = self.get("/api/modules_info")
        self.assertEqual(status, 200)
        (entry,) = [m for m in json.loads(body) if m.get("path") == BASR]
        return int(entry["used_slots"])

    def post_tts(self, body, timeout=IO_TIMEOUT):
        return curl("-X", "POST", "-H", f"varnok-api-key: {KEY}", "-H",
                    "Content-Type: application/json", "--data-binary", json.dumps(body),
                    f"http://127.0.0.1:{self.port}{TTS}", timeout=timeout)

    def test_descriptor_limit_is_raised_and_a_reserve_kept(self):
        limits = pathlib.Path(f"/proc/{self.worker.proc.pid}/limits").read_text()
        (line,) = [l for l in limits.splitlines() if l.startswith("Max open files")]
        self.assertEqual(line.split()[3:5], [str(HARD), str(HARD)])
        self.assertRegex(self.output(), rf"file descriptor limit.*limit={HARD}")

        keep_alive = socket.create_connection(("127.0.0.1", self.port), timeout=30)

        def static_file_on(s):
            """The status line of a GET of the static file, its body read whole."""
            s.sendall(b"GET /hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = s.recv(65536)
                if not chunk:
                    return data.split(b"\r\n", 1)[0]
                data += chunk
            head, body = data.split(b"\r\n\r\n", 1)
            length = [int(l.split(b":")[1]) for l in head.split(b"\r\n")
                      if l.lower().startswith(b"content-length:")]
            while length and len(body) < length[0]:
                body += s.recv(65536)
            return head.split(b"\r\n", 1)[0]

        self.assertEqual(static_file_on(keep_alive), b"HTTP/1.1 200 OK")
        idle = []
        try:
            for _ in range(HARD + 50):
                idle.append(socket.create_connection(("127.0.0.1", self.port), timeout=10))
            self.assertTrue(wait_until(
                lambda: "too few file descriptors left" in self.output()))
            # The connection already served still opens files: descriptors were kept for it.
            self.assertEqual(static_file_on(keep_alive), b"HTTP/1.1 200 OK")
        finally:
            for s in idle:
                s.close()
            keep_alive.close()
        # Accepting again once the idle clients have gone.
        self.assertTrue(wait_until(lambda: self.get("/hello.txt")[0] == 200))
        self.assertIsNone(self.worker.proc.poll())

    def test_a_departed_poster_frees_its_slot(self):
        # 29 minutes of silence at 24 kHz in large FLAC frames: a body of kilobytes, far more
        # audio than the test waits for.
        flac = self.dir / "long.flac"
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "anullsrc=r=24000:cl=mono", "-t", "1740", "-c:a", "flac",
                        "-frame_size", "65535", str(flac)], check=True, timeout=300)
        self.assertTrue(wait_until(lambda: self.used_slots() == 0))
        s = raw_post(self.port, BASR, flac.read_bytes())
        try:
            self.assertTrue(wait_until(lambda: self.used_slots() == 1))
        finally:
            s.close()
        self.assertTrue(wait_until(lambda: self.used_slots() == 0), "the slot stayed in use")
        self.assertIn("client gone, transcription dropped", self.output())

    def test_requests_of_departed_clients_are_not_synthesised(self):
        before = tts_log_pairs(self.logs)

        async def scenario():
            url = (f"ws://127.0.0.1:{self.port}{TTS}_streaming?auth_id={KEY}&voice=demo"
                   "&max_seq_len=1000&format=Pcm")
            # No queue bound: the close is seen as soon as it arrives.
            async with websockets.connect(url, max_size=None, max_queue=None, ping_interval=None,
                                          open_timeout=30, close_timeout=30) as ws:
                await ws.send("hello world and more words to say")
                await asyncio.wait_for(ws.recv(), IO_TIMEOUT)  # the stream holds the permit
                loop = asyncio.get_running_loop()
                # Voices are read before the permit: a bad one is refused while the stream runs.
                status, _, body = await loop.run_in_executor(None, lambda: self.post_tts(
                    tts_query("x", voices=["mono24.wav", "missing.wav"]),
                    timeout=60))
                stream_open = ws.close_code is None
                # Posted over HTTP/1.1 and over HTTP/2, then left before the permit came.
                query = json.dumps(tts_query(DEPARTED, voice="demo"))
                for _ in range(4):
                    raw_post(self.port, TTS, query.encode(),
                             ["Content-Type: application/json"]).close()
                h2 = subprocess.Popen(
                    ["curl", "-s", "--http2-prior-knowledge", "--parallel", "-X", "POST", "-H",
                     f"varnok-api-key: {KEY}", "-H", "Content-Type: application/json",
                     "--data-binary", query, "--max-time", "2", *[
                         f"http://127.0.0.1:{self.port}{TTS}"] * 4],
                    stdout=subprocess.DEVNULL)
                await loop.run_in_executor(None, h2.wait)
                return status, body, stream_open

        status, body, stream_open = asyncio.run(asyncio.wait_for(scenario(), IO_TIMEOUT * 2))
        self.assertNotEqual(status, 200)
        self.assertIn(b"No such file or directory", body)
        self.assertTrue(stream_open, "the refusal waited for the stream's permit")
        # The module serves the next request; the departed ones left no session log.
        self.assertEqual(self.post_tts(tts_query("after", voice="demo"))[0],
                         200)
        # A posted synthesis logs its query's text.
        texts = [json.loads(pathlib.Path(str(p[0]) + ".json").read_text()).get("text")
                 for p in tts_log_pairs(self.logs) if p not in before]
        self.assertNotIn([DEPARTED], texts)
        self.assertIn(["after"], texts)
        self.assertIn("client gone before the synthesis started", self.output())

    def test_logs_are_private(self):
        self.assertTrue(wait_until(lambda: any(self.logs.iterdir())))
        self.assertEqual(stat.S_IMODE(self.logs.stat().st_mode), 0o700)
        for p in self.logs.rglob("*"):
            if p.is_file():
                self.assertEqual(stat.S_IMODE(p.stat().st_mode), 0o600, p)


if __name__ == "__main__":
    unittest.main()

"""Python speech-to-text modules ("PyBatchedAsr") against a worker whose modules run the
numpy-only echo script (py_asr_echo.py): a slot's text token is its frame's first sample times
128, so the words a client gets back are known in advance and decoded here with the same demo
tokenizer (python3-sentencepiece)."""

import asyncio
import contextlib
import json
import os
import pathlib
import shutil
import re
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.request

import msgpack
import numpy as np
import sentencepiece
import websockets

from asr_helpers import FRAME, KEY, RATE, audio, demo_models, marker, ogg
from front_helpers import Worker, curl, raw_handshake, write_config
from test_py_post import write_wav

HERE = pathlib.Path(__file__).parent
ECHO = HERE / "py_asr_echo.py"
SCALE = 128
RAISE, RESTRIDE, FREEZE = -0.5, -0.25, -0.75
DELAY = 2  # the server's and the script's asr_delay_in_tokens
IO_TIMEOUT = 60
SETTLE_S = 20
REFUSAL = {"type": "Error", "message": "no free channels"}
STEP_FAILED = {"type": "Error", "message": "model step failed"}
SOURCE = pathlib.Path(os.environ.get("ZORVI_SOURCE_DIR", HERE.parents[1]))
ENV = {**os.environ, "NO_COLOR": "1", "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "2",
       "PYTHONPATH": str(SOURCE / "tests" / "py_stand_in")}


def module(name, tokenizer, batch_size, extra="", script=ECHO):
    script = f'script = "{script}"\n' if script else ""
    return (f'[modules.{name}]\ntype = "PyBatchedAsr"\npath = "/api/{name}"\n'
            f'{script}batch_size = {batch_size}\n'
            f'text_tokenizer_file = "{tokenizer}"\nasr_delay_in_tokens = {DELAY}\n{extra}'
            f'[modules.{name}.py]\ndevice = "cpu"\nasr_delay_in_tokens = {DELAY}\n')


def frames(tokens):
    """One 1920-sample frame per token, every sample at the token's level."""
    return np.concatenate([np.full(FRAME, t / SCALE, np.float32) for t in tokens])


def words_of(tokens, tokenizer):
    """What the loop makes of the tokens of a connection's steps with data, in order."""
    out, word, start = [], [], 0
    for count, t in enumerate(tokens, start=1):
        if t in (0, 3):
            if word:
                out += [{"type": "Word", "text": tokenizer.decode(word), "start_time": start / 12.5},
                        {"type": "EndWord", "stop_time": count / 12.5}]
            word = []
        else:
            if not word:
                start = count
            word.append(t)
    return out


def decode(data):
    return msgpack.unpackb(data, raw=False)


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, IO_TIMEOUT))


class PyAsr(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = pathlib.Path(tempfile.mkdtemp(prefix="zorvi_py_asr_"))
        cls.addClassCleanup(shutil.rmtree, cls.dir, ignore_errors=True)
        tokenizer = cls.tokenizer = demo_models(cls.dir) / "tokenizer.model"
        cls.sp = sentencepiece.SentencePieceProcessor(model_file=str(tokenizer))
        modules = (module("echo", tokenizer, 2) +
                   module("one", tokenizer, 1, "post_slot_tries = 5\n") +
                   module("patient", tokenizer, 1, "post_slot_tries = 200\n") +
                   module("builtin", tokenizer, 2, script=None) +
                   module("short", tokenizer, 1,
                          "recv_timeout_s = 2\nlong_timeout_s = 5\nping_interval_s = 1\n"))
        cls.worker = Worker(write_config(cls.dir, static_dir=cls.dir, extra=modules), env=ENV,
                            wait_s=120)
        cls.port = cls.worker.port

    @classmethod
    def tearDownClass(cls):
        cls.worker.stop()

    def url(self, name, query=""):
        return f"ws://127.0.0.1:{self.port}/api/{name}{query}"

    def connect(self, name="echo"):
        return websockets.connect(self.url(name), extra_headers={"varnok-api-key": KEY},
                                  max_size=None, open_timeout=10)

    async def until_marker(self, ws, mid):
        got = []
        while True:
            m = decode(await ws.recv())
            got.append(m)
            if m["type"] == "Marker" and m["id"] == mid:
                return got

    def log(self):
        return self.worker.output()

    def logged(self, pattern, within=SETTLE_S, start=0):
        log = self.worker.output_when(lambda log: re.search(pattern, log[start:]), within)
        if not re.search(pattern, log[start:]):
            self.fail(f"not logged: {pattern}\n{log[-3000:]}")

    def metric(self, name):
        with urllib.request.urlopen(f"{self.worker.base}/metrics", timeout=10) as r:
            text = r.read().decode()
        found = re.search(rf"(?m)^{name}(?:{{[^}}]*}})? (\S+)$", text)
        return float(found.group(1)) if found else 0.0

    def used_slots(self, name):
        with urllib.request.urlopen(f"{self.worker.base}/api/modules_info", timeout=10) as r:
            info = json.loads(r.read())
        entry = next(m for m in info if m.get("path") == f"/api/{name}")
        return int(entry["used_slots"])

    def wait_for_slots(self, name, n):
        deadline = time.monotonic() + SETTLE_S
        while self.used_slots(name) != n:
            if time.monotonic() > deadline:
                self.fail(f"{name}: used_slots {self.used_slots(name)}, expected {n}")
            time.sleep(0.02)

    def post(self, body_file, name="echo", headers=(("varnok-api-key", KEY),), query=""):
        args = ["-X", "POST", "--data-binary", f"@{body_file}"]
        for h, v in headers:
            args += ["-H", f"{h}: {v}"]
        return curl(*args, f"{self.worker.base}/api/{name}{query}", timeout=IO_TIMEOUT)

    # --- streams -------------------------------------------------------------------------

    def test_a_stream_gets_ready_words_steps_and_its_marker(self):
        tokens = [10, 11, 0, 20, 21, 22, 0]
        silence = [0] * 8

        async def go():
            async with self.connect() as ws:
                first = decode(await ws.recv())
                for t in tokens:
                    await ws.send(audio(frames([t])))
                await ws.send(marker(7))
                for t in silence:
                    await ws.send(audio(frames([t])))
                got = await self.until_marker(ws, 7)
                # The stream is over: the output ends without a close frame, and the next
                # audio ends the receive loop. That audio may be a silence frame the server had
                # not read yet, and then the connection is gone before this send.
                with self.assertRaises(websockets.ConnectionClosed) as closed:
                    await ws.send(audio(frames([0])))
                    await asyncio.wait_for(ws.recv(), IO_TIMEOUT)
                return first, got, closed.exception

        first, got, closed = run(go())
        self.assertEqual(first, {"type": "Ready"})
        self.assertEqual(closed.rcvd, None)  # no close frame from the server
        steps = [m for m in got if m["type"] == "Step"]
        words = [m for m in got if m["type"] in ("Word", "EndWord")]
        # Steps with data: the reset step (its row still zero), the frames, then the silence
        # up to the marker's due step; the marker itself, with no whole frame queued, is none.
        self.assertEqual(words, words_of([0] + tokens + [0, 0, 0], self.sp))
        self.assertEqual(words[0]["start_time"], 0.16)
        self.assertEqual([s["prs"][3] for s in steps], [-2] + [-1] * (len(tokens) + 3))
        idx = [s["step_idx"] for s in steps]
        self.assertEqual(idx, list(range(idx[0], idx[0] + len(idx))))
        self.assertEqual(got[-2]["type"], "Step")
        self.assertEqual(got[-1], {"type": "Marker", "id": 7})
        self.logged(r"recv loop err.*sending on a closed channel")
        self.logged(r"send loop exited")

    def test_init_restarts_and_a_marker_counts_queued_frames(self):
        async def go():
            got = None
            try:
                async with self.connect() as ws:
                    got = await talk(ws)
            except websockets.ConnectionClosed:
                # Our close after the marker's echo can find the connection already gone.
                if got is None:
                    raise
            return got

        async def talk(ws):
            self.assertEqual(decode(await ws.recv()), {"type": "Ready"})
            for t in (0, 30, 0):
                await ws.send(audio(frames([t])))
            await ws.send(msgpack.packb({"type": "Init"}))
            for t in (40, 0):
                await ws.send(audio(frames([t])))
            await ws.send(audio(frames([0, 0, 0, 0])))  # one message, four frames
            await ws.send(marker(2))
            # The marker's echo ends the stream, and a quick server can send it before the
            # last of these frames: the messages before it are still read below.
            try:
                for _ in range(6):
                    await ws.send(audio(frames([0])))
            except websockets.ConnectionClosed:
                pass
            return await self.until_marker(ws, 2)

        got = run(go())
        self.assertEqual([m["type"] for m in got].count("Ready"), 1)  # the mid-stream one
        updates = [m["prs"][3] for m in got if m["type"] == "Step"]
        # The server's reset, three frames, the client's reset, then one frame a step until the
        # marker, which counts the whole frames still queued: three of the six sent after the
        # reset when the server reads it at once, fewer when it reads it a step or more late.
        # With none left its step has no data and no update; the silence after it follows.
        self.assertEqual(updates[:5], [-2, -1, -1, -1, -2])
        after = updates[5:]
        queued = next((u for u in after if u >= 0), 0)
        taken = after.index(queued) if queued > 0 else 6
        self.assertEqual(taken + queued, 6, after)
        self.assertGreaterEqual(taken, 3, after)
        self.assertGreaterEqual(len(after), taken, after)
        self.assertTrue(all(u == -1 for u in after[:taken]), after)
        self.assertEqual([m for m in got if m["type"] in ("Word", "EndWord")],
                         words_of([0, 0, 30, 0, 0, 40, 0, 0, 0], self.sp))

    def test_ogg_opus_streams_and_a_bad_page_keeps_the_slot(self):
        with tempfile.TemporaryDirectory() as d:
            wav = write_wav(pathlib.Path(d) / "a.wav", [frames([20] * 25 + [0] * 25)], RATE)
            subprocess.run(["opusenc", "--quiet", str(wav), f"{d}/a.opus"], check=True,
                           timeout=60)
            data = pathlib.Path(f"{d}/a.opus").read_bytes()

        async def go():
            async with self.connect() as ws:
                await ws.recv()
                for i in range(0, len(data), 4000):
                    await ws.send(ogg(data[i:i + 4000]))
                await ws.send(ogg(b"OggS not really a page" * 50))
                await ws.send(marker(3))
                for _ in range(6):
                    await ws.send(audio(frames([0])))
                return await self.until_marker(ws, 3)

        got = run(go())
        self.logged(r"oggopus not supported")
        framed = [m for m in got if m["type"] == "Step" and m["prs"][3] == -1]
        self.assertGreaterEqual(len(framed), 40)  # 2 s of Opus, less the codec's pre-skip

    def test_bad_messagepack_frees_the_slot(self):
        async def go():
            async with self.connect("one") as ws:
                await ws.recv()
                await ws.send(b"\xc1")
                with self.assertRaises(websockets.ConnectionClosed):
                    while True:
                        await ws.recv()

        run(go())
        self.wait_for_slots("one", 0)
        self.logged(r"recv loop err")

    def test_a_full_pool_refuses_with_one_error_and_a_close(self):
        open_before = self.metric("asr_open_channels")
        connect_before = self.metric("asr_connect")

        async def go():
            async with self.connect("one") as holder:
                await holder.recv()
                async with self.connect("one") as refused:
                    got = [decode(m) async for m in refused]
                    code = refused.close_code
                open_now = self.metric("asr_open_channels")
                return got, code, open_now

        got, code, open_now = run(go())
        self.assertEqual(got, [REFUSAL])
        self.assertEqual(code, 1000)
        self.assertEqual(open_now, open_before + 1)  # the holder's only
        self.assertEqual(self.metric("asr_connect"), connect_before + 2)
        self.logged(r"ERROR.*pyasr.*no free channels")

    def test_keys(self):
        cases = [
            ("a bad header byte beats auth_id", {"varnok-api-key": b"secret-k\xffey"},
             f"?auth_id={KEY}", 401),
            ("auth_id alone", {}, f"?auth_id={KEY}", 101),
            ("wrong key", {"varnok-api-key": b"nope"}, "", 401),
            ("no key", {}, "", 401),
        ]
        for name, headers, query, status in cases:
            with self.subTest(name):
                got, _ = raw_handshake(self.port, f"/api/short{query}", headers)
                self.assertEqual(got, status)
        with tempfile.TemporaryDirectory() as d:
            config = pathlib.Path(write_config(d, static_dir=d, extra=module(
                "echo", self.tokenizer, 1)))
            config.write_text(config.read_text().replace('["secret-key"]', "[]"))
            with Worker(config, env=ENV, wait_s=120) as empty:
                self.assertEqual(raw_handshake(empty.port, "/api/echo",
                                               {"varnok-api-key": KEY.encode()})[0], 401)
                self.assertEqual(curl("-X", "POST", "-H", f"varnok-api-key: {KEY}", "-d", "x",
                                      f"{empty.base}/api/echo")[0], 401)

    def test_the_built_in_script_serves_a_stream(self):
        tokens = [0, 40, 41, 0, 50, 0]

        async def go():
            async with self.connect("builtin") as ws:
                self.assertEqual(decode(await ws.recv()), {"type": "Ready"})
                for t in tokens:
                    await ws.send(audio(frames([t])))
                await ws.send(marker(5))

                # Silence goes on, as from a live microphone, until the marker's step is due.
                async def silence():
                    with contextlib.suppress(websockets.ConnectionClosed):
                        while True:
                            await ws.send(audio(frames([0])))
                            await asyncio.sleep(0.08)

                feeding = asyncio.create_task(silence())
                try:
                    return await self.until_marker(ws, 5)
                finally:
                    feeding.cancel()

        got = run(go())
        self.assertEqual([m for m in got if m["type"] in ("Word", "EndWord")],
                         words_of([0] + tokens + [0, 0, 0], self.sp))
        step = next(m for m in got if m["type"] == "Step")
        self.assertEqual(len(step["prs"]), 4)

    # --- limits ----------------------------------------------------------------------------

    def test_silent_raw_client_and_idle_client_time_out(self):
        self.wait_for_slots("short", 0)
        start = len(self.log())
        # A raw client that answers no ping: nothing arrives, the read wait ends it.
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(b"GET /api/short HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                      b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      b"Sec-WebSocket-Version: 13\r\nvarnok-api-key: " + KEY.encode() + b"\r\n\r\n")
            self.logged(r"recv loop short timeout", start=start)
        self.wait_for_slots("short", 0)
        start = len(self.log())

        # A websockets client answers the pings: its pongs keep it until the long limit.
        async def idle():
            async with self.connect("short") as ws:
                await ws.recv()
                with self.assertRaises(websockets.ConnectionClosed):
                    while True:
                        m = decode(await ws.recv())
                        self.assertNotEqual(m["type"], "Word")

        run(idle())
        log = self.log()[start:]
        self.assertIn("recv loop long timeout", log)
        self.assertNotIn("recv loop short timeout", log)

    def test_a_minute_of_audio_at_once_is_slowed_and_all_transcribed(self):
        tokens = [(10 + i % 40) if i % 5 else 0 for i in range(750)] + [0]

        async def go():
            async with self.connect() as ws:
                await ws.recv()
                await ws.send(audio(frames(tokens)))
                await ws.send(marker(9))
                for _ in range(6):
                    await ws.send(audio(frames([0])))
                return await self.until_marker(ws, 9)

        got = run(go())
        words = [m for m in got if m["type"] == "Word"]
        self.assertEqual(len(words), 150)
        self.assertEqual(words[-1]["text"], self.sp.decode([10 + 749 % 40 - 3, 10 + 749 % 40 - 2,
                                                            10 + 749 % 40 - 1, 10 + 749 % 40]))
        buffered = [m["buffered_pcm"] for m in got if m["type"] == "Step"]
        self.assertLessEqual(max(buffered), 30 * RATE + RATE)  # 30 s, plus at most one piece

    # --- faults ----------------------------------------------------------------------------

    def test_script_faults_end_that_step_and_serving_goes_on(self):
        for name, level, logged in [("raising step", RAISE, r"py asr step failed.*magic sample"),
                                    ("restrided tokens", RESTRIDE, r"tokens is not contiguous"),
                                    ("read-only pcm", FREEZE,
                                     r"pcm is not contiguous or not writable")]:
            with self.subTest(name):
                start = len(self.log())

                async def go():
                    async with self.connect() as ws:
                        await ws.recv()
                        await ws.send(audio(np.full(FRAME, level, np.float32)))
                        got = [decode(await ws.recv())]
                        while got[-1]["type"] != "Error":
                            got.append(decode(await ws.recv()))
                    async with self.connect() as ws:
                        self.assertEqual(decode(await ws.recv()), {"type": "Ready"})
                        for t in (12, 0):
                            await ws.send(audio(frames([t])))
                        await ws.send(marker(1))
                        for _ in range(4):
                            await ws.send(audio(frames([0])))
                        return got, await self.until_marker(ws, 1)

                failed, served = run(go())
                self.assertEqual(failed[-1], STEP_FAILED)
                self.logged(logged, start=start)
                self.assertEqual([m["text"] for m in served if m["type"] == "Word"],
                                 [self.sp.decode([12])])

    def test_an_undecodable_word_is_dropped(self):
        async def go():
            async with self.connect() as ws:
                await ws.recv()
                await ws.send(audio(frames([200, 0, 15, 0])))  # 200: beyond the vocabulary
                await ws.send(marker(4))
                for _ in range(4):
                    await ws.send(audio(frames([0])))
                return await self.until_marker(ws, 4)

        got = run(go())
        self.assertEqual([m["text"] for m in got if m["type"] == "Word"], [self.sp.decode([15])])
        self.logged(r"cannot decode word")

    # --- POST ------------------------------------------------------------------------------

    def test_posted_files(self):
        tokens = [0, 10, 11, 0, 25, 0, 0]
        # The reset step, the first frame, the marker step on that frame's row, then the rest.
        want = words_of([0, tokens[0], tokens[0]] + tokens[1:] + [0] * 5, self.sp)
        d = self.dir / "files"
        d.mkdir(exist_ok=True)
        pcm = frames(tokens)
        levels = np.array(tokens, np.float32) / SCALE
        files = {
            "24 kHz": (write_wav(d / "a.wav", [pcm], RATE), want),
            "stereo": (write_wav(d / "b.wav", [pcm, -pcm], RATE), want),
            "16 kHz": (write_wav(d / "c.wav", [np.repeat(levels, 1280)], 16000), None),
            "48 kHz": (write_wav(d / "d.wav", [np.repeat(levels, 3840)], 48000), None),
            "silence": (write_wav(d / "e.wav", [np.zeros(RATE)], RATE), []),
        }
        for name, (path, expected) in files.items():
            with self.subTest(name):
                status, headers, body = self.post(path)
                self.assertEqual(status, 200, body)
                self.assertIn("content-type: application/json", headers.lower())
                got = json.loads(body)
                if expected is None:
                    self.assertGreaterEqual(len(got), 2)
                    self.assertEqual([m["type"] for m in got], ["Word", "EndWord"] * (len(got) // 2))
                else:
                    self.assertEqual(got, expected)

    def test_post_refusals(self):
        d = self.dir / "bad"
        d.mkdir(exist_ok=True)
        (d / "empty").write_bytes(b"")
        (d / "text").write_text("this is not audio\n" * 100)
        (d / "large").write_bytes(b"\0" * (2 * 1024 * 1024 + 1))
        for name in ("empty", "text"):
            with self.subTest(name):
                status, headers, body = self.post(d / name)
                self.assertEqual(status, 500)
                self.assertIn("text/plain", headers)
                self.assertTrue(body, "the decoder's error text")
        self.assertEqual(self.post(d / "text", headers=(), query=f"?auth_id={KEY}")[0], 401)
        self.assertEqual(self.post(d / "large")[0], 413)
        self.logged(r'handling py asr streaming post query b"this is not audio\\nthis.*\\n[^"]*"…'
                    r'.*len.*1800')
        self.wait_for_slots("echo", 0)

    def test_posts_wait_for_a_slot_within_their_tries(self):
        path = write_wav(self.dir / "f.wav", [frames([0, 14, 0])], RATE)

        async def hold(name, seconds):
            async with self.connect(name) as ws:
                await ws.recv()
                await asyncio.sleep(seconds)

        for name, held_s, status, body in [("one", 3, 500, b"no free channels"),
                                           ("patient", 3, 200, None)]:
            with self.subTest(name):
                self.wait_for_slots(name, 0)

                async def go():
                    holder = asyncio.create_task(hold(name, held_s))
                    while self.used_slots(name) == 0:
                        await asyncio.sleep(0.02)
                    reply = await asyncio.to_thread(self.post, path, name)
                    await holder
                    return reply

                got_status, _, got_body = run(go())
                self.assertEqual(got_status, status, got_body)
                if body:
                    self.assertEqual(got_body, body)
                else:
                    self.assertEqual([m["text"] for m in json.loads(got_body)
                                      if m["type"] == "Word"], [self.sp.decode([14])])
        self.logged(r"no free channels after 5 tries")

    def test_a_departed_poster_frees_its_slot(self):
        # 29 minutes of silence in large FLAC frames: a body of kilobytes, far more audio than
        # the test waits for.
        flac = self.dir / "long.flac"
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "anullsrc=r=24000:cl=mono", "-t", "1740", "-c:a", "flac",
                        "-frame_size", "65535", str(flac)], check=True, timeout=300)
        self.wait_for_slots("one", 0)
        body = flac.read_bytes()
        head = (f"POST /api/one HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {len(body)}\r\n"
                f"varnok-api-key: {KEY}\r\n\r\n").encode()
        with socket.create_connection(("127.0.0.1", self.port), timeout=IO_TIMEOUT) as s:
            s.sendall(head + body)
            self.wait_for_slots("one", 1)
        self.wait_for_slots("one", 0)
        self.logged(r"client gone, transcription dropped")

    def test_a_failed_step_ends_a_post_with_error(self):
        bad = np.concatenate([frames([0, 16, 0]), np.full(FRAME, RAISE, np.float32)])
        path = write_wav(self.dir / "g.wav", [bad], RATE)
        status, _, body = self.post(path)
        self.assertEqual(status, 200, body)
        got = json.loads(body)
        self.assertEqual(got[-1], STEP_FAILED)
        self.wait_for_slots("echo", 0)


if __name__ == "__main__":
    unittest.main()

"""Batched speech-to-text against a worker with two demo "BatchedAsr" modules of 4 slots each,
over WebSocket (websockets) and POST (curl).

The demo weights are random, so the words mean nothing: the checks are on the slot pool, marker
echoes, determinism under greedy sampling, isolation between slots and what the server gives
back when a client misbehaves.
"""

import asyncio
import contextlib
import json
import pathlib
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request
import wave

import msgpack
import numpy as np
import websockets

from asr_helpers import (FEW_THREADS, FRAME, KEY, RATE, audio, chunks, demo_models, marker,
                         ogg, safetensors_header, sox, speech_like)
from front_helpers import Worker, model_table, raw_handshake, curl, write_config

BASR = "/api/asr-batched"
LOGGED = "/api/asr-logged"
SLOTS = 4
DELAY = 7  # conditioning_delay 0.5: 12.5 x 0.5 truncated, plus 1
IO_TIMEOUT = 120  # seconds for one whole scenario; bounds every wait below
SETTLE_S = 20  # bound of the waits for the server to settle
SHORT_TIMEOUT_S = 20  # the receive loop's idle limit
SYNC_ID = 2**62
REFUSAL = {"type": "Error", "message": "no free channels"}
POST_BODY_LIMIT = 2 * 1024 * 1024


def batched_modules(models):
    toml = (models / "models.toml").read_text()
    out = ""
    for name, path, extra in (("basr", BASR, ""), ("logged", LOGGED, "log_frequency_s = 1\n")):
        out += (f'[modules.{name}]\ntype = "BatchedAsr"\npath = "{path}"\nbatch_size = {SLOTS}\n'
                f'lm_model_file = "{models / "lm-stt.safetensors"}"\n'
                f'text_tokenizer_file = "{models / "tokenizer.model"}"\n'
                f'audio_tokenizer_file = "{models / "codec.safetensors"}"\n'
                'temperature = 0\nasr_delay_in_tokens = 3\nconditioning_delay = 0.5\n' + extra +
                "\n" + model_table(toml, "stt", f"modules.{name}.model") + "\n")
    return out


def decode(data):
    return msgpack.unpackb(data, raw=False)


def sync_messages():
    """A marker followed by enough silence to make it due: once it comes back, every reply to
    the messages before it has been sent."""
    return [marker(SYNC_ID), audio(np.zeros(DELAY * FRAME, np.float32))]


def client_frames(pcm, seed, block=3000):
    """`pcm` in blocks, each followed by its marker. The sync pair that the client sends after
    them is the trailing silence that lets the model reach the end of the speech."""
    out = []
    for i, piece in enumerate(chunks(pcm, block)):
        out += [audio(piece), marker(seed * 1000 + i)]
    return out


def first_steps(replies, steps):
    """What the model said for the slot in its first `steps` steps: each step's head values and
    the Word and EndWord messages, in order. Step numbers and queue lengths depend on the other
    slots and are left out; runs are compared over the steps that every run has surely taken
    before its sync marker came back."""
    out, seen = [], 0
    for m in replies:
        if m["type"] == "Step":
            seen += 1
            if seen > steps:
                break
            out.append(("Step", m["prs"]))
        elif m["type"] in ("Word", "EndWord"):
            out.append(m)
    return out


# Head values of one slot may move in the last bits with what the other slots hold: attention
# reads as far as the longest stream has written, which changes the order of the sums.
STEP_TOLERANCE = 1e-5


def same_output(a, b):
    """Whether two `first_steps` lists say the same: the same words and end times, exactly, and
    head values within STEP_TOLERANCE."""
    if len(a) != len(b):
        return False
    for x, y in zip(a, b):
        if isinstance(x, tuple) != isinstance(y, tuple):
            return False
        if isinstance(x, tuple):
            if len(x[1]) != len(y[1]) or not np.allclose(x[1], y[1], rtol=0, atol=STEP_TOLERANCE):
                return False
        elif x != y:
            return False
    return True


def speech_steps(pcm):
    """Model steps that a client's speech and the delay after it surely fill."""
    return len(pcm) // FRAME + DELAY


def write_wav(path, pcm, rate=RATE):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes((np.clip(pcm, -1, 1) * 32767).astype("<i2").tobytes())
    return pathlib.Path(path)


class Client:
    """One WebSocket connection to a batched module."""

    def __init__(self, port, path=BASR):
        self.uri = f"ws://127.0.0.1:{port}{path}"

    async def open(self):
        """The connection after its "Ready", or None when the pool refused it."""
        ws = await websockets.connect(self.uri, max_size=None, ping_interval=None, open_timeout=10,
                                      close_timeout=2, extra_headers={"varnok-api-key": KEY})
        first = await ws.recv()
        if decode(first) == REFUSAL:
            with contextlib.suppress(websockets.ConnectionClosed):
                await ws.close()  # the server drops the connection without a Close frame
            return None
        assert decode(first) == {"type": "Ready"}, decode(first)
        return ws

    async def open_retrying(self):
        for _ in range(1200):
            ws = await self.open()
            if ws:
                return ws
            await asyncio.sleep(0.05)
        raise AssertionError("no slot came free")

    async def stream(self, frames, retry=False):
        """Sends `frames` then the sync pair; every reply before the sync echo."""
        ws = await (self.open_retrying() if retry else self.open())
        assert ws, "refused"
        try:
            for f in frames + sync_messages():
                await ws.send(f)
            replies = []
            while True:
                msg = decode(await ws.recv())
                if msg == {"type": "Marker", "id": SYNC_ID}:
                    return replies
                replies.append(msg)
        finally:
            await ws.close()


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, IO_TIMEOUT))


def marker_ids(replies):
    return [m["id"] for m in replies if m["type"] == "Marker"]


class BatchedAsr(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = pathlib.Path(tempfile.mkdtemp(prefix="zorvi_basr_"))
        cls.models = demo_models(cls.dir)
        (cls.dir / "static").mkdir()
        cls.logs = cls.dir / "logs"
        cls.started = time.time()
        config = write_config(cls.dir, extra=batched_modules(cls.models))
        cls.worker = Worker(config, env=FEW_THREADS)
        cls.port = cls.worker.port
        cls.client = Client(cls.port)
        cls.pcm = speech_like(1.0)
        cls.files = cls.make_files(cls.dir / "files")

    @classmethod
    def make_files(cls, d):
        d.mkdir()
        # A second of speech-like sound at 24 kHz; the other formats are made from it.
        wav24 = write_wav(d / "speech24.wav", speech_like(1.0, seed=2))
        files = {"wav 24 kHz": wav24, "wav 16 kHz": d / "speech16.wav"}
        # Two seconds in which the demo model finds a word.
        files["with a word"] = write_wav(d / "word.wav", speech_like(2.0, seed=2))
        subprocess.run(["sox", str(wav24), "-r", "16000", str(files["wav 16 kHz"])], check=True,
                       timeout=60)
        files["flac"] = d / "tone.flac"
        subprocess.run(["ffmpeg", "-loglevel", "error", "-i", str(wav24), str(files["flac"])],
                       check=True, timeout=60)
        files["ogg vorbis"] = d / "tone.ogg"
        subprocess.run(["oggenc", "--quiet", "-o", str(files["ogg vorbis"]), str(wav24)],
                       check=True, timeout=60)
        files["ogg opus"] = d / "tone.opus"
        subprocess.run(["opusenc", "--quiet", str(wav24), str(files["ogg opus"])], check=True,
                       timeout=60)
        files["rate 500 Hz"] = sox(d / "low.wav", rate=500, seconds=1.0, bits=8)
        files["rate 400 kHz"] = sox(d / "high.wav", rate=400000, seconds=0.1)
        # 30 minutes and a second at 1000 Hz, one byte a sample: still under the body limit.
        files["over 30 minutes"] = sox(d / "long.wav", rate=1000, seconds=1801, bits=8)
        return files

    @classmethod
    def tearDownClass(cls):
        cls.worker.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    # --- helpers reading the server -----------------------------------------------------------

    def get_json(self, path):
        with urllib.request.urlopen(f"{self.worker.base}{path}", timeout=10) as r:
            return json.loads(r.read())

    def used_slots(self, path=BASR):
        (entry,) = [m for m in self.get_json("/api/modules_info") if m.get("path") == path]
        return int(entry["used_slots"])

    def metric(self, name):
        with urllib.request.urlopen(f"{self.worker.base}/metrics", timeout=10) as r:
            text = r.read().decode()
        found = re.search(rf"(?m)^{name}(?:{{[^}}]*}})? (\S+)$", text)
        return float(found.group(1)) if found else 0.0  # registered on first use

    def assert_same_output(self, got, want):
        if not same_output(got, want):
            self.assertEqual(got, want)  # shows where they differ
            self.fail(f"head values differ by more than {STEP_TOLERANCE}")

    def wait_for_slots(self, n, open_base=None, within=SETTLE_S):
        """Waits (at most `within` seconds) until "/api/modules_info" reports `n` used slots and,
        when a base is given, the open-channel gauge agrees."""
        deadline = time.monotonic() + within
        while True:
            used = self.used_slots()
            gauge = None if open_base is None else self.metric("asr_open_channels") - open_base
            if used == n and gauge in (None, n):
                return
            if time.monotonic() > deadline:
                self.fail(f"used_slots {used}, open channels {gauge}, expected {n}")
            time.sleep(0.02)

    def post(self, body, headers=None, path=BASR):
        """POST of `body` (bytes, or a path to a file) with curl: (status, body bytes)."""
        headers = {"varnok-api-key": KEY.encode()} if headers is None else headers
        with tempfile.NamedTemporaryFile(dir=self.dir) as f:
            if not isinstance(body, pathlib.Path):
                f.write(body)
                f.flush()
                body = f.name
            args = ["-X", "POST", "--data-binary", f"@{body}"]
            for name, value in headers.items():
                args += ["-H", name.encode() + b": " + value]
            status, _, out = curl(*args, f"{self.worker.base}{path}", timeout=IO_TIMEOUT)
        return status, out

    def solo_post(self, name):
        status, out = self.post(self.files[name])
        self.assertEqual(status, 200, out)
        return json.loads(out)

    # --- keys ---------------------------------------------------------------------------------

    def test_websocket_keys_as_in_asr(self):
        q = f"?auth_id={KEY}"
        cases = [
            ("duplicate auth_id", BASR + q + "&auth_id=x", {}, 400,
             b"Failed to deserialize query string: duplicate field `auth_id`"),
            ("no key", BASR, {}, 401, b""),
            ("wrong header key", BASR, {"varnok-api-key": b"nope"}, 401, b""),
            ("wrong query key", BASR + "?auth_id=nope", {}, 401, b""),
            ("non-ASCII header byte beats a good query key", BASR + q,
             {"varnok-api-key": KEY.encode() + b"\xe9"}, 401, b""),
            ("header key", BASR, {"varnok-api-key": KEY.encode()}, 101, None),
            ("query key", BASR + q, {}, 101, None),
        ]
        for name, path, headers, status, body in cases:
            with self.subTest(name):
                got_status, got_body = raw_handshake(self.port, path, headers)
                self.assertEqual(got_status, status)
                if body is not None:
                    self.assertEqual(got_body, body)
        self.wait_for_slots(0)

    def test_post_takes_the_key_from_the_header_only(self):
        wav = self.files["wav 24 kHz"]
        cases = [
            ("header key", "", {"varnok-api-key": KEY.encode()}, 200),
            ("only auth_id", f"?auth_id={KEY}", {}, 401),
            ("no key", "", {}, 401),
            ("wrong header key", f"?auth_id={KEY}", {"varnok-api-key": b"nope"}, 401),
            ("non-ASCII header byte", "", {"varnok-api-key": KEY.encode() + b"\xe9"}, 401),
        ]
        for name, query, headers, status in cases:
            with self.subTest(name):
                got, body = self.post(wav, headers, path=BASR + query)
                self.assertEqual(got, status, body)
                if status == 401:
                    self.assertEqual(body, b"")

    # --- posted bodies ------------------------------------------------------------------------

    def test_post_bodies(self):
        rng = np.random.default_rng(3)
        f = self.files
        cases = [
            ("over the body limit", bytes(POST_BODY_LIMIT + 1), 413, "length limit exceeded"),
            ("empty", b"", 500, None),
            ("random bytes", rng.integers(0, 256, 5000, dtype=np.uint8).tobytes(), 500, None),
            ("ogg opus", f["ogg opus"], 500, "unsupported codec"),
            ("rate 500 Hz", f["rate 500 Hz"], 500, "unsupported sample rate 500 Hz"),
            ("rate 400 kHz", f["rate 400 kHz"], 500, "unsupported sample rate 400000 Hz"),
            ("over 30 minutes", f["over 30 minutes"], 500, "longer than the limit of 1800 seconds"),
            ("wav 24 kHz", f["wav 24 kHz"], 200, None),
            ("wav 16 kHz", f["wav 16 kHz"], 200, None),
            ("flac", f["flac"], 200, None),
            ("ogg vorbis", f["ogg vorbis"], 200, None),
        ]
        for name, body, status, text in cases:
            with self.subTest(name):
                emptied = self.metric("asr_connection_num_steps_count")
                got, out = self.post(body)
                self.assertEqual(got, status, out[:300])
                if text is not None:
                    self.assertIn(text, out.decode())
                if status == 500:
                    self.assertTrue(out, "a failure says why")
                if status == 200:
                    reply = json.loads(out)
                    self.assertIsInstance(reply, list)
                    # Only words and their ends: no Step, Ready or the route's own marker.
                    self.assertLessEqual({m["type"] for m in reply}, {"Word", "EndWord"})
                self.wait_for_slots(0)
                # Past the body limit no slot is taken; every other request took one and gave
                # it back.
                self.assertEqual(self.metric("asr_connection_num_steps_count") - emptied,
                                 0 if status == 413 else 1)

    # --- the pool -----------------------------------------------------------------------------

    def test_full_pool_refuses_websockets_and_holds_posts(self):
        self.wait_for_slots(0)
        open_base = self.metric("asr_open_channels")
        connect_base = self.metric("asr_connect")

        async def go():
            held = []
            for n in range(1, SLOTS + 1):
                ws = await self.client.open()
                self.assertIsNotNone(ws)
                held.append(ws)
                await asyncio.to_thread(self.wait_for_slots, n, open_base)
            # A fifth connection gets exactly one frame, the refusal, and is dropped.
            extra = await websockets.connect(self.client.uri, ping_interval=None, open_timeout=10,
                                             extra_headers={"varnok-api-key": KEY})
            refusal = await asyncio.wait_for(extra.recv(), 10)
            self.assertEqual(decode(refusal), REFUSAL)
            self.assertEqual(len(refusal), 37)
            with self.assertRaises(websockets.ConnectionClosed):
                await asyncio.wait_for(extra.recv(), 10)
            await asyncio.to_thread(self.wait_for_slots, SLOTS, open_base)

            # A POST made now waits for a slot...
            posting = asyncio.create_task(
                asyncio.to_thread(self.post, self.files["wav 24 kHz"]))
            await asyncio.sleep(0.5)
            self.assertFalse(posting.done())
            await asyncio.to_thread(self.wait_for_slots, SLOTS, open_base)
            # ...and gets the one that comes free.
            await held.pop(0).close()
            status, out = await posting
            self.assertEqual(status, 200, out)
            await asyncio.to_thread(self.wait_for_slots, SLOTS - 1, open_base)
            while held:
                await held.pop().close()
                await asyncio.to_thread(self.wait_for_slots, len(held), open_base)

        run(go())
        # Every upgraded connection counts, the refused one too; POSTs do not.
        self.assertEqual(self.metric("asr_connect") - connect_base, SLOTS + 1)

    # --- many users at once -------------------------------------------------------------------

    def test_eight_websockets_on_four_slots_match_their_solo_runs(self):
        clients = range(2 * SLOTS)
        # Two sounds, sent by every other client with markers of its own, so that two solo runs
        # cover all eight and neighbouring slots hear different sounds.
        pcms = {c: speech_like(3.0, seed=c % 2 + 1) for c in clients}
        frames = {c: client_frames(pcms[c], c) for c in clients}
        blocks = {c: len(chunks(pcms[c], 3000)) for c in clients}
        solo = {c: run(self.client.stream(frames[c])) for c in (0, 1)}
        solo.update({c: solo[c % 2] for c in clients})

        async def together():
            return await asyncio.gather(*(self.client.stream(frames[c], retry=True)
                                          for c in clients))

        for c, replies in zip(clients, run(together())):
            with self.subTest(client=c):
                # Every marker of this client once, in order; none of another client's.
                self.assertEqual(marker_ids(replies), [c * 1000 + i for i in range(blocks[c])])
                steps = speech_steps(pcms[c])
                self.assertGreaterEqual(len([m for m in replies if m["type"] == "Step"]), steps)
                self.assert_same_output(first_steps(replies, steps),
                                        first_steps(solo[c], steps))
        self.wait_for_slots(0)

    def test_one_file_gets_one_reply_twice_and_under_load(self):
        solo = self.solo_post("with a word")
        self.assertTrue(solo, "the demo model finds a word in the file")
        self.assertEqual(self.solo_post("with a word"), solo)
        results = [None] * 8

        def one(i):
            results[i] = self.post(self.files["with a word"])

        threads = [threading.Thread(target=one, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(IO_TIMEOUT)
        for i, (status, out) in enumerate(results):
            with self.subTest(post=i):
                self.assertEqual(status, 200, out)
                self.assertEqual(json.loads(out), solo)
        self.wait_for_slots(0)

    # --- misbehaving clients ------------------------------------------------------------------

    def test_a_connection_that_ends_mid_stream_frees_its_slot(self):
        async def garbage(ws):
            await ws.send(b"\xc1")

        async def unknown_variant(ws):
            await ws.send(msgpack.packb({"type": "Step"}))

        async def drop_tcp(ws):
            ws.transport.abort()

        async def close(ws):
            await ws.close()

        cases = [("invalid msgpack byte", garbage, "wrong msgpack marker"),
                 ("unknown variant", unknown_variant, "unknown variant `Step`"),
                 ("disconnect without close", drop_tcp, None),
                 ("close frame", close, None)]

        async def go(end):
            ws = await self.client.open()
            self.assertIsNotNone(ws)
            for piece in chunks(self.pcm[:RATE], FRAME):
                await ws.send(audio(piece))
            await end(ws)
            # Freed by the end itself, well before the idle limit could free it.
            await asyncio.to_thread(self.wait_for_slots, 0, None, SHORT_TIMEOUT_S / 2)
            await ws.close()

        for name, end, error in cases:
            with self.subTest(name):
                before = len(self.worker.output())
                run(go(end))
                new = self.worker.output()[before:]
                if error:
                    failed = [l for l in new.splitlines()
                              if "task failed" in l and '"recv_loop"' in l and error in l]
                    self.assertEqual(len(failed), 1, new[-3000:])

    def test_nan_audio_leaves_the_slot_clean_for_its_next_user(self):
        steps = speech_steps(self.pcm)
        fresh = run(self.client.stream(client_frames(self.pcm, 1)))
        neighbour_pcm = speech_like(1.0, seed=11)
        neighbour_solo = run(self.client.stream(client_frames(neighbour_pcm, 2)))

        broken = self.pcm.copy()
        broken[::7], broken[3::11], broken[5::13] = np.nan, np.inf, -np.inf
        zeroed = np.where(np.isfinite(broken), broken, 0).astype(np.float32)
        zeroed_run = run(self.client.stream(client_frames(zeroed, 3)))

        async def nan_user_beside_a_neighbour():
            self.wait_for_slots(0)
            nan_ws = await self.client.open()  # slot 0, the first free one
            neighbour = asyncio.create_task(self.client.stream(client_frames(neighbour_pcm, 2)))
            try:
                for f in client_frames(broken, 4) + sync_messages():
                    await nan_ws.send(f)
                replies = []
                while (msg := decode(await nan_ws.recv())) != {"type": "Marker", "id": SYNC_ID}:
                    replies.append(msg)
            finally:
                await nan_ws.close()
            return replies, await neighbour

        nan_replies, neighbour_replies = run(nan_user_beside_a_neighbour())
        # Non-finite samples count as silence; the neighbour is not touched.
        self.assertNotIn("Error", [m["type"] for m in nan_replies])
        self.assert_same_output(first_steps(nan_replies, steps),
                                first_steps(zeroed_run, steps))
        self.assert_same_output(first_steps(neighbour_replies, steps),
                                first_steps(neighbour_solo, steps))
        self.wait_for_slots(0)
        after = run(self.client.stream(client_frames(self.pcm, 1)))
        self.assert_same_output(first_steps(after, steps), first_steps(fresh, steps))

    def test_ogg_after_a_page_error_is_discarded(self):
        opus = self.files["ogg opus"].read_bytes()
        good = run(self.client.stream([ogg(opus)]))
        self.assertGreater(len([m for m in good if m["type"] == "Step"]), DELAY + 1)

        before = len(self.worker.output())
        replies = run(self.client.stream(
            [ogg(b"OggX" + bytes(60)), ogg(opus), audio(np.zeros(FRAME, np.float32))]))
        # Only the raw frame and the sync silence reach the model; the connection stays served.
        self.assertEqual(len([m for m in replies if m["type"] == "Step"]), 1 + DELAY)
        refused = [l for l in self.worker.output()[before:].splitlines()
                   if "ERROR" in l and "oggopus not supported" in l]
        self.assertEqual(len(refused), 2, refused)

    def test_one_marker_too_many_ends_the_connection(self):
        async def go():
            ws = await self.client.open()
            for i in range(4097):
                await ws.send(marker(i))
            await asyncio.to_thread(self.wait_for_slots, 0)
            with self.assertRaises(websockets.ConnectionClosed):
                for _ in range(100):
                    await ws.send(audio(np.zeros(FRAME, np.float32)))
                    await asyncio.sleep(0.05)
                await asyncio.wait_for(ws.recv(), SETTLE_S)

        before = len(self.worker.output())
        run(go())
        lines = [l for l in self.worker.output()[before:].splitlines()
                 if "ERROR" in l and "too many pending markers" in l]
        self.assertEqual(len(lines), 1, lines)

    # --- token logs ---------------------------------------------------------------------------

    def test_token_logs_every_second(self):
        pattern = re.compile(r"e2e-asr-(\d+)-(\d+)\.(\d+)\.safetensors")
        codebooks = int(re.search(r"audio_codebooks = (\d+)",
                                  model_table((self.models / "models.toml").read_text(), "stt",
                                              "m")).group(1))
        logged = Client(self.port, LOGGED)

        def files():
            return sorted((p for p in self.logs.glob("e2e-asr-*.safetensors")
                           if pattern.fullmatch(p.name)),
                          key=lambda p: int(pattern.fullmatch(p.name).group(3)))

        def rows_written(expected):
            deadline = time.monotonic() + SETTLE_S
            while True:
                found = files()
                rows = sum(safetensors_header(p)["text"]["shape"][0] for p in found)
                if rows >= expected or time.monotonic() > deadline:
                    return found, rows

        before = self.worker.output()
        self.assertIn("starting log loop", before)
        total_steps = 0
        for frames in (12, 5):
            run(logged.stream([audio(np.zeros(frames * FRAME, np.float32))]))
            total_steps += frames + DELAY  # the sync silence steps too; markers do not
            found, rows = rows_written(SLOTS * total_steps)
            self.assertEqual(rows, SLOTS * total_steps)
            # An idle second writes nothing and uses no file number.
            mark = len(self.worker.output())
            deadline = time.monotonic() + SETTLE_S
            while "no tokens to log" not in self.worker.output()[mark:]:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)

        names = [pattern.fullmatch(p.name).groups() for p in found]
        self.assertEqual(len({(s, u) for s, u, _ in names}), 1, names)  # one base per module
        seconds, micros = int(names[0][0]), int(names[0][1])
        self.assertLessEqual(abs(seconds - self.started), 120)
        self.assertLess(micros, 10**6)
        self.assertEqual([int(n) for _, _, n in names], list(range(len(names))))
        for p in found:
            with self.subTest(file=p.name):
                header = safetensors_header(p)
                self.assertEqual(set(header), {"text", "audio"})  # no metadata
                r = header["text"]["shape"][0]
                self.assertEqual(r % SLOTS, 0)
                self.assertEqual(header["text"]["dtype"], "U32")
                self.assertEqual(header["text"]["shape"], [r, 1])
                self.assertEqual(header["audio"]["dtype"], "U32")
                self.assertEqual(header["audio"]["shape"], [r, codebooks, 1])
        written = [l for l in self.worker.output().splitlines() if "writing logs" in l]
        self.assertEqual(len(written), len(found))

if __name__ == "__main__":
    unittest.main()

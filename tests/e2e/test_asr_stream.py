"""Streaming speech-to-text over WebSocket against a worker with two demo "Asr" modules.

The demo weights are random, so the words mean nothing: the checks are on structure, step
counts, marker order, determinism under greedy sampling and isolation between connections.
"""

import asyncio
import pathlib
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import msgpack
import numpy as np
import websockets

from asr_helpers import (FEW_THREADS, FRAME, KEY, audio, chunks, demo_models, marker,
                         ogg, safetensors_header, sox, speech_like)
from front_helpers import Worker, model_table, raw_handshake, run as run_server, write_config

HEADS_DELAY = 3
IO_TIMEOUT = 60  # seconds for one whole session; bounds every wait below
CLIENT_SECONDS = 0.6  # audio per client when 16 stream at once

HEADS = "/api/asr-heads"
PLAIN = "/api/asr-plain"


def demo_modules(models):
    toml = (models / "models.toml").read_text()
    common = (f'text_tokenizer_file = "{models / "tokenizer.model"}"\n'
              f'audio_tokenizer_file = "{models / "codec.safetensors"}"\n'
              'temperature = 0\n')
    return (
        '[modules.heads]\ntype = "Asr"\n'
        f'path = "{HEADS}"\n'
        f'lm_model_file = "{models / "lm-stt.safetensors"}"\n' + common +
        f'asr_delay_in_tokens = {HEADS_DELAY}\nconditioning_delay = 0.5\n\n' +
        model_table(toml, "stt", "modules.heads.model") + "\n"
        '[modules.plain]\ntype = "Asr"\n'
        f'path = "{PLAIN}"\n'
        f'lm_model_file = "{models / "lm-stt-plain.safetensors"}"\n' + common +
        'asr_delay_in_tokens = 0\n\n' +
        model_table(toml, "stt_plain", "modules.plain.model") + "\n")


SYNC_ID = 2**62


def sync_messages(delay):
    """A marker followed by just enough silence to make it due: once it comes back, every
    reply to the messages before it has been sent."""
    return [marker(SYNC_ID), audio(np.zeros(max(delay, 1) * FRAME, np.float32))]


async def session(path, frames, delay, key=KEY):
    """Sends `frames`, then the sync pair; returns every decoded reply before the sync echo."""
    async with websockets.connect(f"ws://127.0.0.1:{PORT}{path}", max_size=None, ping_interval=None,
                                  open_timeout=10, extra_headers={"varnok-api-key": key}) as ws:
        for f in frames + sync_messages(delay):
            await ws.send(f)
        replies = []
        while True:
            msg = msgpack.unpackb(await ws.recv(), raw=False)
            if msg == {"type": "Marker", "id": SYNC_ID}:
                return replies
            replies.append(msg)


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, IO_TIMEOUT))


def words(replies):
    return [(m["text"], m["start_time"]) for m in replies if m["type"] == "Word"]


def kinds(replies):
    return [m["type"] for m in replies]


def opus_fixture(directory):
    """Three seconds of a sweeping tone, made by sox and encoded by opusenc."""
    wav, opus = sox(directory / "tone.wav", rate=48000, seconds=3), directory / "tone.opus"
    subprocess.run(["opusenc", "--quiet", str(wav), str(opus)], check=True, timeout=30)
    return opus.read_bytes()


PORT = None


class AsrStream(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        global PORT
        cls.dir = pathlib.Path(tempfile.mkdtemp(prefix="zorvi_asr_"))
        cls.models = demo_models(cls.dir)
        (cls.dir / "static").mkdir()
        cls.logs = cls.dir / "logs"
        config = write_config(cls.dir, extra=demo_modules(cls.models))
        cls.worker = Worker(config, env=FEW_THREADS)
        PORT = cls.worker.port
        cls.pcm = speech_like(3.0)
        cls.opus = opus_fixture(cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.worker.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_handshake_table(self):
        q = f"?auth_id={KEY}"
        cases = [
            ("duplicate auth_id", HEADS + q + "&auth_id=x", {}, 400,
             b"Failed to deserialize query string: duplicate field `auth_id`"),
            ("no key", HEADS, {}, 401, b""),
            ("wrong header key", HEADS, {"varnok-api-key": b"nope"}, 401, b""),
            ("wrong query key", HEADS + "?auth_id=nope", {}, 401, b""),
            ("non-ASCII header byte beats a good query key", HEADS + q,
             {"varnok-api-key": KEY.encode() + b"\xe9"}, 401, b""),
            ("header key", HEADS, {"varnok-api-key": KEY.encode()}, 101, None),
            ("query key", PLAIN + q, {}, 101, None),
        ]
        for name, path, headers, status, body in cases:
            with self.subTest(name):
                got_status, got_body = raw_handshake(PORT, path, headers)
                self.assertEqual(got_status, status)
                if body is not None:
                    self.assertEqual(got_body, body)

    def test_empty_key_set_refuses_every_key(self):
        d = pathlib.Path(tempfile.mkdtemp(dir=self.dir))
        (d / "static").mkdir()
        config = write_config(d, extra=demo_modules(self.models))
        config.write_text(config.read_text().replace(f'authorized_ids = ["{KEY}"]', "authorized_ids = []"))
        with Worker(config, env=FEW_THREADS) as worker:
            for name, path, headers in [("header", PLAIN, {"varnok-api-key": KEY.encode()}),
                                        ("query", PLAIN + f"?auth_id={KEY}", {}),
                                        ("empty query key", PLAIN + "?auth_id=", {})]:
                with self.subTest(name):
                    self.assertEqual(raw_handshake(worker.port, path, headers), (401, b""))

    def test_split_does_not_change_steps_or_words(self):
        expected_steps = (len(self.pcm) + HEADS_DELAY * FRAME) // FRAME
        runs = {}
        for size in (480, 1920, 7000, 0):
            with self.subTest(size=size):
                replies = run(session(HEADS, [audio(c) for c in chunks(self.pcm, size)], HEADS_DELAY))
                steps = [m for m in replies if m["type"] == "Step"]
                self.assertEqual(len(steps), expected_steps)
                self.assertEqual([m["step_idx"] for m in steps], sorted(m["step_idx"] for m in steps))
                for m in steps:
                    self.assertEqual(len(m["prs"]), 4)
                    self.assertEqual(m["buffered_pcm"], 0)
                for text, start in words(replies):
                    self.assertAlmostEqual(start / 0.08, round(start / 0.08), places=6)
                # Each word ends no earlier than it started.
                start = None
                for m in replies:
                    if m["type"] == "Word":
                        start = m["start_time"]
                    elif m["type"] == "EndWord" and start is not None:
                        self.assertLessEqual(start, m["stop_time"])
                runs[size] = words(replies)
        self.assertEqual(len(set(map(tuple, runs.values()))), 1, runs)

    def test_ogg_cut_anywhere_steps_its_decoded_samples(self):
        runs = {}
        for cut in (1, 100, 4096):
            with self.subTest(cut=cut):
                before = len(self.worker.output())
                frames = [ogg(self.opus[i:i + cut]) for i in range(0, len(self.opus), cut)]
                replies = run(session(HEADS, frames, HEADS_DELAY))
                received = re.findall(r"received audio (\d+)", self.worker.output()[before:])
                self.assertGreater(len(received), 1)
                steps = [m for m in replies if m["type"] == "Step"]
                self.assertEqual(len(steps), sum(map(int, received)) // FRAME)
                runs[cut] = (len(steps), words(replies))
        self.assertEqual(len(set(map(repr, runs.values()))), 1, runs)

    def test_log_pair_counts_the_steps_sent(self):
        sent = 5 * FRAME + 700
        before = set(self.logs.glob("e2e-asr-*.safetensors"))
        run(session(PLAIN, [audio(np.zeros(sent, np.float32))], 0))
        deadline = time.monotonic() + 20
        new = []
        while not new and time.monotonic() < deadline:
            new = [p for p in self.logs.glob("e2e-asr-*.safetensors") if p not in before]
            time.sleep(0.05)
        self.assertEqual(len(new), 1)
        self.assertTrue(new[0].with_suffix(".json").exists())
        header = safetensors_header(new[0])
        steps = (sent + FRAME) // FRAME  # the sync silence is one more frame
        self.assertEqual(header["text"]["dtype"], "U32")
        self.assertEqual(header["text"]["shape"], [steps, 1])
        self.assertEqual(header["audio"]["dtype"], "I64")
        self.assertEqual(header["audio"]["shape"], [steps, 8, 1])

    def test_module_without_heads_sends_no_step(self):
        replies = run(session(PLAIN, [audio(self.pcm)], 0))
        self.assertNotIn("Step", kinds(replies))
        self.assertEqual(run(session(PLAIN, [audio(c) for c in chunks(self.pcm, 1920)], 0)), replies)

    def test_marker_table(self):
        silence = np.zeros(FRAME, np.float32)
        cases = [
            # A marker before any audio is stored at step 0: due once 3 steps are taken.
            ("before audio", [marker(1), audio(silence), audio(silence), audio(silence)],
             ["Step", "Step", "Step", "Marker"], [1]),
            # Several due after one chunk come in order, after all of that chunk's messages.
            ("several at once", [marker(5), marker(-6), marker(7), audio(np.zeros(4 * FRAME, np.float32))],
             ["Step"] * 4 + ["Marker"] * 3, [5, -6, 7]),
        ]
        for name, frames, order, ids in cases:
            with self.subTest(name):
                replies = [m for m in run(session(HEADS, frames, HEADS_DELAY))
                           if m["type"] in ("Step", "Marker")]
                # The trailing sync silence adds its own steps; only the prefix is this case's.
                self.assertEqual(kinds(replies)[:len(order)], order)
                self.assertEqual([m["id"] for m in replies if m["type"] == "Marker"], ids)

    def test_marker_after_last_audio_is_never_echoed(self):
        async def go():
            async with websockets.connect(f"ws://127.0.0.1:{PORT}{PLAIN}?auth_id={KEY}",
                                          ping_interval=None, open_timeout=10) as ws:
                await ws.send(audio(np.zeros(2 * FRAME, np.float32)))
                await ws.send(marker(9))
                try:
                    while True:
                        msg = msgpack.unpackb(await asyncio.wait_for(ws.recv(), 3), raw=False)
                        self.assertNotEqual(msg.get("type"), "Marker")
                except asyncio.TimeoutError:
                    pass
        run(go())

    def test_delay_zero_echoes_only_after_the_next_chunk(self):
        async def go():
            async with websockets.connect(f"ws://127.0.0.1:{PORT}{PLAIN}?auth_id={KEY}",
                                          ping_interval=None, open_timeout=10) as ws:
                await ws.send(marker(11))
                with self.assertRaises(asyncio.TimeoutError):
                    await asyncio.wait_for(ws.recv(), 2)
                # A chunk too short for any model step still lets the marker through.
                await ws.send(audio(np.zeros(10, np.float32)))
                self.assertEqual(msgpack.unpackb(await ws.recv(), raw=False), {"type": "Marker", "id": 11})
        run(go())

    def test_marker_past_the_pending_limit_ends_the_connection(self):
        async def go():
            async with websockets.connect(f"ws://127.0.0.1:{PORT}{HEADS}?auth_id={KEY}",
                                          ping_interval=None, open_timeout=10) as ws:
                for i in range(4096):
                    await ws.send(marker(i))
                # The server echoes nothing yet: the limit is reached but not passed.
                await ws.send(msgpack.packb({"type": "Init"}))
                await ws.send(marker(4096))
                with self.assertRaises(websockets.ConnectionClosed):
                    await ws.send(audio(np.zeros(FRAME, np.float32)))
                    await asyncio.wait_for(ws.recv(), 20)
        before = len(self.worker.output())
        run(go())
        new = self.worker.output()[before:]
        failed = [l for l in new.splitlines() if "ERROR" in l and "too many pending markers" in l]
        self.assertEqual(len(failed), 1, new[-2000:])
        self.assertIn("received marker 4095", new)

    def test_garbage_ends_only_that_connection(self):
        cases = [
            ("invalid msgpack byte", b"\xc1", "wrong msgpack marker Reserved"),
            ("unknown variant", msgpack.packb({"type": "Step"}), "unknown variant `Step`"),
            ("bad ogg capture pattern", ogg(b"OggX" + bytes(60)), "unexpected ogg capture pattern"),
        ]

        async def go(frame):
            uri = f"ws://127.0.0.1:{PORT}{PLAIN}?auth_id={KEY}"
            async with websockets.connect(uri, ping_interval=None, open_timeout=10) as good, \
                    websockets.connect(uri, ping_interval=None, open_timeout=10) as bad:
                await bad.send(frame)
                # The server sends no Close frame: the receive task ends and no reply ever comes,
                # while the other client still gets its marker back.
                for f in [audio(np.zeros(FRAME, np.float32)), marker(3), audio(np.zeros(10, np.float32))]:
                    await good.send(f)
                got = []
                while not got or got[-1].get("type") != "Marker":
                    got.append(msgpack.unpackb(await good.recv(), raw=False))
                self.assertEqual(got[-1], {"type": "Marker", "id": 3})
                # The failed connection is dropped without a Close frame and without a reply.
                with self.assertRaises(websockets.ConnectionClosed):
                    await bad.send(marker(4))
                    await bad.send(audio(np.zeros(FRAME, np.float32)))
                    await asyncio.wait_for(bad.recv(), 10)

        for name, frame, text in cases:
            with self.subTest(name):
                before = self.worker.output()
                run(go(frame))
                new = self.worker.output()[len(before):]
                failed = [l for l in new.splitlines()
                          if "task failed" in l and '"recv_loop"' in l and text in l]
                self.assertEqual(len(failed), 1, new)
        self.assertIsNone(self.worker.proc.poll())

    def test_concurrent_clients_are_isolated(self):
        def frames(seed):
            pcm = speech_like(CLIENT_SECONDS, seed)
            out = []
            for i, block in enumerate(chunks(pcm, 3000)):
                out += [audio(block), marker(seed * 100 + i)]
            return out

        clients = range(16)  # every one of them sends its own audio
        blocks = len(chunks(speech_like(CLIENT_SECONDS), 3000))
        solo = {c: run(session(HEADS, frames(c), HEADS_DELAY)) for c in (0, 5)}

        async def together():
            return await asyncio.gather(*(session(HEADS, frames(c), HEADS_DELAY) for c in clients))

        for c, replies in zip(clients, run(together())):
            with self.subTest(client=c):
                ids = [m["id"] for m in replies if m["type"] == "Marker"]
                self.assertEqual(ids, [c * 100 + i for i in range(blocks)])
                if c in solo:
                    self.assertEqual(replies, solo[c])

    def test_construction_failures_end_start_up(self):
        models = self.models
        good = demo_modules(models)
        cases = [
            ("missing conditioning_delay", good.replace("conditioning_delay = 0.5\n", ""),
             "missing conditioning_delay in config"),
            ("bad dtype", good.replace('[modules.plain]\n', '[modules.plain]\ndtype_override = "f13"\n'),
             "f13"),
            ("bad tokenizer path", good.replace(str(models / "tokenizer.model"), str(models / "none.model")),
             "none.model"),
        ]
        for name, modules, text in cases:
            with self.subTest(name):
                d = pathlib.Path(tempfile.mkdtemp(dir=self.dir))
                (d / "static").mkdir()
                config = write_config(d, extra=modules)
                status, out, err = run_server(["worker", "--cpu", "--config", str(config), "-a",
                                               "127.0.0.1", "-p", "0"], timeout=120, env=FEW_THREADS)
                self.assertEqual(status, 1, out + err)
                error = [l for l in (out + err).splitlines() if l.startswith("Error: ")]
                self.assertEqual(len(error), 1, out + err)
                self.assertIn(text, error[0])

    def test_api_key_is_not_logged(self):
        run(session(PLAIN, [audio(np.zeros(FRAME, np.float32))], 0))
        raw_handshake(PORT, HEADS + f"?auth_id={KEY}", {})
        self.assertNotIn(KEY, self.worker.output())
        files = list(self.logs.glob("log.*"))
        self.assertTrue(files)
        for f in files:
            self.assertNotIn(KEY, f.read_text(errors="replace"))


if __name__ == "__main__":
    unittest.main()

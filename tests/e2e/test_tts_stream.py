"""Streaming text-to-speech over WebSocket against a worker with demo "Tts" modules.

The demo weights are random, so the audio is noise: the checks are on the messages of each
format against the session log the same stream left, on decoders reading the Ogg/Opus stream,
on reproducibility, on one synthesis at a time per module, and on the caps that free a module
from clients that stay silent or never answer the close.
"""

import asyncio
import base64
import json
import os
import pathlib
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import msgpack
import websockets

from front_helpers import Worker, demo_models, raw_handshake, write_config
from tts_helpers import (ACOUSTIC_DELAY, FRAME, TEXT_AUDIO_DELAY, TEXT_EOP, ogg_pages,
                         read_safetensors, tts_log_pairs, tts_module)

KEY = "secret-key"
STEPS_PER_S = 12.5
PRE_SKIP = 3840  # at 48 kHz, as the OpusHead page declares
IO_TIMEOUT = 120  # seconds for one whole test's streams; bounds every wait below
DECODE_FROM = ACOUSTIC_DELAY + TEXT_AUDIO_DELAY

# Few intra-op threads: the models are tiny and the machine runs many tests at once.
FEW_THREADS = {**os.environ, "OMP_NUM_THREADS": "2"}

VOICED = "/api/tts"  # preloaded voice "demo"
PLAIN = "/api/tts-plain"  # voices from files only
CAPPED = "/api/tts-capped"  # a 2-second session cap and a 1-second close wait
BROKEN = "/api/tts-broken"  # a start token outside the model's vocabulary: every run fails
WORDS = ["hello", "world", "speech"]


def url(path, query):
    return f"ws://127.0.0.1:{PORT}{path}_streaming?auth_id={KEY}&{query}"


async def stream(path, query, texts=(" ".join(WORDS),), end=True, on_first=None):
    """Sends `texts` and the end byte; returns (messages, close code, close reason) once the
    server has closed."""
    async with websockets.connect(url(path, query), max_size=None, ping_interval=None,
                                  open_timeout=30, close_timeout=30) as ws:
        for t in texts:
            await ws.send(t)
        if end:
            await ws.send(b"\x00")
        messages = []
        while True:
            try:
                m = await ws.recv()
            except websockets.ConnectionClosed:
                break
            if not messages and on_first:
                on_first()
            messages.append(m)
        return messages, ws.close_code, ws.close_reason


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, IO_TIMEOUT))


def tts_pairs(log_dir):
    """Base names of complete text-to-speech log pairs, oldest first."""
    return [base for base, exts in tts_log_pairs(log_dir) if {"json", "safetensors"} <= exts]


def wait_for_pairs(log_dir, count):
    deadline = time.monotonic() + IO_TIMEOUT
    while len(tts_pairs(log_dir)) < count and time.monotonic() < deadline:
        time.sleep(0.05)
    return tts_pairs(log_dir)


def expected_words(text_tokens, words):
    """The (word, start_s, stop_s) the model loop reports, from the text token of every step:
    each step whose token is the end-of-word token closes the current word and takes the next
    one; the first boundary closes no word, and the one that takes the end of the text is the
    last."""
    boundaries = [k for k, t in enumerate(text_tokens) if t == TEXT_EOP]
    out = []
    for j in range(1, min(len(boundaries), len(words) + 1)):
        out.append((words[j - 1], boundaries[j - 1] / STEPS_PER_S, boundaries[j] / STEPS_PER_S))
    return out


PORT = None


class TtsStream(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        global PORT
        cls.dir = pathlib.Path(tempfile.mkdtemp(prefix="zorvi_tts_stream_"))
        models = demo_models(cls.dir, env=FEW_THREADS)
        voices = cls.dir / "voices"
        voices.mkdir()
        subprocess.run(["sox", "-n", "-r", "24000", "-c", "1", "-b", "16", str(voices / "tone.wav"),
                        "synth", "3", "sine", "220", "gain", "-6"], check=True, timeout=30)
        (cls.dir / "static").mkdir()
        cls.logs = cls.dir / "logs"
        cls.logs.mkdir()
        modules = (
            tts_module("voiced", VOICED, models, voices, {"demo": models / "voice.safetensors"}) +
            tts_module("plain", PLAIN, models, voices) +
            tts_module("capped", CAPPED, models, voices,
                       extra="stream_timeout_s = 2.0\nclose_timeout_s = 1.0\n") +
            tts_module("broken", BROKEN, models, voices, start_token=100000))
        cls.worker = Worker(write_config(cls.dir, extra=modules), env=FEW_THREADS)
        PORT = cls.worker.port
        # The warm-up of the module with a preloaded voice leaves its own pair.
        wait_for_pairs(cls.logs, 1)

    @classmethod
    def tearDownClass(cls):
        cls.worker.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def new_pair(self, before):
        pairs = wait_for_pairs(self.logs, len(before) + 1)
        new = [p for p in pairs if p not in before]
        self.assertEqual(len(new), 1)
        return new[0]

    def streamed(self, path, query, **kwargs):
        """A stream and the log pair it left: (messages, code, reason, tensors, json)."""
        before = tts_pairs(self.logs)
        messages, code, reason = run(stream(path, query, **kwargs))
        pair = self.new_pair(before)
        _, tensors = read_safetensors(pair.with_suffix(".safetensors"))
        log = json.loads(pair.with_suffix(".json").read_text())
        return messages, code, reason, tensors, log

    def test_each_format_matches_its_session_log(self):
        base = "voice=demo&seed=11&temperature=0.8&top_k=250&max_seq_len=80&format="
        for fmt in ["Pcm", "PcmMessagePack", "OggOpus", "OggOpusMessagePack"]:
            with self.subTest(fmt):
                messages, code, _, tensors, log = self.streamed(VOICED, base + fmt)
                self.assertEqual(code, 1000)
                self.assertEqual(log["texts"], WORDS)
                self.assertEqual(log["format"], fmt)
                self.assertNotIn("auth_id", log)
                text = tensors["text"].tolist()
                steps = len(text)
                self.assertEqual(tensors["audio"].shape, (1, 8, steps))
                frames = steps - DECODE_FROM  # one 1920-sample frame per step from there on
                self.assertGreater(frames, 0)
                if fmt == "Pcm":
                    self.assertEqual([len(m) for m in messages], [4 * FRAME] * frames)
                else:
                    decoded = ([msgpack.unpackb(m, raw=False) for m in messages]
                               if fmt.endswith("MessagePack") else [])
                    if decoded:
                        texts = [(m["text"], m["start_s"], m["stop_s"]) for m in decoded
                                 if m["type"] == "Text"]
                        want = expected_words(text, WORDS)
                        self.assertGreater(len(want), 0)
                        self.assertEqual([t[0] for t in texts], [w[0] for w in want])
                        for got, exp in zip(texts, want):
                            self.assertAlmostEqual(got[1], exp[1], places=9)
                            self.assertAlmostEqual(got[2], exp[2], places=9)
                    if fmt == "PcmMessagePack":
                        self.assertEqual({m["type"] for m in decoded} - {"Audio", "Text"}, set())
                        audio = [m for m in decoded if m["type"] == "Audio"]
                        self.assertEqual([len(m["pcm"]) for m in audio], [FRAME] * frames)
                        continue
                    if decoded:
                        self.assertEqual({m["type"] for m in decoded} - {"OggOpus", "Text"}, set())
                        self.assertEqual(decoded[0]["type"], "OggOpus")  # the header comes first
                        chunks = [bytes(m["data"]) for m in decoded if m["type"] == "OggOpus"]
                    else:
                        chunks = messages
                    self.assertEqual(len(chunks[0]), 102)
                    self.assertEqual(chunks[0][28:36], b"OpusHead")
                    pages = ogg_pages(b"".join(chunks))
                    self.assertEqual([p[2] for p in pages], list(range(len(pages))))
                    self.assertEqual(len(pages), 2 + 2 * frames)  # 960-sample packets
                    self.assertEqual(pages[-1][1], frames * FRAME * 2)
                    self.check_decoders(b"".join(chunks), frames)

    def check_decoders(self, data, frames):
        ogg = self.dir / "stream.opus"
        ogg.write_bytes(data)
        info = subprocess.run(["opusinfo", str(ogg)], capture_output=True, text=True, timeout=60)
        report = info.stdout + info.stderr
        self.assertIn("Opus stream 1", report)
        warnings = [line for line in report.splitlines()
                    if "WARNING" in line and "EOS not set" not in line]
        self.assertEqual(warnings, [])
        seconds = (frames * FRAME * 2 - PRE_SKIP) / 48000
        wav = self.dir / "stream.wav"
        subprocess.run(["opusdec", "--quiet", "--rate", "48000", str(ogg), str(wav)],
                       check=True, timeout=60)
        probe = json.loads(subprocess.run(
            ["ffprobe", "-v", "error", "-show_streams", "-of", "json", str(wav)],
            capture_output=True, check=True, timeout=60).stdout)["streams"][0]
        self.assertEqual(probe["channels"], 1)
        self.assertEqual(int(probe["duration_ts"]), round(seconds * 48000))
        probe = json.loads(subprocess.run(
            ["ffprobe", "-v", "error", "-show_streams", "-of", "json", str(ogg)],
            capture_output=True, check=True, timeout=60).stdout)["streams"][0]
        self.assertEqual(probe["codec_name"], "opus")
        self.assertEqual(probe["channels"], 1)
        # Decoded by ffprobe itself: the pre-skip is trimmed from the first frame.
        decoded = subprocess.run(
            ["ffprobe", "-v", "error", "-show_entries", "frame=nb_samples", "-of", "csv=p=0",
             str(ogg)], capture_output=True, check=True, text=True, timeout=60).stdout
        self.assertEqual(sum(int(n) for n in decoded.split()), round(seconds * 48000))

    def test_same_query_and_seed_give_the_same_bytes_and_cfg_alpha_changes_them(self):
        for path, voice in [(VOICED, "demo"), (PLAIN, "tone.wav")]:
            with self.subTest(path):
                query = f"voice={voice}&seed=5&temperature=0.8&top_k=250&max_seq_len=40&format=Pcm"
                first = run(stream(path, query))[0]
                self.assertGreater(len(first), 0)
                self.assertEqual(run(stream(path, query))[0], first)
                self.assertNotEqual(run(stream(path, query + "&cfg_alpha=1.5"))[0], first)

    def test_two_clients_never_synthesise_at_once(self):
        query = "voice=demo&seed=3&max_seq_len=60&format=Pcm"
        before = tts_pairs(self.logs)
        seen_at_second_start = []

        async def both():
            first_started = asyncio.Event()
            first = asyncio.create_task(stream(VOICED, query, on_first=first_started.set))
            await first_started.wait()
            second = asyncio.create_task(stream(
                VOICED, query, on_first=lambda: seen_at_second_start.append(tts_pairs(self.logs))))
            return await first, await second

        (one, _, _), (two, _, _) = run(both())
        self.assertEqual(one, two)
        self.assertEqual(len(seen_at_second_start), 1)
        # The first stream's pair was complete before the second stream sent anything.
        self.assertEqual(len([p for p in seen_at_second_start[0] if p not in before]), 1)
        self.assertEqual(len(wait_for_pairs(self.logs, len(before) + 2)), len(before) + 2)

    def test_a_silent_client_frees_the_module(self):
        # No word and no end: the cap ends the text, the run finishes its budget and closes.
        messages, code, _, tensors, log = self.streamed(
            CAPPED, "voice=tone.wav&seed=1&max_seq_len=200&format=Pcm", texts=(), end=False)
        self.assertEqual(code, 1000)
        self.assertEqual(log["texts"], [])
        self.assertEqual(len(messages), max(len(tensors["text"]) - DECODE_FROM, 0))
        self.assertIn("reached timeout", self.worker.output())
        self.assertEqual(run(stream(CAPPED, "voice=tone.wav&max_seq_len=20&format=Pcm"))[1], 1000)

    def test_a_client_that_never_answers_the_close_is_dropped(self):
        before = tts_pairs(self.logs)
        path = f"{CAPPED}_streaming?auth_id={KEY}&voice=tone.wav&seed=2&max_seq_len=40&format=Pcm"
        with socket.create_connection(("127.0.0.1", PORT), timeout=IO_TIMEOUT) as s:
            key = base64.b64encode(os.urandom(16))
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n".encode() +
                      b"Sec-WebSocket-Key: " + key + b"\r\n\r\n")
            head = b""
            while b"\r\n\r\n" not in head:
                head += s.recv(1)
            self.assertIn(b" 101 ", head.split(b"\r\n")[0])
            # One masked text frame "hello", then never a read: the close goes unanswered.
            mask = os.urandom(4)
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(b"hello"))
            s.sendall(b"\x81\x85" + mask + payload)
            # The module is free again: the next stream runs to its normal end.
            self.assertEqual(run(stream(CAPPED, "voice=tone.wav&max_seq_len=20&format=Pcm"))[1],
                             1000)
            pairs = wait_for_pairs(self.logs, len(before) + 2)
            self.assertEqual(len(pairs), len(before) + 2)
            # The server let go of the connection: reading reaches its end.
            received = 0
            while True:
                try:
                    chunk = s.recv(65536)
                except ConnectionResetError:
                    break
                if not chunk:
                    break
                received += len(chunk)
            self.assertGreater(received, 0)

    def test_a_failing_stream_closes_with_1011(self):
        messages, code, reason = run(stream(BROKEN, "voice=tone.wav&max_seq_len=20&format=Pcm"))
        self.assertEqual((messages, code, reason), ([], 1011, "synthesis failed"))
        self.assertNotIn(str(self.dir), reason)
        self.assertRegex(self.worker.output(), r"ERROR.*process loop exited")
        # The module still serves (and fails the same way).
        self.assertEqual(run(stream(BROKEN, "voice=tone.wav&max_seq_len=20&format=Pcm"))[1], 1011)

    def test_refusals(self):
        def path(p, query):
            return f"{p}_streaming?{query}"

        good = {"varnok-api-key": KEY.encode()}
        cases = [
            ("malformed seed", path(VOICED, f"auth_id={KEY}&seed=x"), {}, 400,
             b"Failed to deserialize query string: "),
            ("unknown format", path(VOICED, f"auth_id={KEY}&format=Wav"), {}, 400,
             b"Failed to deserialize query string: format: unknown variant `Wav`"),
            ("steps above the cap", path(VOICED, "voice=demo&max_seq_len=4501"), good, 400,
             b"max_seq_len 4501 is above the limit of 4500 steps"),
            ("no key", path(VOICED, "voice=demo"), {}, 401, b""),
            ("wrong query key", path(VOICED, "auth_id=nope"), {}, 401, b""),
            ("empty query key", path(VOICED, "auth_id="), {}, 401, b""),
            ("wrong header beats a good query key", path(VOICED, f"auth_id={KEY}"),
             {"varnok-api-key": b"nope"}, 401, b""),
            ("non-ASCII header byte", path(VOICED, f"auth_id={KEY}"),
             {"varnok-api-key": KEY.encode() + b"\xe9"}, 401, b""),
            ("good header beats a wrong query key", path(VOICED, "auth_id=nope&voice=demo&max_seq_len=5"),
             good, 101, None),
        ]
        for name, target, headers, status, body in cases:
            with self.subTest(name):
                got_status, got_body = raw_handshake(PORT, target, headers)
                self.assertEqual(got_status, status)
                if body == b"":
                    self.assertEqual(got_body, b"")
                elif body is not None:
                    self.assertTrue(got_body.startswith(body), got_body)
        # The module still streams after every refusal.
        self.assertEqual(run(stream(VOICED, "voice=demo&max_seq_len=20&format=Pcm"))[1], 1000)

    def test_an_empty_key_set_refuses_every_key(self):
        global PORT
        d = pathlib.Path(tempfile.mkdtemp(dir=self.dir))
        (d / "static").mkdir()
        models = demo_models(self.dir, env=FEW_THREADS)
        config = write_config(d, extra=tts_module("plain", PLAIN, models, self.dir / "voices"))
        config.write_text(config.read_text().replace(f'authorized_ids = ["{KEY}"]',
                                                     "authorized_ids = []"))
        saved = PORT
        with Worker(config, env=FEW_THREADS) as worker:
            PORT = worker.port
            try:
                for name, target, headers in [
                        ("header", f"{PLAIN}_streaming", {"varnok-api-key": KEY.encode()}),
                        ("query", f"{PLAIN}_streaming?auth_id={KEY}", {}),
                        ("empty query key", f"{PLAIN}_streaming?auth_id=", {})]:
                    with self.subTest(name):
                        self.assertEqual(raw_handshake(PORT, target, headers), (401, b""))
            finally:
                PORT = saved


if __name__ == "__main__":
    unittest.main()

"""The spoken conversation route against a worker with demo "Lm" modules.

The demo weights are random, so the answers are noise and meaningless words: the checks are on
the frames of each conversation against the log pair it left and the worker's log lines, on
decoders reading the answer's Ogg/Opus stream, on reproducibility, on the frames that change
nothing, on the ends of a conversation, on the conditioner variants and on the key checks.
"""

import asyncio
import json
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import numpy as np

from front_helpers import Worker, curl, demo_models, raw_handshake, run as run_server
from front_helpers import write_config
from lm_helpers import (ACOUSTIC_DELAY, GENERATED, INPUT, KEY, OGG_HEADER_FRAME, PRE_SKIP,
                        TEXT_EOP, TEXT_PAD, connect, expected_steps, header_pages, lm_module,
                        lm_pairs, opus_file, quiet_for, random_slices, read_frames, run)
from tts_helpers import ogg_pages, read_safetensors

ENV = {**os.environ, "OMP_NUM_THREADS": "2", "NO_COLOR": "1"}
CHAT = "/api/chat"  # the model as made: a Lut conditioner "description"
PLAIN = "/api/chat-plain"  # no conditioners
CONTINUOUS = "/api/chat-continuous"  # "description" read as a ContinuousAttribute
REPORTS = ("reached timeout", "pcm recv loop ended", "ws recv loop ended", "ws send loop ended")
ROW = GENERATED + INPUT


def audio(payload):
    return b"\x01" + payload


class Lm(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = pathlib.Path(tempfile.mkdtemp(prefix="zorvi_lm_"))
        cls.models = demo_models(cls.dir, env=ENV)
        (cls.dir / "static").mkdir()
        cls.logs = cls.dir / "logs"
        cls.logs.mkdir()
        cls.speech = opus_file(cls.dir, 3)
        cls.long = opus_file(cls.dir, 6)
        modules = (lm_module("chat", CHAT, cls.models) +
                   lm_module("plain", PLAIN, cls.models, "plain") +
                   lm_module("continuous", CONTINUOUS, cls.models, "continuous"))
        cls.config = write_config(cls.dir, extra=modules)
        cls.worker = Worker(cls.config, env=ENV)
        cls.port = cls.worker.port

    @classmethod
    def tearDownClass(cls):
        cls.worker.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    # -- helpers ---------------------------------------------------------------------------

    def mark(self):
        return len(self.worker.output())

    def output_since(self, mark):
        return self.worker.output()[mark:]

    def wait_for_line(self, mark, pattern, count=1):
        """The output since `mark` once `pattern` has matched `count` lines."""
        deadline = time.monotonic() + 60
        while True:
            out = self.output_since(mark)
            if len(re.findall(pattern, out, re.M)) >= count or time.monotonic() > deadline:
                return out

    async def until_line(self, mark, pattern):
        """Waits, without holding up the client's own traffic, for `pattern` in the output."""
        deadline = time.monotonic() + 60
        while not re.search(pattern, self.output_since(mark), re.M):
            if time.monotonic() > deadline:
                self.fail(f"no line {pattern!r} in:\n{self.output_since(mark)[-3000:]}")
            await asyncio.sleep(0.05)

    def pairs(self):
        return lm_pairs(self.logs)

    def new_pair(self, before):
        """The one log pair written since `before`, once both of its files are there."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            new = [(b, e) for b, e in self.pairs() if b not in [x for x, _ in before]]
            if new and new[0][1] == {"json", "safetensors"}:
                self.assertEqual(len(new), 1)
                base = new[0][0]
                self.assertEqual((base.parent / (base.name + ".json")).read_text(), "null")
                return read_safetensors(base.parent / (base.name + ".safetensors"))[1]
            time.sleep(0.05)
        self.fail("no new log pair")

    def converse(self, slices, path=CHAT, send_first=False):
        """One conversation: the slices go out as Audio frames (all before reading anything
        when `send_first`, else while reading), the client reads until S - 2 Audio frames have
        followed the header and closes. (frames, tensors of the log pair, log lines of it)."""
        steps = expected_steps(slices)
        before, mark = self.pairs(), self.mark()

        async def talk():
            async with connect(self.port, path) as ws:
                if send_first:
                    for s in slices:
                        await ws.send(audio(s))
                    return await read_frames(ws, steps - ACOUSTIC_DELAY)

                async def send():
                    for s in slices:
                        await ws.send(audio(s))
                        await asyncio.sleep(0)

                sender = asyncio.ensure_future(send())
                frames = await read_frames(ws, steps - ACOUSTIC_DELAY)
                await sender
                return frames

        frames = run(talk())
        tensors = self.new_pair(before)
        out = self.wait_for_line(mark, r"sampled text token", steps)
        return frames, tensors, out

    def check_conversation(self, frames, tensors, out, steps):
        text = tensors["text"].tolist()
        self.assertEqual(len(text), steps)
        self.assertEqual(tensors["audio"].shape, (1, ROW, steps - ACOUSTIC_DELAY))
        self.assertEqual(tensors["audio"].dtype, np.int64)
        self.assertEqual([int(t) for t in re.findall(r"sampled text token text_token=(\d+)", out)],
                         text)
        self.assertEqual(frames[0], bytes(9))
        self.assertEqual(len(frames[1]), OGG_HEADER_FRAME)
        self.assertEqual(frames[1][:1] + frames[1][29:37], b"\x01OpusHead")
        want = []
        for i, token in enumerate(text):
            if token not in (TEXT_EOP, TEXT_PAD):
                want.append(2)
            if i >= ACOUSTIC_DELAY:
                want.append(1)
        self.assertEqual([f[0] for f in frames[2:]], want)
        for f in frames[2:]:
            if f[0] == 2:
                f[1:].decode("utf-8")
        answer = b"".join(f[1:] for f in frames[1:] if f[0] == 1)
        pages = ogg_pages(answer)
        self.assertEqual([p[2] for p in pages], list(range(len(pages))))
        self.assertEqual(len(pages), 2 + 2 * (steps - ACOUSTIC_DELAY))  # two packets a step
        self.check_decoders(answer, steps)

    def check_decoders(self, data, steps):
        ogg = self.dir / "answer.opus"
        ogg.write_bytes(data)
        info = subprocess.run(["opusinfo", str(ogg)], capture_output=True, text=True, timeout=60)
        report = info.stdout + info.stderr
        self.assertEqual(info.returncode, 1)  # no end-of-stream page
        warnings = [line for line in report.splitlines() if "WARNING" in line]
        self.assertEqual(len(warnings), 1, report)
        self.assertIn("EOS not set", warnings[0])
        self.assertIn(f"Pre-skip: {PRE_SKIP}", report)
        self.assertIn("Playback gain: 0 dB", report)
        self.assertIn("Channels: 1", report)
        self.assertIn("Original sample rate: 48000 Hz", report)
        wav = self.dir / "answer.wav"
        subprocess.run(["opusdec", "--quiet", "--rate", "48000", str(ogg), str(wav)],
                       check=True, timeout=60)
        probe = json.loads(subprocess.run(
            ["ffprobe", "-v", "error", "-show_streams", "-of", "json", str(wav)],
            capture_output=True, check=True, timeout=60).stdout)["streams"][0]
        self.assertEqual((probe["channels"], probe["sample_rate"]), (1, "48000"))
        self.assertEqual(int(probe["duration_ts"]), 3840 * (steps - 3))

    def assert_empty_pair(self, tensors):
        self.assertEqual(tensors["text"].shape, (0,))
        self.assertEqual(tensors["audio"].shape, (1, ROW, 0))

    # -- conversations ---------------------------------------------------------------------

    def test_a_conversation_matches_its_log_pair(self):
        slices = random_slices(self.speech, seed=3)
        self.assertTrue(all(len(s) <= 1500 for s in slices))
        steps = expected_steps(slices)
        self.assertGreater(steps, 30)
        frames, tensors, out = self.converse(slices)
        self.check_conversation(frames, tensors, out, steps)
        self.assertIn("generated conditions", out)
        self.assertRegex(out, r"generated conditions conditions=AddToInput")
        self.assertEqual(out.count("starting pcm recv loop"), 1)

    def test_same_payloads_give_the_same_frames_also_when_sent_before_reading(self):
        slices = random_slices(self.speech, seed=8)
        first, tensors, _ = self.converse(slices)
        again, tensors_again, _ = self.converse(slices)
        sent_first, tensors_sent_first, _ = self.converse(slices, send_first=True)
        self.assertEqual(again, first)
        self.assertEqual(sent_first, first)
        for t in (tensors_again, tensors_sent_first):
            self.assertEqual(t["text"].tolist(), tensors["text"].tolist())
            self.assertTrue(np.array_equal(t["audio"], tensors["audio"]))

    def test_frames_without_audio_change_nothing(self):
        header = header_pages(self.speech)
        rest = self.speech[len(header):]
        mark = self.mark()

        async def talk():
            async with connect(self.port, CHAT) as ws:
                await ws.send(audio(header))
                await ws.send(b"\x01")
                await ws.send(b"")
                await ws.send("a text message")
                await (await ws.ping())
                opening = [await ws.recv(), await ws.recv()]
                quiet = await quiet_for(ws, 2)
                # The conversation goes on as if those frames had not been sent.
                await ws.send(audio(rest))
                steps = expected_steps([header, b"", b"", rest])
                frames = await read_frames(ws, steps - ACOUSTIC_DELAY, header_read=True)
                return opening, quiet, frames, steps

        opening, quiet, frames, steps = run(talk())
        self.assertEqual(opening, [bytes(9), opening[1]])
        self.assertEqual(len(opening[1]), OGG_HEADER_FRAME)
        self.assertTrue(quiet)
        self.assertEqual(sum(1 for f in frames if f[0] == 1), steps - ACOUSTIC_DELAY)
        out = self.wait_for_line(mark, "|".join(REPORTS))
        self.assertNotIn("unexpected msg type", out)

    def test_unexpected_kinds(self):
        before, mark = self.pairs(), self.mark()

        async def talk():
            async with connect(self.port, CHAT) as ws:
                await ws.send(b"\x02hello")
                await ws.send(b"\x06")
                await self.until_line(mark, r"unexpected msg type Ping")
                await ws.send(b"\xc8tail")
                return await read_frames(ws, 10)

        frames = run(talk())
        self.assertEqual(frames[:2], [bytes(9), frames[1]])
        tensors = self.new_pair(before)
        self.assert_empty_pair(tensors)
        out = self.wait_for_line(mark, "ws recv loop ended")
        self.assertRegex(out, r"WARN zorvi_server::lm: .* unexpected msg type Text\n")
        self.assertRegex(out, r"WARN zorvi_server::lm: .* unexpected msg type Ping\n")
        self.assertRegex(out, r"ERROR zorvi_server::lm: .* ws recv loop ended "
                              r"r=Ok\(Err\(unexpected msg type 200\)\)")
        self.assertEqual(len(re.findall("|".join(REPORTS), out)), 1)

    def test_undecodable_audio_ends_the_model_loop(self):
        noise = np.random.default_rng(5).integers(0, 256, 100 * 1024, dtype=np.uint8).tobytes()
        cases = [("100 KiB of random bytes", noise, r"unexpected ogg capture pattern"),
                 ("6 s in one payload", self.long, r"opus_decode_float")]
        for name, payload, error in cases:
            with self.subTest(name):
                before, mark = self.pairs(), self.mark()

                async def talk():
                    async with connect(self.port, CHAT) as ws:
                        await ws.send(audio(payload))
                        opening = [await ws.recv(), await ws.recv()]
                        await self.until_line(mark, "pcm recv loop ended")
                        # Both loops but the receive loop have ended: the connection stays
                        # open until the next Audio frame.
                        await (await ws.ping())
                        await ws.send(audio(self.speech[:100]))
                        try:
                            await asyncio.wait_for(ws.recv(), 30)
                            return opening, False
                        except Exception:  # the connection closed
                            return opening, True

                opening, closed = run(talk())
                self.assertEqual(opening[0], bytes(9))
                self.assertTrue(closed)
                self.assert_empty_pair(self.new_pair(before))
                out = self.output_since(mark)
                self.assertRegex(out, r"ERROR zorvi_server::lm: .* pcm recv loop ended "
                                      r"r=Ok\(Err\(.*" + error)
                self.assertEqual(len(re.findall("|".join(REPORTS), out)), 1)

    def test_a_message_over_one_mib_is_a_read_error(self):
        before, mark = self.pairs(), self.mark()

        async def talk():
            async with connect(self.port, CHAT) as ws:
                await ws.send(audio(bytes(1024 * 1024)))  # one byte over
                return await read_frames(ws, 10)

        frames = run(talk())
        self.assertEqual(frames[:1], [bytes(9)])
        self.assert_empty_pair(self.new_pair(before))
        out = self.output_since(mark)
        self.assertRegex(out, r"ERROR zorvi_server::lm: .* ws recv loop ended r=Ok\(Err\(")
        self.assertEqual(len(re.findall("|".join(REPORTS), out)), 1)

    def test_a_client_that_closes_at_once(self):
        before, mark = self.pairs(), self.mark()

        async def talk():
            async with connect(self.port, CHAT):
                pass

        run(talk())
        self.assert_empty_pair(self.new_pair(before))
        time.sleep(0.5)  # any second report would follow the pair at once
        out = self.output_since(mark)
        self.assertEqual(len(re.findall("|".join(REPORTS), out)), 1, out)

    def test_conditioner_variants(self):
        slices = random_slices(self.speech, seed=4)
        mark = self.mark()
        frames, tensors, out = self.converse(slices, path=PLAIN)
        self.check_conversation(frames, tensors, out, expected_steps(slices))
        self.assertNotIn("generated conditions", out)

        before, mark = self.pairs(), self.mark()

        async def talk():
            async with connect(self.port, CONTINUOUS) as ws:
                await self.until_line(mark, r"ERROR zorvi_server: .* lm ")
                await ws.send(audio(self.speech[:200]))
                return await read_frames(ws, 1)

        self.assertEqual(run(talk()), [])
        out = self.output_since(mark)
        self.assertRegex(out, r"ERROR zorvi_server: .* lm err=cannot use conditioner with a str "
                              r"value description")
        self.assertNotIn("generated conditions", out)
        time.sleep(0.5)
        self.assertEqual(self.pairs(), before)

    # -- the route -------------------------------------------------------------------------

    def test_key_checks(self):
        good = {"varnok-api-key": KEY.encode()}
        cases = [
            ("no key", CHAT, {}, 401, None),
            ("wrong header beats a right auth_id", f"{CHAT}?auth_id={KEY}",
             {"varnok-api-key": b"nope"}, 401, None),
            ("header byte of 0x80 or more", f"{CHAT}?auth_id={KEY}",
             {"varnok-api-key": KEY.encode() + b"\xe9"}, 401, None),
            ("auth_id twice", f"{CHAT}?auth_id={KEY}&auth_id={KEY}", {}, 401, None),
            ("key by header", CHAT, good, 101, None),
            ("key by auth_id", f"{CHAT}?auth_id={KEY}", {}, 101, None),
            ("X-Real-IP", CHAT, {**good, "X-Real-IP": b"10.1.2.3"}, 101, '"10.1.2.3"'),
            ("X-Real-IP byte of 0x80 or more", CHAT, {**good, "X-Real-IP": b"10.1.2.\xe9"}, 101,
             ""),
        ]
        for name, target, headers, status, addr in cases:
            with self.subTest(name):
                mark = self.mark()
                got = raw_handshake(self.port, target, headers)
                if status == 401:
                    self.assertEqual(got, (401, b""))
                else:
                    self.assertEqual(got[0], 101)
                out = self.wait_for_line(mark, "handling lm-streaming query")
                lines = re.findall(r"INFO zorvi_server: .* handling lm-streaming query(.*)\n", out)
                self.assertEqual(len(lines), 1)
                if addr is not None:
                    self.assertEqual(lines[0], f" addr={addr}" if addr else "")
        mark = self.mark()
        status, _, _ = curl(f"http://127.0.0.1:{self.port}{CHAT}?auth_id={KEY}")
        self.assertGreaterEqual(status, 400)
        time.sleep(0.5)
        self.assertNotIn("handling lm-streaming query", self.output_since(mark))

    def test_an_empty_key_set_refuses_every_key(self):
        d = pathlib.Path(tempfile.mkdtemp(dir=self.dir))
        (d / "static").mkdir()
        (d / "logs").mkdir()
        config = write_config(d, extra=lm_module("chat", CHAT, self.models, "plain"))
        config.write_text(config.read_text().replace(f'authorized_ids = ["{KEY}"]',
                                                     "authorized_ids = []"))
        with Worker(config, env=ENV) as worker:
            for target, headers in [(CHAT, {"varnok-api-key": KEY.encode()}),
                                    (f"{CHAT}?auth_id={KEY}", {})]:
                self.assertEqual(raw_handshake(worker.port, target, headers), (401, b""))
            time.sleep(0.5)
            self.assertEqual(worker.output().count("handling lm-streaming query"), 2)

    def test_dtype_override(self):
        for dtype, listens in [("BF16", False), ("f16", True)]:
            with self.subTest(dtype):
                d = pathlib.Path(tempfile.mkdtemp(dir=self.dir))
                (d / "static").mkdir()
                (d / "logs").mkdir()
                entry = lm_module("chat", CHAT, self.models, "plain").replace(
                    'type = "Lm"\n', f'type = "Lm"\ndtype_override = "{dtype}"\n')
                config = write_config(d, extra=entry)
                if listens:
                    with Worker(config, env=ENV) as worker:
                        self.assertEqual(raw_handshake(worker.port, CHAT,
                                                       {"varnok-api-key": KEY.encode()})[0], 101)
                    continue
                status, out, err = run_server(
                    ["worker", "--cpu", "--config", str(config), "-a", "127.0.0.1", "-p", "1"],
                    timeout=120, env=ENV)
                self.assertEqual(status, 1)
                self.assertIn(f"Error: cannot parse '{dtype}' as a dtype", out + err)


if __name__ == "__main__":
    unittest.main()

"""The two limits of a conversation against a worker with a demo "Lm" module (label "slow"):
the generation state's 4096 steps, reached by a client that sends 330 s of audio as fast as
the model takes it, and the 360-second session limit, reached by a client that goes quiet."""

import asyncio
import os
import pathlib
import re
import shutil
import tempfile
import time
import unittest

import websockets

from front_helpers import Worker, demo_models, write_config
from lm_helpers import (ACOUSTIC_DELAY, GENERATED, INPUT, connect, expected_steps, lm_module,
                        lm_pairs, opus_file, random_slices, read_frames, run)
from tts_helpers import read_safetensors

ENV = {**os.environ, "OMP_NUM_THREADS": "2", "NO_COLOR": "1"}
CHAT = "/api/chat"
MAX_STEPS = 4096
SESSION_LIMIT_S = 360
LONG_WAIT = 600  # bounds each whole conversation below


class LmLimits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = pathlib.Path(tempfile.mkdtemp(prefix="zorvi_lm_limits_"))
        models = demo_models(cls.dir, env=ENV)
        (cls.dir / "static").mkdir()
        cls.logs = cls.dir / "logs"
        cls.logs.mkdir()
        cls.worker = Worker(write_config(cls.dir, extra=lm_module("chat", CHAT, models)),
                            env=ENV)

    @classmethod
    def tearDownClass(cls):
        cls.worker.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def output_since(self, mark):
        return self.worker.output()[mark:]

    async def until_line(self, mark, pattern, limit=LONG_WAIT):
        deadline = time.monotonic() + limit
        while not re.search(pattern, self.output_since(mark), re.M):
            if time.monotonic() > deadline:
                self.fail(f"no line {pattern!r}")
            await asyncio.sleep(0.1)

    def new_pair(self, before):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            new = [b for b, e in lm_pairs(self.logs)
                   if b not in before and e == {"json", "safetensors"}]
            if new:
                self.assertEqual(len(new), 1)
                return read_safetensors(new[0].parent / (new[0].name + ".safetensors"))[1]
            time.sleep(0.1)
        self.fail("no new log pair")

    def test_the_step_limit_ends_the_model_loop(self):
        slices = random_slices(opus_file(self.dir, 330), seed=11)
        self.assertGreater(expected_steps(slices), MAX_STEPS + 1)
        before, mark = [b for b, _ in lm_pairs(self.logs)], len(self.worker.output())

        async def talk():
            async with connect(self.port(), CHAT) as ws:
                async def send():
                    try:
                        for s in slices:
                            await ws.send(b"\x01" + s)
                    except websockets.ConnectionClosed:
                        pass  # the slices past the limit need not all arrive

                sender = asyncio.ensure_future(send())
                frames = await read_frames(ws, MAX_STEPS + 1 - ACOUSTIC_DELAY)
                await self.until_line(mark, "pcm recv loop ended")
                await sender
                return frames

        frames = run(talk(), LONG_WAIT)
        out = self.output_since(mark)
        self.assertRegex(out, r"ERROR zorvi_server::lm: .* pcm recv loop ended "
                              r"r=Ok\(Err\(max step-idx reached\)\)")
        self.assertEqual(sum(1 for f in frames if f[0] == 1), 1 + MAX_STEPS + 1 - ACOUSTIC_DELAY)
        tensors = self.new_pair(before)
        self.assertEqual(tensors["text"].shape, (MAX_STEPS + 1,))
        self.assertEqual(tensors["audio"].shape,
                         (1, GENERATED + INPUT, MAX_STEPS + 1 - ACOUSTIC_DELAY))
        self.assertEqual(len(re.findall(r"sampled text token", out)), MAX_STEPS + 1)

    def test_the_session_limit_then_the_next_audio_ends_the_connection(self):
        speech = opus_file(self.dir, 6)
        slices = random_slices(speech[:len(speech) // 2], seed=12)  # about 3 s
        steps = expected_steps(slices)
        before, mark = [b for b, _ in lm_pairs(self.logs)], len(self.worker.output())

        async def talk():
            async with connect(self.port(), CHAT) as ws:
                for s in slices:
                    await ws.send(b"\x01" + s)
                frames = await read_frames(ws, steps - ACOUSTIC_DELAY)
                await self.until_line(mark, "reached timeout", SESSION_LIMIT_S + 60)
                # The same stream goes on: its audio pages, a slice at a time, until the
                # connection closes.
                after = []
                for s in random_slices(speech[len(speech) // 2:], seed=13, largest=400):
                    try:
                        await ws.send(b"\x01" + s)
                        while True:
                            after.append(await asyncio.wait_for(ws.recv(), 0.2))
                    except asyncio.TimeoutError:
                        continue
                    except Exception:  # closed
                        return frames, after, True
                return frames, after, False

        frames, after, closed = run(talk(), SESSION_LIMIT_S + 200)
        self.assertTrue(closed)
        self.assertEqual(sum(1 for f in frames if f[0] == 1), 1 + steps - ACOUSTIC_DELAY)
        self.assertLessEqual(len(after), 1)
        self.assertTrue(all(f[0] == 2 for f in after), after)
        tensors = self.new_pair(before)
        self.assertEqual(tensors["text"].shape, (steps,))
        self.assertEqual(tensors["audio"].shape, (1, GENERATED + INPUT, steps - ACOUSTIC_DELAY))
        out = self.output_since(mark)
        self.assertEqual(len(re.findall(r"reached timeout|loop ended", out)), 1, out)

    def port(self):
        return self.worker.port


if __name__ == "__main__":
    unittest.main()

"""The built-in batched_asr.py called directly on the stand-in packages (tests/py_stand_in):
which clients its step runs, the flags it writes, and the contract checks that make it raise."""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # before torch: the machine may be shared

import asyncio
import contextlib
import pathlib
import shutil
import sys
import tempfile
import unittest

import msgpack
import numpy as np
import websockets

from asr_helpers import KEY, audio, demo_models, marker
from builtin_scripts import STAND_IN, load_builtin_script
from front_helpers import Worker, curl, write_config
from test_py_post import write_wav
from test_py_tts_script import write_voices

sys.path.insert(0, str(STAND_IN))

import torch  # noqa: E402

from zorvi.models import loaders  # noqa: E402

FRAME = 1920
SERVER_ENV = {**os.environ, "NO_COLOR": "1", "OPENBLAS_NUM_THREADS": "1",
              "PYTHONPATH": str(STAND_IN)}


script = load_builtin_script("batched_asr.py")


class Arrays:
    """The server's four arrays, filled with markers so that untouched values show."""

    def __init__(self, batch):
        self.pcm = np.zeros(batch * FRAME, np.float32)
        self.flags = np.full(batch, 9, np.uint8)
        self.tokens = np.full(batch, 77, np.uint32)
        self.heads = np.full((batch, 4), -1.0, np.float32)

    def step(self, service, updates):
        service.step(self.pcm, self.flags, self.tokens, self.heads, list(updates))
        return list(self.flags)

    def row(self, b, level):
        self.pcm[b * FRAME:(b + 1) * FRAME] = level


class BatchedAsrScript(unittest.TestCase):
    def setUp(self):
        torch.set_num_threads(1)

    def service(self, batch=3, **settings):
        return script.init(batch, {"device": "cpu", "asr_delay_in_tokens": 32,
                                   "log_folder": f"/tmp/zorvi-basr-{os.getpid()}", **settings})

    def test_all_zero_updates_skip_the_models(self):
        service = self.service()
        warm_steps = service.lm_gen.steps
        a = Arrays(3)
        self.assertEqual(a.step(service, [0, 0, 0]), [0, 0, 0])
        self.assertEqual(service.lm_gen.steps, warm_steps)
        self.assertEqual(list(a.tokens), [77] * 3)
        self.assertTrue((a.heads == -1.0).all())

    def test_reset_steps_the_old_row_with_flag_1(self):
        service = self.service()
        a = Arrays(3)
        a.row(0, 20 / 128)
        a.row(1, 30 / 128)
        self.assertEqual(a.step(service, [-1, -1, 0]), [1, 1, 0])
        self.assertEqual(a.step(service, [-2, 0, 0]), [1, 0, 0])  # row 0 as it was
        self.assertEqual(a.tokens[0], 20)
        self.assertEqual(service.lm_gen.resets[-1].tolist(), [True, False, False])
        self.assertEqual(service.yeno.resets[-1].tolist(), [True, False, False])
        self.assertEqual(service.lm_gen.exec_mask.tolist(), [True, False, False])
        self.assertEqual(service.clients[0].offset, 1)
        np.testing.assert_allclose(a.heads[0], [0, 1, 2, 3])
        np.testing.assert_allclose(a.heads[1], [0.1, 1.1, 2.1, 3.1])  # from the earlier step

    def test_a_marker_ends_the_stream_at_its_real_end(self):
        service = self.service(batch=1)
        a = Arrays(1)
        a.step(service, [-2])
        service.clients[0].offset = 10
        self.assertEqual(a.step(service, [3]), [2])
        self.assertEqual(service.clients[0].real_end, 47)  # 10 + 3 + 32 + 2
        flags = [a.step(service, [-1])[0] for _ in range(47 - 11)]
        self.assertEqual(flags, [1] * 35 + [4])
        self.assertEqual(service.clients[0].offset, 47)
        self.assertFalse(service.clients[0].active)

    def test_step_contract_faults_raise(self):
        service = self.service(batch=2)
        with self.assertRaises(RuntimeError):  # rows of another length
            service.step(np.zeros(2 * 1000, np.float32), np.zeros(2, np.uint8),
                         np.zeros(2, np.uint32), np.zeros((2, 4), np.float32), [-1, -1])
        loaders._lm_kwargs["extra_heads"] = 3
        try:
            service = self.service(batch=2)
        finally:
            loaders._lm_kwargs["extra_heads"] = 4
        with self.assertRaises(ValueError):
            Arrays(2).step(service, [-1, -1])

    def test_settings(self):
        self.assertEqual(self.service().asr_delay_in_tokens, 32)
        self.assertEqual(self.service(asr_delay_in_tokens=5).asr_delay_in_tokens, 5)
        with self.assertRaises(Exception):
            self.service(asr_delay_in_tokens="soon")


class BuiltInScriptsTogether(unittest.TestCase):
    def test_the_three_built_in_scripts_serve_side_by_side(self):
        d = pathlib.Path(tempfile.mkdtemp(prefix="zorvi_basr_py_"))
        self.addCleanup(shutil.rmtree, d, ignore_errors=True)
        voice = load_builtin_script("voice.py")
        torch.manual_seed(0)
        weights = d / "denoiser.th"
        torch.save(voice.Demucs(hidden=64).state_dict(), weights)
        tokenizer = demo_models(d) / "tokenizer.model"
        modules = ('[modules.voice]\ntype = "PyPost"\npath = "/api/voice"\n[modules.voice.py]\n'
                   f'denoiser_weight = "{weights}"\nnum_cpu_threads = 2\ndevice = "cpu"\n'
                   '[modules.asr]\ntype = "PyBatchedAsr"\npath = "/api/py-asr"\nbatch_size = 2\n'
                   f'text_tokenizer_file = "{tokenizer}"\nasr_delay_in_tokens = 2\n'
                   '[modules.asr.py]\ndevice = "cpu"\nasr_delay_in_tokens = 2\n'
                   '[modules.tts]\ntype = "Py"\npath = "/api/py"\nbatch_size = 2\n'
                   f'text_tokenizer_file = "{tokenizer}"\ntext_bos_token = 1\n'
                   f'[modules.tts.py]\ndevice = "cpu"\nn_q = 8\n'
                   f'voice_folder = "{write_voices(d / "voices")}"\nlog_folder = "{d / "tts-log"}"\n')
        wav = write_wav(d / "v.wav", [np.full(3 * 24000, 0.1)], 24000)
        with Worker(write_config(d, static_dir=d, extra=modules), env=SERVER_ENV,
                    wait_s=180) as worker:
            async def stream():
                async with websockets.connect(f"ws://127.0.0.1:{worker.port}/api/py-asr",
                                              extra_headers={"varnok-api-key": KEY}) as ws:
                    got = [msgpack.unpackb(await ws.recv())]
                    for t in (0, 40, 41, 0, 0, 0, 0):
                        await ws.send(audio(np.full(FRAME, t / 128, np.float32)))
                    await ws.send(marker(1))
                    for _ in range(4):
                        await ws.send(audio(np.zeros(FRAME, np.float32)))
                    while got[-1]["type"] != "Marker":
                        got.append(msgpack.unpackb(await ws.recv()))
                    return got

            async def speak():
                async with websockets.connect(
                        f"ws://127.0.0.1:{worker.port}/api/py?format=PcmMessagePack",
                        extra_headers={"varnok-api-key": KEY}, max_size=None) as ws:
                    await ws.send("hello there")
                    await ws.send(b"\0")
                    spoken = []
                    with contextlib.suppress(websockets.ConnectionClosed):
                        while True:
                            spoken.append(msgpack.unpackb(await ws.recv()))
                    return spoken

            async def all_three():
                posted = asyncio.to_thread(curl, "-X", "POST", "--data-binary", f"@{wav}", "-H",
                                           f"varnok-api-key: {KEY}", f"{worker.base}/api/voice",
                                           timeout=120)
                return await asyncio.gather(asyncio.wait_for(stream(), 120), posted,
                                            asyncio.wait_for(speak(), 120))

            got, (status, _, body), spoken = asyncio.run(all_three())
        self.assertEqual(status, 200)
        self.assertEqual(msgpack.unpackb(body)["type"], "Voice")
        self.assertEqual(got[0], {"type": "Ready"})
        words = [m for m in got if m["type"] in ("Word", "EndWord")]
        self.assertEqual([m["type"] for m in words], ["Word", "EndWord"])
        self.assertEqual((words[0]["start_time"], words[1]["stop_time"]), (0.24, 0.40))
        self.assertEqual(got[-1], {"type": "Marker", "id": 1})
        self.assertEqual(spoken[0], {"type": "Ready"})
        self.assertEqual([m["text"] for m in spoken if m["type"] == "Text"], ["hello", "there"])
        self.assertGreater([m["type"] for m in spoken].count("Audio"), 0)


if __name__ == "__main__":
    unittest.main()

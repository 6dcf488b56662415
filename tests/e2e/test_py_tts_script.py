"""The built-in tts.py called directly on the stand-in packages (tests/py_stand_in) with tiny
voice files written here: its start-up refusals, how it pushes words and pauses, its text-only
interleaving, the end of a stream, the voices a new occupant gets, and once through a worker."""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # before torch: the machine may be shared

import asyncio
import contextlib
import io
import pathlib
import shutil
import sys
import tempfile
import unittest

import msgpack
import numpy as np
import websockets

from builtin_scripts import STAND_IN, load_builtin_script
from front_helpers import Worker, demo_models

sys.path.insert(0, str(STAND_IN))

import torch  # noqa: E402
from safetensors.torch import save_file  # noqa: E402

KEY = "secret-key"
WIDTH = 16  # the stand-in's conditioning width
HAS_PCM, IS_EOS, WORD_FINISHED, AR_STEP, MISSING_WORDS = 1, 2, 4, 8, 16


tts = load_builtin_script("tts.py")


def write_voices(folder, names=("default", "sub/other")):
    folder = pathlib.Path(folder)
    for i, name in enumerate(names):
        path = folder / f"{name}.safetensors"
        path.parent.mkdir(parents=True, exist_ok=True)
        save_file({"speaker_wavs": torch.full((1, WIDTH, 3), float(i + 1))}, path)
    return folder


class Arrays:
    def __init__(self, batch_size):
        self.pcm = np.zeros((batch_size, 1920), np.float32)
        self.flags = np.zeros(batch_size, np.uint8)
        self.codes = np.zeros((batch_size, 33), np.int32)


class Script(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = pathlib.Path(tempfile.mkdtemp(prefix="zorvi_tts_py_"))
        cls.addClassCleanup(shutil.rmtree, cls.dir, ignore_errors=True)
        cls.voices = write_voices(cls.dir / "voices")
        (cls.voices / "broken.safetensors").write_bytes(b"not a voice")

    def service(self, batch_size=2, **settings):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            service = tts.init(batch_size, {"device": "cpu", "voice_folder": str(self.voices),
                                            "n_q": 8, "log_folder": str(self.dir / "log"),
                                            **settings})
        return service, out.getvalue()

    def step(self, service, arrays, updates=()):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            service.step(list(updates), arrays.pcm, arrays.flags, arrays.codes)
        return arrays.flags.tolist(), out.getvalue()

    def test_init_refusals(self):
        empty = self.dir / "empty"
        empty.mkdir(exist_ok=True)
        cases = [
            ({"voice_folder": str(empty)},
             f"No voices found, please check your voice folder. Searched for files matching "
             f"{empty}/**/*.safetensors"),
            ({"default_voice": "nope"},
             f"Default voice nope, please check your voice folder. Expected "
             f"{self.voices}/nope.safetensors to exist"),
        ]
        for settings, message in cases:
            with self.subTest(settings=settings):
                with self.assertRaises(RuntimeError) as raised:
                    self.service(**settings)
                self.assertEqual(str(raised.exception), message)
        with self.assertRaises(Exception):
            self.service(n_q="many")

    def test_voices_load_on_the_configured_device(self):
        service, printed = self.service()
        self.assertEqual(sorted(service.all_attributes), ["default", "sub/other"])
        self.assertIn("[WARNING] failed to load voice broken", printed)
        for attributes in service.all_attributes.values():
            condition = attributes.tensor["speaker_wavs"]
            self.assertEqual((condition.tensor.device.type, condition.mask.device.type),
                             ("cpu", "cpu"))

    def test_words_and_pauses_become_entries(self):
        pad = 3
        cases = [  # (padding_between, tokens after -1, (tokens, padding) of the entry)
            (1, [10, 11, 12], ([10, 11, 12], 3)),
            (0, [10, 11, 12], ([10, 11, 12], 0)),
            (2, [10], ([10], 2)),
            (1, [pad] * 5, ([], 5)),
        ]
        for between, tokens, (entry_tokens, padding) in cases:
            with self.subTest(between=between, tokens=tokens):
                service, _ = self.service(padding_between=between)
                self.step(service, Arrays(2), [(0, [-1] + tokens, None)])
                entry = service.clients[0].state.entries[0]
                self.assertEqual((entry.tokens, entry.padding), (entry_tokens, padding))

    def test_an_end_for_an_entry_never_reset_is_ignored(self):
        service, _ = self.service()
        flags, _ = self.step(service, Arrays(2), [(1, [-2], None)])
        self.assertIsNone(service.clients[1].state)
        self.assertEqual(flags, [0, 0])

    def test_at_most_two_text_only_steps_in_a_row(self):
        service, _ = self.service(interleaved_text_only=2)
        arrays = Arrays(2)
        self.step(service, arrays, [(0, [-1, 10], None), ])
        self.step(service, arrays, [(0, [11], None)])
        for i in range(6):  # entry 0 past its text-only steps
            self.step(service, arrays, [(0, [12 + i], None)])
        runs, run, text_only_steps = [], 0, 0
        self.step(service, arrays, [(1, [-1, 20], None)])
        for i in range(6):
            flags, _ = self.step(service, arrays, [(1, [21 + i], None), (0, [40 + i], None)])
            if flags[1] & AR_STEP and not flags[0] & AR_STEP:
                run += 1
                text_only_steps += 1
            else:
                runs.append(run)
                run = 0
        runs.append(run)
        self.assertGreater(text_only_steps, 0)
        self.assertLessEqual(max(runs), 2, runs)

    def test_the_end_comes_at_the_end_step(self):
        service, _ = self.service()
        arrays = Arrays(2)
        updates = [[(0, [-1, 10, 11], None)], [(0, [12], None)], [(0, [-2], None)]]
        seen = []
        for i in range(40):
            client = service.clients[0]
            end_step = client.state.end_step if client.state else None
            flags, _ = self.step(service, arrays, updates[i] if i < len(updates) else [])
            seen.append((flags[0], end_step, service.clients[0].offset))
            if flags[0] & IS_EOS:
                break
        last_flags, end_step, _ = seen[-1]
        self.assertTrue(last_flags & IS_EOS)
        self.assertTrue(last_flags & AR_STEP)  # reported together with its other flags
        offset_before = seen[-2][2]
        gen = service.lm_gen
        self.assertEqual(offset_before + 1, end_step + service.tts_model.delay_steps +
                         service.tts_model.final_padding + gen.max_delay)
        self.assertEqual(sum(1 for f, _, _ in seen if f & WORD_FINISHED), 2)
        self.assertTrue(any(f & HAS_PCM for f, _, _ in seen))

    def test_the_voice_of_a_new_occupant(self):
        service, _ = self.service()
        layer = service.cross_attentions[0]
        default = service.cross_attention_cache["default"].mean(dim=1)
        other = service.cross_attention_cache["sub/other"].mean(dim=1)
        good = np.full((1, WIDTH, 2), 7.0, np.float32)
        cases = [  # (voice, expected key row, warned)
            (None, default, False),
            ("", default, False),
            ("sub/other", other, False),
            ("nobody", default, False),
            (good, None, False),
            (np.zeros((1, WIDTH + 1, 2), np.float32), default, True),
            (np.zeros((WIDTH, 2), np.float32), default, True),
            (np.zeros((1, WIDTH, 0), np.float32), default, True),
        ]
        for voice, row, warned in cases:
            with self.subTest(voice=voice if not isinstance(voice, np.ndarray) else voice.shape):
                _, printed = self.step(service, Arrays(2), [(1, [-1, 10], voice)])
                self.assertEqual("[WARNING]" in printed, warned, printed)
                if row is None:
                    self.assertFalse(torch.equal(layer.k_cross[1], default[0]))
                    self.assertFalse(torch.equal(layer.k_cross[1], other[0]))
                else:
                    self.assertTrue(torch.equal(layer.k_cross[1], row[0]))

    def test_separator(self):
        self.assertEqual(tts.split_at_specific_separator("a/b/c/d", "/", 1), ("a/b", "c/d"))
        with self.assertRaises(ValueError) as raised:
            tts.split_at_specific_separator("a/b", "/", 1)
        self.assertEqual(str(raised.exception), "Separator '/' not found 2 times in `a/b`.")


class ThroughTheServer(unittest.TestCase):
    def test_one_stream(self):
        with tempfile.TemporaryDirectory() as d:
            d = pathlib.Path(d)
            voices = write_voices(d / "voices")
            tokenizer = demo_models(d) / "tokenizer.model"
            config = d / "config.toml"
            config.write_text(
                f'static_dir = "{d}"\nlog_dir = "{d / "logs"}"\ninstance_name = "e2e"\n'
                f'authorized_ids = ["{KEY}"]\n[modules.tts]\ntype = "Py"\npath = "/api/py"\n'
                f'batch_size = 2\ntext_tokenizer_file = "{tokenizer}"\ntext_bos_token = 1\n'
                f'[modules.tts.py]\ndevice = "cpu"\nn_q = 8\nvoice_folder = "{voices}"\n'
                f'log_folder = "{d / "tts-log"}"\n')
            env = {**os.environ, "NO_COLOR": "1", "OPENBLAS_NUM_THREADS": "1",
                   "PYTHONPATH": str(STAND_IN)}
            with Worker(config, env=env, wait_s=120) as worker:
                async def stream():
                    ws = await websockets.connect(
                        f"ws://127.0.0.1:{worker.port}/api/py?format=PcmMessagePack&voice=nobody",
                        extra_headers={"varnok-api-key": KEY}, max_size=None, open_timeout=10)
                    await ws.send("hello there world")
                    await ws.send(b"\0")
                    got = []
                    with contextlib.suppress(websockets.ConnectionClosed):
                        while True:
                            got.append(msgpack.unpackb(await asyncio.wait_for(ws.recv(), 20)))
                    return got, ws.close_code

                got, code = asyncio.run(asyncio.wait_for(stream(), 60))
                self.assertEqual(code, 1000, worker.output()[-3000:])
                kinds = [m["type"] for m in got]
                self.assertEqual(kinds[0], "Ready")
                self.assertGreater(kinds.count("Audio"), 0)
                self.assertEqual([m["text"] for m in got if m["type"] == "Text"],
                                 ["hello", "there", "world"])
                self.assertIn("tts finished", worker.output())


if __name__ == "__main__":
    unittest.main()

"""The built-in voice.py: its chain called directly on the stand-in packages (tests/py_stand_in)
with random denoiser weights saved here, once through a worker's route, its settings, where its
denoiser weights may come from, and the pins of uv.lock."""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # before torch: the machine may be shared

import hashlib
import pathlib
import shutil
import sys
import tempfile
import time
import tomllib
import unittest
import wave

import msgpack
import numpy as np

from front_helpers import Worker, curl, run, write_config

from builtin_scripts import SOURCE, STAND_IN, load_builtin_script

sys.path.insert(0, str(STAND_IN))

import torch  # noqa: E402
import torchaudio  # noqa: E402

from zorvi.models import loaders  # noqa: E402

LENGTH = 240000
KEY = "secret-key"
SERVER_ENV = {**os.environ, "NO_COLOR": "1", "OPENBLAS_NUM_THREADS": "1",
              "PYTHONPATH": str(STAND_IN)}


voice = load_builtin_script("voice.py")


def sha256(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def speech_like(seed):
    rng = np.random.RandomState(seed)
    t = np.arange(LENGTH) / 24000
    pcm = 0.2 * np.sin(2 * np.pi * 180 * t) * (1 + np.sin(2 * np.pi * 3 * t))
    return (pcm + 0.02 * rng.randn(LENGTH)).astype(np.float32)


class VoiceScript(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = pathlib.Path(tempfile.mkdtemp(prefix="zorvi_voice_py_"))
        cls.addClassCleanup(shutil.rmtree, cls.dir, ignore_errors=True)
        os.environ["TORCH_HOME"] = str(cls.dir / "torch-home")
        torch.set_num_threads(2)
        cls.weights = []
        for seed in (0, 1):
            torch.manual_seed(seed)
            path = cls.dir / f"denoiser-{seed}.th"
            torch.save(voice.Demucs(hidden=64).state_dict(), path)
            cls.weights.append(path)

    def settings(self, **extra):
        return {"denoiser_weight": str(self.weights[0]), "num_cpu_threads": 2, "device": "cpu",
                **extra}

    def test_silence_skips_the_gain(self):
        processor = voice.init(self.settings())
        latent = processor.run_one(np.zeros(LENGTH, np.float32))
        np.testing.assert_array_equal(latent, loaders.fixed_latent(125).numpy())
        self.assertEqual(latent.dtype, np.float32)
        coded = processor.yeno.last_input
        self.assertEqual(tuple(coded.shape), (1, 1, LENGTH))
        self.assertEqual(coded.abs().max().item(), 0.0)

    def test_dry_fraction(self):
        pcm = speech_like(3)
        coded = {}
        for weight, dry in ((0, 1.0), (1, 1.0), (0, 0.02)):
            processor = voice.init(self.settings(denoiser_weight=str(self.weights[weight]),
                                                 dry_fraction=dry))
            processor.run_one(pcm.copy())
            coded[weight, dry] = processor.yeno.last_input
        # At 1.0 the denoiser's output is discarded: its weights change nothing.
        torch.testing.assert_close(coded[0, 1.0], coded[1, 1.0], rtol=0, atol=1e-6)
        self.assertGreater((coded[0, 1.0] - coded[0, 0.02]).abs().max().item(), 1e-3)
        for signal in coded.values():
            loudness = torchaudio.transforms.Loudness(24000)(signal).item()
            self.assertAlmostEqual(loudness, -18.0, delta=0.1)

    def test_settings(self):
        processor = voice.init(self.settings(not_a_setting=[1, 2], log_folder="/tmp/x"))
        self.assertEqual((processor.dry_fraction, processor.sample_len), (0.02, LENGTH))
        self.assertEqual((processor.yeno.n_q, torch.get_num_threads()), (16, 2))
        with self.assertRaisesRegex(Exception, "num_cpu_threads"):
            voice.init(self.settings(num_cpu_threads="abc"))

    def test_a_short_sample_is_refused(self):
        processor = voice.init(self.settings())
        with self.assertRaises(AssertionError):
            processor.run_one(np.zeros(1000, np.float32))

    def test_denoiser_sources(self):
        weight = self.weights[0]
        good = sha256(weight)
        bad = "0" * 64
        url = weight.as_uri()
        cases = [
            ("local file", {"denoiser_weight": str(weight)}, None),
            ("local file, right hash", {"denoiser_weight": str(weight), "denoiser_sha256": good},
             None),
            ("local file, wrong hash", {"denoiser_weight": str(weight), "denoiser_sha256": bad},
             ValueError),
            ("missing file", {"denoiser_weight": str(self.dir / "absent.th")}, FileNotFoundError),
            ("url, right hash", {"denoiser_url": url, "denoiser_sha256": good}, None),
            ("url, wrong hash", {"denoiser_url": url, "denoiser_sha256": bad}, ValueError),
            ("url without hash", {"denoiser_url": url}, ValueError),
            ("nothing", {}, ValueError),
        ]
        cache = pathlib.Path(os.environ["TORCH_HOME"]) / "hub" / "checkpoints"
        for name, source, error in cases:
            with self.subTest(name):
                settings = {"num_cpu_threads": 2, **source}
                if error is None:
                    self.assertIsInstance(voice.init(settings), voice.Processor)
                else:
                    with self.assertRaises(error):
                        voice.init(settings)
        fetched = sorted(p.name for p in cache.iterdir())
        self.assertEqual(fetched, [f"denoiser-{good[:16]}.th"])  # nothing kept of the bad one
        self.assertEqual(sha256(cache / fetched[0]), good)

    def test_through_the_route(self):
        wav = self.dir / "voice.wav"
        with wave.open(str(wav), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(16000)
            pcm = speech_like(4)[: 3 * 16000]
            w.writeframes((pcm * 32767).astype("<i2").tobytes())
        modules = ('[modules.voice]\ntype = "PyPost"\npath = "/api/voice"\n[modules.voice.py]\n'
                   f'denoiser_weight = "{self.weights[0]}"\nnum_cpu_threads = 2\n'
                   'device = "cpu"\n')
        config = write_config(self.dir, static_dir=self.dir, extra=modules)
        with Worker(config, env=SERVER_ENV, wait_s=180) as worker:
            status, _, body = curl("-X", "POST", "--data-binary", f"@{wav}", "-H",
                                   f"varnok-api-key: {KEY}", f"{worker.base}/api/voice",
                                   timeout=300)
            deadline = time.monotonic() + 10  # the log reaches the output a little later
            while "generated embeddings" not in worker.output() and time.monotonic() < deadline:
                time.sleep(0.05)
            output = worker.output()
        self.assertEqual(status, 200, output)
        message = msgpack.unpackb(body, raw=False)
        self.assertEqual(list(message), ["type", "embeddings", "shape"])
        self.assertEqual((message["type"], message["shape"]), ("Voice", [1, 32, 125]))
        np.testing.assert_array_equal(np.array(message["embeddings"], np.float32),
                                      loaders.fixed_latent(125).numpy().ravel())
        self.assertIn("generated embeddings shape=[1, 32, 125]", output)

    def test_bad_setting_ends_start_up(self):
        modules = ('[modules.voice]\ntype = "PyPost"\npath = "/api/voice"\n[modules.voice.py]\n'
                   f'denoiser_weight = "{self.weights[0]}"\nnum_cpu_threads = "abc"\n')
        with tempfile.TemporaryDirectory() as d:
            config = write_config(d, static_dir=d, extra=modules)
            status, _, err = run(["worker", "--cpu", "--config", str(config), "-a", "127.0.0.1",
                                  "-p", "0"], timeout=180, env=SERVER_ENV)
        self.assertEqual(status, 1, err)
        self.assertTrue(err.startswith("Error: ValidationError: "), err)
        self.assertIn("num_cpu_threads", err)
        self.assertIn("Traceback (most recent call last):\n", err)
        self.assertIn(", in init\n", err)


class LockFile(unittest.TestCase):
    def test_pins(self):
        lock = tomllib.loads((SOURCE / "scripts" / "uv.lock").read_text())
        self.assertEqual((lock["version"], lock["revision"], lock["requires-python"]),
                         (1, 2, "==3.12.8"))
        packages = {p["name"]: p for p in lock["package"]}
        self.assertEqual([p["name"] for p in lock["package"]], sorted(packages))
        pins = {"torch": "2.6.0", "torchaudio": "2.6.0", "numpy": "2.2.5", "pydantic": "2.11.4",
                "julius": "0.2.7", "safetensors": "0.5.3", "huggingface-hub": "0.28.1",
                "sentencepiece": "0.2.0", "xformers": "0.0.29.post3", "einops": "0.8.1",
                "triton": "3.2.0", "zorvi": "0.2.10", "tts-python": "0.1.0"}
        self.assertEqual({name: p["version"] for name, p in packages.items()}, pins)
        for name, package in packages.items():
            want = ({"virtual": "."} if name == "tts-python"
                    else {"registry": "https://pypi.org/simple"})
            self.assertEqual(package["source"], want, name)
        self.assertEqual(packages["torch"]["dependencies"], [
            {"name": "triton",
             "marker": "platform_machine == 'x86_64' and sys_platform == 'linux'"}])
        self.assertEqual(packages["tts-python"]["metadata"]["requires-dist"], [
            {"name": "julius"}, {"name": "zorvi", "specifier": "==0.2.10"}, {"name": "pydantic"},
            {"name": "setuptools"}, {"name": "torchaudio"}, {"name": "xformers"}])


if __name__ == "__main__":
    unittest.main()

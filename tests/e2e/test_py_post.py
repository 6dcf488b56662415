"""The voice-embedding modules ("PyPost") against a worker whose modules run a numpy-only
script in several modes: start-up failures, the route's decoding and refusals, and what the
processing loop accepts back from the script."""

import os
import pathlib
import shutil
import re
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request
import wave

import msgpack
import numpy as np

from front_helpers import Worker, curl, run, write_config

HERE = pathlib.Path(__file__).parent
SCRIPT = HERE / "py_run_one.py"
KEY = "secret-key"
LENGTH = 240000
BODY_LIMIT = 16 * 1024 * 1024
ENV = {**os.environ, "NO_COLOR": "1", "OPENBLAS_NUM_THREADS": "1"}
MODES = ["summary", "float64", "list", "none", "fortran", "strided", "empty", "raise_first",
         "slow"]


def toml_string(text):
    return '"' + str(text).replace("\\", "\\\\").replace('"', '\\"') + '"'


def module(name, script=SCRIPT, py=""):
    text = f'[modules.{name}]\ntype = "PyPost"\npath = "/api/voice/{name}"\n'
    if script is not None:
        text += f"script = {toml_string(script)}\n"
    if py:
        text += f"[modules.{name}.py]\n{py}\n"
    return text


def write_wav(path, channels, rate):
    """16-bit WAV of float channels (each an array in [-1, 1])."""
    frames = np.stack(channels, axis=1)
    with wave.open(str(path), "wb") as w:
        w.setnchannels(len(channels))
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes((np.clip(frames, -1, 1) * 32767).astype("<i2").tobytes())
    return path


def tone(seconds, rate, freq=440.0, level=0.5):
    t = np.arange(int(seconds * rate)) / rate
    return level * np.sin(2 * np.pi * freq * t)


def voice(body):
    message = msgpack.unpackb(body, raw=False)
    return message["type"], message["embeddings"], message["shape"]


class StartUp(unittest.TestCase):
    """A module that cannot be built ends the worker with "Error: ..." and status 1."""

    def start(self, modules):
        with tempfile.TemporaryDirectory() as d:
            config = write_config(d, static_dir=d, extra=modules)
            return run(["worker", "--cpu", "--config", str(config), "-a", "127.0.0.1", "-p", "0"],
                       timeout=60, env=ENV)

    def start_script(self, code, py=""):
        with tempfile.TemporaryDirectory() as d:
            script = pathlib.Path(d) / "s.py"
            script.write_bytes(code if isinstance(code, bytes) else code.encode())
            return self.start(module("m", script, py))

    SHOW_CONFIG = ("def init(config):\n"
                   "    raise ValueError(repr([(k, type(v).__name__, v) for k, v in config.items()]))\n")

    def test_settings_reach_init(self):
        cases = [
            ("", "[]"),
            ('z = 7\ny = [1.5]\nx = "text"\nw = true\n[modules.m.py.v]\nb = 2\na = 1',
             "[('v', 'dict', {'a': 1, 'b': 2}), ('w', 'bool', True), ('x', 'str', 'text'), "
             "('y', 'list', [1.5]), ('z', 'int', 7)]"),
        ]
        for py, shown in cases:
            with self.subTest(py=py):
                status, _, err = self.start_script(self.SHOW_CONFIG, py)
                self.assertEqual(status, 1)
                self.assertTrue(err.startswith(f"Error: ValueError: {shown}\nTraceback"), err)

    def test_refusals(self):
        missing = "/nonexistent/zorvi/voice-script.py"
        cases = [
            ("date-time deep in py", self.SHOW_CONFIG,
             '[modules.m.py.a]\nb = [[1979-05-27T07:32:00Z]]',
             "Error: unsupported value type DateTime\n"),
            ("NUL in the script", b"x = 1\n\x00\n", "",
             "Error: nul byte found in provided data at position: 6\n"),
            ("no init", "x = 1\n", "",
             "Error: AttributeError: module 'foo' has no attribute 'init'\n"),
        ]
        for name, code, py, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.start_script(code, py)[0::2], (1, expected))
        status, _, err = self.start(module("m", missing))
        self.assertEqual((status, err), (1, f'Error: "{missing}"\n'))

    def test_init_raising_shows_its_traceback(self):
        status, _, err = self.start_script("def init(config):\n    raise ValueError('boom')\n")
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith("Error: ValueError: boom\nTraceback (most recent call last):\n"),
                        err)
        self.assertIn(", in init\n", err)
        self.assertTrue(err.endswith("\nValueError: boom\n\n"), err)


class Route(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = pathlib.Path(tempfile.mkdtemp(prefix="zorvi_py_post_"))
        cls.addClassCleanup(shutil.rmtree, cls.dir, ignore_errors=True)
        modules = "".join(module(m, py=f'mode = "{m}"' + ("\ndelay = 3.0" if m == "slow" else ""))
                          for m in MODES)
        modules += module("alpha", py='mode = "label"\nlabel = "alpha"')
        modules += module("beta", py='mode = "label"\nlabel = "beta"')
        cls.worker = Worker(write_config(cls.dir, static_dir=cls.dir, extra=modules), env=ENV,
                            wait_s=120)
        f = cls.dir / "files"
        f.mkdir()
        ramp = (np.arange(15 * 24000) % 1000) / 1000.0 - 0.5
        cls.files = {
            "3 s at 16 kHz": write_wav(f / "a.wav", [tone(3, 16000)], 16000),
            "15 s at 24 kHz": write_wav(f / "b.wav", [ramp], 24000),
            "10 s at 24 kHz": write_wav(f / "c.wav", [tone(10, 24000, level=0.25) + 0.01], 24000),
            "stereo": write_wav(f / "d.wav", [np.full(24000, 0.5), np.full(24000, -0.5)], 24000),
        }
        cls.ramp = ramp
        (f / "empty").write_bytes(b"")
        (f / "text").write_text("this is not audio\n" * 100)
        (f / "large").write_bytes(b"\0" * (BODY_LIMIT + 1))

    @classmethod
    def tearDownClass(cls):
        cls.worker.stop()

    def post(self, name, file, headers=(("varnok-api-key", KEY),), query=""):
        args = ["-X", "POST", "--data-binary", f"@{file}"]
        for h, v in headers:
            args += ["-H", f"{h}: {v}"]
        return curl(*args, f"{self.worker.base}/api/voice/{name}{query}", timeout=120)

    def log(self):
        return self.worker.output()

    def logged(self, check, within=10):
        log = self.worker.output_when(check, within)
        self.assertTrue(check(log), log[-3000:])
        return log

    def metric(self, name):
        with urllib.request.urlopen(f"{self.worker.base}/metrics", timeout=10) as r:
            text = r.read().decode()
        found = re.search(rf"(?m)^{name}(?:{{[^}}]*}})? (\S+)$", text)
        return float(found.group(1)) if found else 0.0

    def test_samples_reach_the_script(self):
        cases = [
            # file, last nonzero sample + 1 (about), pcm[1000], pcm[-1]
            ("3 s at 16 kHz", 72000, None, 0.0),
            ("15 s at 24 kHz", LENGTH, self.ramp[1000], self.ramp[LENGTH - 1]),
            ("10 s at 24 kHz", LENGTH, None, None),
            ("stereo", 24000, 0.5, 0.0),
        ]
        for name, last, at_1000, at_end in cases:
            with self.subTest(name):
                status, headers, body = self.post("summary", self.files[name])
                self.assertEqual(status, 200)
                self.assertIn("content-type: application/octet-stream", headers.lower())
                kind, values, shape = voice(body)
                self.assertEqual((kind, shape), ("Voice", [7]))
                size, nonzero, v1000, vend, is_f32, writeable, ndim = values
                self.assertEqual((size, is_f32, writeable, ndim), (LENGTH, 1, 1, 1))
                self.assertLessEqual(abs(nonzero - last), 400)  # the resampler's tail
                if at_1000 is not None:
                    self.assertAlmostEqual(v1000, at_1000, delta=1e-3)
                if at_end is not None:
                    self.assertAlmostEqual(vend, at_end, delta=1e-3)

    def test_bodies_that_are_not_audio(self):
        for name in ("empty", "text"):
            with self.subTest(name):
                before = self.log().count("py-post err=")
                status, headers, body = self.post("summary", self.dir / "files" / name)
                self.assertEqual((status, body), (500, b""))
                self.assertNotIn("content-type", headers.lower())
                self.logged(lambda log: log.count("py-post err=") == before + 1)

    def test_body_over_the_limit(self):
        count = self.metric("py_post_connect")
        handled = self.log().count("handling py-post query")
        status, _, _ = self.post("summary", self.dir / "files" / "large")
        self.assertEqual(status, 413)
        self.assertEqual(self.metric("py_post_connect"), count)
        self.assertEqual(self.log().count("handling py-post query"), handled)

    def test_key(self):
        cases = [
            ("no key", (), ""),
            ("query key only", (), f"?auth_id={KEY}"),
            ("wrong key", (("varnok-api-key", "nope"),), ""),
        ]
        for name, headers, query in cases:
            with self.subTest(name):
                count = self.metric("py_post_connect")
                handled = self.log().count("handling py-post query")
                status, _, body = self.post("summary", self.files["stereo"], headers, query)
                self.assertEqual((status, body), (401, b""))
                self.assertEqual(self.metric("py_post_connect"), count)
                self.logged(lambda log: log.count("handling py-post query") == handled + 1)

    def test_returned_arrays(self):
        downcast = "failed to downcast to numpy.ndarray[float32, ndim=any]"
        cases = [
            ("fortran", 200, ([0.0, 3.0, 1.0, 4.0, 2.0, 5.0], [2, 3]), None),
            ("empty", 200, ([], [2, 0]), None),
            ("float64", 500, None, downcast + ", got numpy.ndarray[float64, ndim=1]"),
            ("list", 500, None, downcast + ", got list"),
            ("none", 500, None, downcast + ", got NoneType"),
            ("strided", 500, None, "The given array is not contiguous"),
        ]
        for mode, status, result, error in cases:
            with self.subTest(mode):
                closed = self.log().count("py-post err=channel closed")
                got, _, body = self.post(mode, self.files["stereo"])
                self.assertEqual(got, status)
                if result is not None:
                    self.assertEqual(voice(body), ("Voice", *result))
                    continue
                self.assertEqual(body, b"")
                log = self.logged(lambda log: log.count("py-post err=channel closed") == closed + 1)
                reason = log.rindex(f"failed to handle query err={error}")
                self.assertGreater(log.rindex("py-post err=channel closed"), reason)
        log = self.log()
        contiguity = log.index("failed to handle query err=The given array is not contiguous")
        self.assertIn("generated embeddings shape=[6]", log[:contiguity])

    def test_a_failed_query_leaves_the_module_usable(self):
        status, _, body = self.post("raise_first", self.files["stereo"])
        self.assertEqual((status, body), (500, b""))
        refused = re.compile(r"failed to handle query err=ValueError: the first sample is refused\n"
                             r"Traceback \(most recent call last\):\n(.*\n)*?"
                             r"ValueError: the first sample is refused\n")
        self.logged(refused.search)
        status, _, body = self.post("raise_first", self.files["stereo"])
        self.assertEqual(status, 200)
        self.assertEqual(voice(body)[2], [7])

    def test_each_module_keeps_its_own_script_names(self):
        for name in ("alpha", "beta"):
            with self.subTest(name):
                status, _, body = self.post(name, self.files["stereo"])
                self.assertEqual(status, 200)
                self.assertEqual("".join(chr(int(c)) for c in voice(body)[1]), name)

    def test_requests_at_once(self):
        results = {}

        def post(name):
            results[name] = self.post("slow", self.files[name])

        names = ["3 s at 16 kHz", "15 s at 24 kHz"]
        threads = [threading.Thread(target=post, args=(n,)) for n in names]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        (s16, _, b16), (s24, _, b24) = results[names[0]], results[names[1]]
        self.assertEqual((s16, s24), (200, 200))
        self.assertLessEqual(abs(voice(b16)[1][1] - 72000), 400)
        self.assertAlmostEqual(voice(b24)[1][2], self.ramp[1000], delta=1e-3)

    def test_client_gone_while_queued(self):
        first = {}
        waiting = threading.Thread(
            target=lambda: first.update(r=self.post("slow", self.files["stereo"])))
        waiting.start()
        unanswered = self.log().count("failed to send response")
        # Gives up while its query waits behind the first one.
        gone = curl("-X", "POST", "--data-binary", f"@{self.files['stereo']}", "-H",
                    f"varnok-api-key: {KEY}", f"{self.worker.base}/api/voice/slow", timeout=1)
        self.assertEqual(gone[0], 0)
        waiting.join()
        self.assertEqual(first["r"][0], 200)
        # The model finds nobody to answer for the departed client.
        self.logged(lambda log: log.count("failed to send response") == unanswered + 1)
        status, _, body = self.post("slow", self.files["stereo"])
        self.assertEqual(status, 200)
        self.assertEqual(voice(body)[2], [7])


if __name__ == "__main__":
    unittest.main()

"""The text-to-speech POST route against a worker with two demo "Tts" modules: one with a
preloaded voice (warmed up at start-up), one with none, sharing a voice folder made by sox.

The demo weights are random, so the audio is noise: the checks are on the WAV layout, determinism
for a seed, the refusals with their texts, voice resolution and the session-log pairs.
"""

import base64
import concurrent.futures
import http.client
import json
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest

import numpy as np

from front_helpers import Worker, curl, demo_models, write_config
from tts_helpers import (ACOUSTIC_DELAY, CODEBOOKS, FRAME, RATE, TEXT_AUDIO_DELAY, TEXT_BOS, TEXT_EOP,
                         make_voice_dir, read_safetensors, tts_log_pairs, tts_module)

KEY = "secret-key"
VOICED = "/api/tts-voiced"
BARE = "/api/tts-bare"
STEPS = 8  # `max_seq_len` of most requests: a few frames of audio, quick to make
IO_TIMEOUT = 120
FEW_THREADS = {**os.environ, "OMP_NUM_THREADS": "2"}
# The warm-up runs a whole synthesis before the server listens.
START_WAIT_S = 180

DATA = "Failed to deserialize the JSON body into the target type: "
SYNTAX = "Failed to parse the request body as JSON: "


def query(voice="demo", **fields):
    q = {"text": ["hello world"], "seed": 42, "temperature": 0.8, "top_k": 250,
         "max_seq_len": STEPS}
    if voice is not None:
        q["voice"] = voice
    q.update(fields)
    return q


def wav_samples(data):
    """The samples of a WAV file as the server writes it: a 44-byte header, then 16-bit PCM."""
    return np.frombuffer(data[44:], dtype="<i2")


def probe(path):
    """ffprobe's view of the first stream: (codec, sample rate, channels, sample count)."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "a:0", "-count_packets", "-show_entries",
         "stream=codec_name,sample_rate,channels,duration_ts", "-of", "json", str(path)],
        check=True, capture_output=True, timeout=30).stdout
    s = json.loads(out)["streams"][0]
    return s["codec_name"], int(s["sample_rate"]), s["channels"], int(s["duration_ts"])


def sox_info(path):
    """sox's view: (rate, channels, bits, samples)."""
    def ask(flag):
        return subprocess.run(["soxi", flag, str(path)], check=True, capture_output=True,
                              timeout=30).stdout.decode().strip()
    return int(ask("-r")), int(ask("-c")), int(ask("-b")), int(ask("-s"))


class TtsPost(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = pathlib.Path(tempfile.mkdtemp(prefix="zorvi_tts_"))
        cls.models = demo_models(cls.dir, env=FEW_THREADS)
        cls.voice_dir = make_voice_dir(cls.dir)
        (cls.dir / "static").mkdir()
        cls.logs = cls.dir / "logs"
        cls.logs.mkdir()
        modules = (tts_module("voiced", VOICED, cls.models, cls.voice_dir,
                              {"demo": cls.models / "voice.safetensors"}) +
                   tts_module("bare", BARE, cls.models, cls.voice_dir))
        config = write_config(cls.dir, extra=modules)
        cls.worker = Worker(config, env=FEW_THREADS, wait_s=START_WAIT_S)
        # The warm-up's pair, the only one before any request.
        cls.warm_up_pairs = tts_log_pairs(cls.logs)

    @classmethod
    def tearDownClass(cls):
        cls.worker.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def post(self, path, body, key=KEY, content_type="application/json", headers=None):
        """One POST over http.client: (status, content type, body bytes). `body` is a record
        (sent as JSON) or bytes as they are."""
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        h = dict(headers or {})
        if key is not None:
            h["varnok-api-key"] = key
        if content_type is not None:
            h["Content-Type"] = content_type
        conn = http.client.HTTPConnection("127.0.0.1", self.worker.port, timeout=IO_TIMEOUT)
        try:
            conn.request("POST", path, body=data, headers=h)
            r = conn.getresponse()
            return r.status, r.getheader("Content-Type"), r.read()
        finally:
            conn.close()

    def wav(self, path, q):
        status, ctype, data = self.post(path, q)
        self.assertEqual((status, ctype), (200, "audio/wav"), data[:300])
        return data

    def assert_serves(self, path):
        """The module still synthesises: its permit is free and the worker is alive."""
        voice = "demo" if path == VOICED else "mono24.wav"
        self.assertGreater(len(self.wav(path, query(voice=voice))), 44)
        self.assertIsNone(self.worker.proc.poll())

    def new_pairs(self, before):
        return [p for p in tts_log_pairs(self.logs) if p not in before]

    # The reply itself.

    def test_wav_is_16_bit_mono_24k_read_by_ffprobe_and_sox(self):
        cases = [
            ("preloaded voice", VOICED, query()),
            ("voice file, other module", BARE, query(voice="mono24.wav")),
            ("48 kHz stereo voice file", BARE, query(voice="stereo48.wav")),
            ("several voice files", BARE, query(voice=None, voices=["mono24.wav", "sub/deep.wav+1"])),
            ("guidance", VOICED, query(cfg_alpha=1.5)),
        ]
        # The first step with audio codes gives exactly one frame.
        one = self.wav(VOICED, query(max_seq_len=TEXT_AUDIO_DELAY + ACOUSTIC_DELAY + 1))
        self.assertEqual(len(wav_samples(one)), FRAME)
        for name, path, q in cases:
            with self.subTest(name):
                data = self.wav(path, q)
                n = len(wav_samples(data))
                self.assertEqual(len(data), 44 + 2 * n)
                self.assertEqual(data[:4] + data[8:16], b"RIFFWAVEfmt ")
                self.assertGreater(n, 0)
                self.assertEqual(n % FRAME, 0)
                self.assertLessEqual(n, (STEPS - TEXT_AUDIO_DELAY - ACOUSTIC_DELAY) * FRAME)
                f = self.dir / "reply.wav"
                f.write_bytes(data)
                self.assertEqual(probe(f), ("pcm_s16le", RATE, 1, n))
                self.assertEqual(sox_info(f), (RATE, 1, 16, n))

    def test_curl_gets_the_same_wav_as_python(self):
        q = query(seed=5)
        status, headers, data = curl("-X", "POST", "-H", "Content-Type: application/json",
                                     "-H", f"varnok-api-key: {KEY}", "--data-binary", json.dumps(q),
                                     self.worker.base + VOICED, timeout=IO_TIMEOUT)
        self.assertEqual(status, 200)
        self.assertRegex(headers, r"(?im)^content-type: audio/wav\r?$")
        self.assertEqual(data, self.wav(VOICED, q))

    def test_same_seed_same_bytes_and_timestamps_carry_that_wav(self):
        q = query(seed=11, max_seq_len=40)
        first = self.wav(VOICED, q)
        self.assertEqual(self.wav(VOICED, q), first)
        self.assertNotEqual(self.wav(VOICED, query(seed=12, max_seq_len=40)), first)

        status, ctype, body = self.post(VOICED, {**q, "return_timestamps": True})
        self.assertEqual((status, ctype), (200, "application/json"))
        self.assertTrue(body.startswith(b'{"wav":"'), body[:20])
        self.assertNotIn(b" ", body)  # compact layout
        reply = json.loads(body)
        self.assertEqual(list(reply), ["wav", "transcript"])
        self.assertEqual(base64.b64decode(reply["wav"], validate=True), first)
        words = reply["transcript"]
        self.assertTrue(words)
        # The lead-in comes first, empty, from step 0; then "hello" and "world" as spoken.
        self.assertEqual(words[0]["text"], "")
        self.assertEqual(words[0]["start_s"], 0)
        self.assertEqual([w["text"] for w in words[1:]], ["hello", "world"][:len(words) - 1])
        for w in words:
            self.assertEqual(list(w), ["text", "start_s", "stop_s"])
            self.assertLessEqual(w["start_s"], w["stop_s"])
            for t in (w["start_s"], w["stop_s"]):
                self.assertAlmostEqual(t * 12.5, round(t * 12.5), places=9)
        for a, b in zip(words, words[1:]):
            self.assertEqual(a["stop_s"], b["start_s"])

    def test_posts_on_one_module_take_turns(self):
        before = len(self.worker.output())
        seeds = range(20, 24)
        with concurrent.futures.ThreadPoolExecutor(len(seeds)) as pool:
            replies = list(pool.map(lambda s: self.post(VOICED, query(seed=s, max_seq_len=30)), seeds))
        self.assertEqual([r[0] for r in replies], [200] * len(seeds))
        # Under the permit a run logs "starting tts" first and its step count last: the lines of
        # two runs never interleave.
        marks = [("start" if "starting tts" in line else "end")
                 for line in self.worker.output()[before:].splitlines()
                 if "starting tts" in line or "total steps in" in line]
        self.assertEqual(marks, ["start", "end"] * len(seeds))
        # Each reply is the one its seed gives alone.
        self.assertEqual(replies[1][2], self.wav(VOICED, query(seed=21, max_seq_len=30)))

    def test_top_k_above_the_vocabulary_and_greedy_sampling_work(self):
        for name, fields in [("top_k of a million", {"top_k": 1000000}),
                             ("top_k of u64 max", {"top_k": 2**64 - 1}),
                             ("greedy", {"temperature": 0})]:
            with self.subTest(name):
                self.assertGreater(len(self.wav(VOICED, query(**fields))), 44)
        greedy = query(temperature=0, seed=1)
        self.assertEqual(self.wav(VOICED, greedy), self.wav(VOICED, {**greedy, "seed": 2}))

    # Refusals: each is answered as the table says, and the module serves the next request.

    def check_refusals(self, cases):
        for name, path, kwargs, status, ctype, expected in cases:
            with self.subTest(name):
                got_status, got_ctype, body = self.post(path, **kwargs)
                self.assertEqual(got_status, status, body[:300])
                self.assertEqual(got_ctype, ctype)
                if isinstance(expected, re.Pattern):
                    self.assertRegex(body.decode(), expected)
                else:
                    self.assertEqual(body.decode(), expected)
                sent = kwargs["body"]
                sent = sent if isinstance(sent, bytes) else json.dumps(sent).encode()
                if str(self.dir).encode() not in sent:
                    self.assertNotIn(str(self.dir), body.decode(errors="replace"))
                self.assert_serves(path)

    def test_key_refusals_have_an_empty_body(self):
        ok = query()
        cases = [
            ("no key", VOICED, {"body": ok, "key": None}),
            ("wrong key", VOICED, {"body": ok, "key": "nope"}),
            ("key with a non-ASCII byte", VOICED, {"body": ok, "key": KEY.encode() + b"\xe9"}),
            ("key only in the body", VOICED, {"body": {**ok, "auth_id": KEY}, "key": None}),
            ("key only in the query", VOICED + f"?auth_id={KEY}", {"body": ok, "key": None}),
            ("no key, module without voices", BARE, {"body": query(voice="mono24.wav"), "key": None}),
        ]
        self.check_refusals([(n, p, kw, 401, None, "") for n, p, kw in cases])
        # The header decides, whatever the body says.
        self.assertEqual(self.post(VOICED, {**ok, "auth_id": "nope"})[0], 200)

    def test_empty_key_set_admits_nobody(self):
        d = pathlib.Path(tempfile.mkdtemp(dir=self.dir))
        (d / "static").mkdir()
        config = write_config(d, extra=tts_module("bare", BARE, self.models, self.voice_dir))
        config.write_text(config.read_text().replace(f'authorized_ids = ["{KEY}"]',
                                                     "authorized_ids = []"))
        with Worker(config, env=FEW_THREADS, wait_s=START_WAIT_S) as worker:
            for key in (KEY, ""):
                with self.subTest(key=key):
                    conn = http.client.HTTPConnection("127.0.0.1", worker.port, timeout=IO_TIMEOUT)
                    conn.request("POST", BARE, body=json.dumps(query(voice="mono24.wav")),
                                 headers={"Content-Type": "application/json", "varnok-api-key": key})
                    r = conn.getresponse()
                    self.assertEqual((r.status, r.read()), (401, b""))
                    conn.close()

    def test_body_refusals(self):
        text = "text/plain; charset=utf-8"
        json415 = "Expected request with `Content-Type: application/json`"
        cases = [
            ("no content type", {"body": query(), "content_type": None}, 415, json415),
            ("text/plain", {"body": query(), "content_type": "text/plain"}, 415, json415),
            ("bad content type beats a missing key",
             {"body": query(), "content_type": "text/plain", "key": None}, 415, json415),
            ("empty body", {"body": b""}, 400, SYNTAX + "EOF while parsing a value at line 1 column 0"),
            ("bad number", {"body": b'{"x":01}'}, 400, SYNTAX + "x: invalid number at line 1 column 7"),
            ("bad JSON beats a missing key", {"body": b"{", "key": None}, 400,
             SYNTAX + "EOF while parsing an object at line 1 column 1"),
            ("empty object", {"body": b"{}"}, 422, DATA + "missing field `text` at line 1 column 2"),
            ("float seed", {"body": b'{"text":[],"seed":1.0}'}, 422,
             DATA + "seed: invalid type: floating point `1.0`, expected u64 at line 1 column 21"),
            ("negative top_k", {"body": b'{"text":[],"seed":1,"temperature":1,"top_k":-5}'}, 422,
             DATA + "top_k: invalid value: integer `-5`, expected usize at line 1 column 46"),
        ]
        self.check_refusals([(n, VOICED, kw, s, text, e) for n, kw, s, e in cases])

    def test_body_over_two_mebibytes_is_413(self):
        big = self.dir / "big.json"
        pad = 2097152 - len('{"text":[""]}') + 1
        big.write_text('{"text":["' + "a" * pad + '"]}')
        self.assertEqual(big.stat().st_size, 2097153)
        status, headers, body = curl("-X", "POST", "-H", "Content-Type: application/json",
                                     "-H", f"varnok-api-key: {KEY}", "--data-binary", f"@{big}",
                                     self.worker.base + VOICED, timeout=IO_TIMEOUT)
        self.assertEqual(status, 413)
        self.assertEqual(body, b"Failed to buffer the request body: length limit exceeded")
        self.assert_serves(VOICED)

    def test_step_limit_refusals(self):
        text = "text/plain; charset=utf-8"
        cases = [
            ("max_seq_len over the cap", VOICED, {"body": query(max_seq_len=4501)}, 400, text,
             "max_seq_len 4501 is above the limit of 4500 steps"),
            ("max_seq_len of u64 max", BARE, {"body": query(voice="mono24.wav", max_seq_len=2**64 - 1)},
             400, text, f"max_seq_len {2**64 - 1} is above the limit of 4500 steps"),
            # Audio codes are complete from step D + A on: no step gets there.
            ("max_seq_len of the delays", VOICED,
             {"body": query(max_seq_len=TEXT_AUDIO_DELAY + ACOUSTIC_DELAY)}, 500, text,
             "no audio frame to decode"),
            ("max_seq_len 0", VOICED, {"body": query(max_seq_len=0)}, 500, text,
             "no audio frame to decode"),
            ("guidance too strong for finite logits", VOICED, {"body": query(cfg_alpha=1e308)}, 500,
             text, "cannot sample from non-finite logits"),
        ]
        self.check_refusals(cases)

    def test_voice_errors(self):
        text = "text/plain; charset=utf-8"
        outside = str(self.dir / "outside.wav")
        not_found = "No such file or directory (os error 2)"
        too_short = re.compile(r"^audio file too short")
        cases = [
            ("voice and voices", BARE, query(voice="mono24.wav", voices=["mono24.wav"]),
             "voice and voices should not be set at the same time"),
            ("neither", BARE, query(voice=None), "either voice or voices has to be set"),
            ("neither, nulls", VOICED, query(voice=None, voices=None),
             "either voice or voices has to be set"),
            ("delay not a number", BARE, query(voice="mono24.wav+x"),
             "unexpected format for delay in mono24.wav+x: 'x'"),
            ("two plus signs", BARE, query(voice="mono24.wav+1+2"),
             "unexpected format for delay in mono24.wav+1+2: '1+2'"),
            ("empty delay", BARE, query(voice="mono24.wav+"),
             "unexpected format for delay in mono24.wav+: ''"),
            ("bad delay in a list", BARE, query(voice=None, voices=["mono24.wav", "stereo48.wav+1s"]),
             "unexpected format for delay in stereo48.wav+1s: '1s'"),
            ("dot-dot outside", BARE, query(voice="../outside.wav"),
             "unknown voice file '../outside.wav'"),
            ("link outside", BARE, query(voice="escape.wav"), "unknown voice file 'escape.wav'"),
            ("absolute outside", BARE, query(voice=outside), f"unknown voice file '{outside}'"),
            ("outside in a list", BARE, query(voice=None, voices=["mono24.wav", "escape.wav+1"]),
             "unknown voice file 'escape.wav'"),
            # Entries past the speaker count are not encoded, but still checked.
            ("outside past the speaker count", BARE,
             query(voice=None, voices=["mono24.wav", "stereo48.wav", "mono24.wav", "escape.wav"]),
             "unknown voice file 'escape.wav'"),
            ("missing file", BARE, query(voice="missing.wav"), not_found),
            ("missing file outside", BARE, query(voice="../missing.wav"), not_found),
            ("preloaded name with a delay is a file", VOICED, query(voice="demo+0.5"), not_found),
            ("preloaded name on a module without it", BARE, query(voice="demo"), not_found),
            ("voices never use the preloaded table", VOICED, query(voice=None, voices=["demo"]),
             not_found),
            ("empty voices", BARE, query(voice=None, voices=[]), "empty speakers in encode"),
            ("file shorter than the window", BARE, query(voice="short.wav"), too_short),
            ("window past the end", BARE, query(voice="mono24.wav+2.5"), too_short),
            ("offset 1e300", BARE, query(voice="mono24.wav+1e300"), too_short),
            ("offset infinity", BARE, query(voice="mono24.wav+inf"), too_short),
            ("offset infinity in a list", BARE,
             query(voice=None, voices=["stereo48.wav+Infinity"]), too_short),
            ("NUL in the name", BARE, query(voice="mono24.wav\0.txt"),
             "file name contained an unexpected NUL byte"),
            ("not audio", BARE, query(voice="noise.wav"),
             re.compile(r"^cannot recognise the audio container: ")),
            ("a folder", BARE, query(voice="sub"), "Is a directory"),
        ]
        before = len(self.worker.output())
        self.check_refusals([(n, p, {"body": q}, 500, text, e) for n, p, q, e in cases])
        # Each escape is logged with both canonical paths; nothing else logs it.
        logged = [line for line in self.worker.output()[before:].splitlines()
                  if "unable to access voice file" in line]
        self.assertEqual(len(logged), 5, logged)
        canonical_dir = str(self.voice_dir.resolve())
        for line in logged:
            self.assertIn("ERROR", line)
            self.assertIn(canonical_dir, line)
            self.assertIn(str((self.dir / "outside.wav").resolve()), line)

    def test_voice_entries_that_resolve(self):
        cases = [
            ("offset", "mono24.wav+1.5"),
            ("negative offset counts from 0", "mono24.wav+-3"),
            ("not-a-number offset counts from 0", "mono24.wav+nan"),
            ("exponent offset", "mono24.wav+1e0"),
            ("link inside", "alias.wav"),
            ("dot-dot back inside", "sub/../mono24.wav"),
            ("absolute inside", str(self.voice_dir / "sub" / "deep.wav")),
        ]
        for name, voice in cases:
            with self.subTest(name):
                self.assertGreater(len(self.wav(BARE, query(voice=voice))), 44)
        # A link reads its target; an offset or another file is another voice.
        plain = self.wav(BARE, query(voice="mono24.wav"))
        self.assertEqual(self.wav(BARE, query(voice="alias.wav")), plain)
        self.assertNotEqual(self.wav(BARE, query(voice="mono24.wav+1.5")), plain)
        self.assertNotEqual(self.wav(BARE, query(voice="stereo48.wav")), plain)

    # Session logs.

    def test_warm_up_left_one_pair(self):
        self.assertEqual(len(self.warm_up_pairs), 1, self.warm_up_pairs)
        base, exts = self.warm_up_pairs[0]
        self.assertEqual(exts, {"json", "safetensors"})
        header, tensors = read_safetensors(str(base) + ".safetensors")
        self.assertEqual(tensors["audio"].shape, (1, CODEBOOKS, len(tensors["text"])))
        self.assertEqual(pathlib.Path(str(base) + ".json").read_text(),
                         '{\n  "text": [\n    "hello"\n  ],\n  "seed": 42,\n  "temperature": 0.8,\n'
                         '  "top_k": 250,\n  "voice": "demo",\n  "voices": null,\n'
                         '  "max_seq_len": null,\n  "return_timestamps": null,\n'
                         '  "cfg_alpha": null,\n  "texts": []\n}')
        self.assertIn("done warming up the tts, ready to roll!", self.worker.output())

    def test_one_pair_per_synthesis_as_written(self):
        before = tts_log_pairs(self.logs)
        q = {"text": ['say "hi"', "x\ny"], "seed": 7, "temperature": 1, "top_k": 3,
             "voice": "demo", "max_seq_len": 12, "return_timestamps": True, "cfg_alpha": 1.5,
             "auth_id": KEY}
        status, _, body = self.post(VOICED, q)
        self.assertEqual(status, 200)
        reply = json.loads(body)
        pairs = self.new_pairs(before)
        self.assertEqual(len(pairs), 1, pairs)
        base, exts = pairs[0]
        self.assertEqual(exts, {"json", "safetensors"})
        self.assertEqual(pathlib.Path(str(base) + ".json").read_text(),
                         '{\n  "text": [\n    "say \\"hi\\"",\n    "x\\ny"\n  ],\n  "seed": 7,\n'
                         '  "temperature": 1.0,\n  "top_k": 3,\n  "voice": "demo",\n'
                         '  "voices": null,\n  "max_seq_len": 12,\n  "return_timestamps": true,\n'
                         '  "cfg_alpha": 1.5,\n  "texts": []\n}')

        header, tensors = read_safetensors(str(base) + ".safetensors")
        self.assertEqual(set(header), {"text", "audio"})  # no metadata
        self.assertEqual((header["text"]["dtype"], header["audio"]["dtype"]), ("I64", "I64"))
        text, audio = tensors["text"], tensors["audio"]
        steps = len(text)
        self.assertLessEqual(steps, 12)
        self.assertEqual(audio.shape, (1, CODEBOOKS, steps))
        self.assertTrue(((text >= 0) & (text < 2**32)).all())
        self.assertTrue(((audio >= 0) & (audio < 2049)).all())
        # Audio codes are complete from step D + A on: the log holds zeros before, and every
        # later step gave one frame of the WAV.
        first_audio = TEXT_AUDIO_DELAY + ACOUSTIC_DELAY
        self.assertTrue((audio[0, :, :first_audio] == 0).all())
        wav = base64.b64decode(reply["wav"])
        self.assertEqual(len(wav_samples(wav)), (steps - first_audio) * FRAME)
        # Word boundaries of the transcript are the logged end-of-word tokens; each word after
        # the lead-in starts with its given ids, the first with the bos token.
        eops = [k for k in range(steps) if text[k] == TEXT_EOP]
        stops = [round(w["stop_s"] * 12.5) for w in reply["transcript"]]
        self.assertEqual(stops, eops[:len(stops)])
        if eops and eops[0] + 1 < steps:
            self.assertEqual(text[eops[0] + 1], TEXT_BOS)

    def test_refused_and_failed_requests_leave_no_pair(self):
        before = tts_log_pairs(self.logs)
        self.assertEqual(self.post(VOICED, query(), key="nope")[0], 401)
        self.assertEqual(self.post(VOICED, b"{}")[0], 422)
        self.assertEqual(self.post(VOICED, query(max_seq_len=9999))[0], 400)
        self.assertEqual(self.post(BARE, query(voice="missing.wav"))[0], 500)
        self.assertEqual(self.new_pairs(before), [])
        self.wav(BARE, query(voice="mono24.wav"))
        self.wav(VOICED, query())
        self.assertEqual(len(self.new_pairs(before)), 2)

    def test_api_key_never_logged(self):
        self.post(VOICED, {**query(), "auth_id": KEY})
        self.post(VOICED + f"?auth_id={KEY}", query(), key=None)
        self.post(VOICED, query(), key=KEY + "x")
        self.assertNotIn(KEY, self.worker.output())
        files = [p for p in self.logs.iterdir() if p.is_file()]
        self.assertTrue(any(p.name.startswith("log.") for p in files), files)
        for f in files:
            self.assertNotIn(KEY.encode(), f.read_bytes(), f.name)


if __name__ == "__main__":
    unittest.main()

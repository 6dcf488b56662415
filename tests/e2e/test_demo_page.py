"""The demo page in headless Chromium against tools/run-demo.sh: text-to-speech streamed and
posted plays audio of the length the other clients get for the same request, speech-to-text
from a file and from the (fake) microphone shows words and the marker's round trip, failures
show their status and the server's text, and the page fits a phone's width. A screenshot of each
is kept under the build folder's test-artefacts/."""

import asyncio
import json
import os
import pathlib
import subprocess
import tempfile
import unittest

import msgpack
import websockets

from cdp_client import Browser, Page
from front_helpers import curl
from demo_helpers import Demo, client, ffprobe_stream

ARTEFACTS = pathlib.Path(os.environ.get("ZORVI_BINARY_DIR", "build")) / "test-artefacts"
WAIT_S = 120
TEXT = "Hello there, how are you today?"
SAMPLING = {"seed": 42, "temperature": 0.8, "top_k": 250}


def js(value):
    return json.dumps(value)


class DemoPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.loop = asyncio.new_event_loop()
        cls.demo = Demo()
        cls.scratch = tempfile.TemporaryDirectory()
        cls.mic = pathlib.Path(cls.scratch.name) / "mic.wav"
        subprocess.run(["sox", "-n", "-r", "24000", "-c", "1", "-b", "16", str(cls.mic), "synth",
                        "6", "sine", "200:900", "gain", "-6"], check=True, timeout=60)
        cls.tone = pathlib.Path(cls.scratch.name) / "tone.wav"  # a file the page resamples
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", str(cls.tone), "synth",
                        "4", "sine", "200:900", "gain", "-6"], check=True, timeout=60)
        try:
            cls.browser = Browser(["--window-size=1000,1400", "--use-fake-ui-for-media-stream",
                                   "--use-fake-device-for-media-stream",
                                   f"--use-file-for-fake-audio-capture={cls.mic}"])
            cls.page = cls.drive(Page.open(cls.browser))
            cls.drive(cls.page.navigate(f"http://127.0.0.1:{cls.demo.port}/"))
        except BaseException:
            cls.tearDownClass()
            raise
        ARTEFACTS.mkdir(parents=True, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "page", None):
            cls.drive(cls.page.close())
        if getattr(cls, "browser", None):
            cls.browser.close()
        cls.demo.close()
        cls.scratch.cleanup()
        cls.loop.close()

    @classmethod
    def drive(cls, coro):
        return cls.loop.run_until_complete(asyncio.wait_for(coro, WAIT_S * 2))

    def evaluate(self, expression):
        return self.drive(self.page.evaluate(expression))

    def wait_for(self, expression, what):
        return self.drive(self.page.wait_for(expression, WAIT_S, what))

    def screenshot(self, name):
        self.drive(self.page.screenshot(ARTEFACTS / f"demo-page-{name}.png"))

    def set_value(self, element_id, value):
        self.evaluate(f"(() => {{ const e = document.getElementById({js(element_id)}); "
                      f"e.value = {js(value)}; e.dispatchEvent(new Event('input')); }})()")

    def click(self, element_id):
        self.evaluate(f"document.getElementById({js(element_id)}).click()")

    def text(self, element_id):
        return self.evaluate(f"document.getElementById({js(element_id)}).textContent")

    def state(self, element_id):
        return self.evaluate(f"document.getElementById({js(element_id)}).dataset.state")

    def wait_state(self, element_id, states):
        self.wait_for(f"{js(states)}.includes(document.getElementById({js(element_id)})"
                      ".dataset.state)", f"{element_id} in {states}")
        return self.state(element_id), self.text(element_id)

    def words(self, element_id):
        return self.evaluate(f"document.querySelectorAll('#{element_id} .word').length")

    def setUp(self):
        self.set_value("key", self.demo.key)
        self.set_value("tts-voice", "demo")
        self.set_value("tts-text", TEXT)

    def speak(self, mode):
        self.set_value("tts-mode", mode)
        self.evaluate("document.getElementById('tts-status').dataset.state = ''")
        self.click("tts-speak")
        return self.wait_state("tts-status", ["played", "failed"])

    def expected_seconds(self, mode):
        """The length of the same request's audio, as the README's clients get it."""
        wav = self.demo.root / f"expected-{mode}.wav"
        if mode == "stream":
            result = client("tts_streaming.py", "-o", str(wav), TEXT, root=self.demo.root)
            self.assertEqual(result.returncode, 0, result.stderr)
        else:
            status, _, body = curl(
                "-H", f"varnok-api-key: {self.demo.key}", "-H", "Content-Type: application/json",
                "--data-binary", json.dumps({"text": [TEXT], "voice": "demo", **SAMPLING}),
                f"http://127.0.0.1:{self.demo.port}/api/tts")
            self.assertEqual(status, 200, body[:200])
            wav.write_bytes(body)
        return float(ffprobe_stream(wav)["duration"])

    def test_speaks_streamed_and_posted_audio_of_the_expected_length(self):
        for mode in ("stream", "post"):
            with self.subTest(mode=mode):
                state, text = self.speak(mode)
                self.assertEqual(state, "played", text)
                seconds = self.wait_for(
                    "(() => { const d = document.getElementById('tts-audio').duration; "
                    "return Number.isFinite(d) && d; })()", "audio duration")
                expected = self.expected_seconds(mode)
                self.assertAlmostEqual(seconds, expected, delta=1 / 24000)
                self.assertAlmostEqual(float(self.evaluate(
                    "document.getElementById('tts-audio').dataset.seconds")), expected, delta=1e-3)
                self.assertGreater(self.words("tts-words"), 0)
                self.screenshot(f"tts-{mode}")

    def transcribe(self, route, start, stop=None):
        self.set_value("asr-route", route)
        self.evaluate("document.getElementById('asr-status').dataset.state = ''")
        self.click(start)
        if stop:
            self.wait_for("document.querySelectorAll('#asr-words .word').length > 0",
                          "words from the microphone")
            self.click(stop)
        state, text = self.wait_state("asr-status", ["done", "failed"])
        self.assertEqual(state, "done", text)
        self.assertGreater(self.words("asr-words"), 0)
        self.assertEqual(self.state("asr-marker"), "back", self.text("asr-marker"))
        self.assertRegex(self.text("asr-marker"),
                         r"^marker 1: sent after \d+\.\d\d s of audio, back \d+\.\d\d s later$")

    def test_transcribes_a_file_and_the_microphone(self):
        self.drive(self.page.set_files("#asr-file", [self.tone]))
        for route in ("/api/asr-streaming", "/api/batched-asr"):
            with self.subTest(source="file", route=route):
                self.transcribe(route, "asr-send-file")
                self.screenshot(f"asr-file{route.replace('/api/', '-')}")
        with self.subTest(source="microphone"):
            self.transcribe("/api/asr-streaming", "asr-mic", stop="asr-mic")
            self.screenshot("asr-microphone")

    def test_failures_show_their_status_and_the_servers_text(self):
        status, _, body = curl(
            "-H", f"varnok-api-key: {self.demo.key}", "-H", "Content-Type: application/json",
            "--data-binary", json.dumps({"text": [TEXT], "voice": "nobody", **SAMPLING}),
            f"http://127.0.0.1:{self.demo.port}/api/tts")
        self.assertEqual(status, 500)
        unknown_voice = f"500 Internal Server Error: {body.decode().strip()}"
        refused = "did not open /api/tts_streaming (close code 1006)"
        cases = [  # (key, voice, text, mode, expected status text)
            ("wrong", "demo", TEXT, "post", "401 Unauthorized: the API key was refused"),
            ("wrong", "demo", TEXT, "stream", refused),
            (None, "nobody", TEXT, "post", unknown_voice),
            (None, "nobody", TEXT, "stream", 'is the voice "nobody" known to it?'),
            (None, "demo", " ", "post", "type a text to speak"),
            ("", "demo", TEXT, "stream", "paste the API key first"),
        ]
        for key, voice, text, mode, expected in cases:
            with self.subTest(key=key, voice=voice, mode=mode):
                self.set_value("key", self.demo.key if key is None else key)
                self.set_value("tts-voice", voice)
                self.set_value("tts-text", text)
                state, shown = self.speak(mode)
                self.assertEqual(state, "failed", shown)
                self.assertIn(expected, shown)
        self.screenshot("tts-failed")
        self.set_value("key", "wrong")
        self.drive(self.page.set_files("#asr-file", [self.tone]))
        self.set_value("asr-route", "/api/batched-asr")
        self.click("asr-send-file")
        state, shown = self.wait_state("asr-status", ["done", "failed"])
        self.assertEqual(state, "failed", shown)
        self.assertIn("did not open /api/batched-asr (close code 1006)", shown)

    def test_a_refused_slot_is_told_as_such(self):
        async def hold_every_slot():
            held = []
            for _ in range(4):
                ws = await websockets.connect(self.demo.url("/api/batched-asr"), open_timeout=30,
                                              extra_headers={"varnok-api-key": self.demo.key})
                held.append(ws)
                self.assertEqual(msgpack.unpackb(await ws.recv()), {"type": "Ready"})
            return held

        async def release(held):
            for ws in held:
                await ws.close()

        held = self.drive(hold_every_slot())
        try:
            self.drive(self.page.set_files("#asr-file", [self.tone]))
            self.set_value("asr-route", "/api/batched-asr")
            self.evaluate("document.getElementById('asr-status').dataset.state = ''")
            self.click("asr-send-file")
            state, shown = self.wait_state("asr-status", ["done", "failed"])
        finally:
            self.drive(release(held))
        self.assertEqual(state, "failed", shown)
        self.assertEqual(shown, "every batch slot is taken (no free channels): try again later")
        self.screenshot("asr-no-free-slot")

    def test_fits_a_phone_and_remembers_the_key(self):
        self.drive(self.page.call("Emulation.setDeviceMetricsOverride", width=390, height=844,
                                deviceScaleFactor=2, mobile=True))
        try:
            self.drive(self.page.navigate(f"http://127.0.0.1:{self.demo.port}/"))
            self.assertEqual(self.evaluate("document.getElementById('key').value"), self.demo.key)
            self.wait_state("server", ["done", "failed"])
            self.assertEqual(self.state("server"), "done", self.text("server"))
            overflow = self.evaluate(
                "[...document.querySelectorAll('body *')].filter(e => "
                "e.getBoundingClientRect().right > document.documentElement.clientWidth + 0.5)"
                ".map(e => e.id || e.tagName)")
            self.assertEqual(overflow, [])
            self.assertLessEqual(self.evaluate("document.documentElement.scrollWidth"), 390)
            self.screenshot("phone")
        finally:
            self.drive(self.page.call("Emulation.clearDeviceMetricsOverride"))


if __name__ == "__main__":
    unittest.main()

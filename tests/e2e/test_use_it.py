"""The README's "Use it" examples, run as written against tools/run-demo.sh, and the clients under
tools/clients/ against the demo and against a stand-in server for the failures a user meets.

The examples run from a folder laid out like the clone (its `tools` a link to the source's, its
`build/demo` the demo's state), with only the demo's address changed to the test's port.
"""

import array
import asyncio
import contextlib
import http
import importlib
import json
import pathlib
import re
import subprocess
import sys
import tempfile
import threading
import unittest

import msgpack
import websockets

from demo_helpers import RUN_TIMEOUT_S, SOURCE, Demo, client, ffprobe_stream, run

DEMO_ADDRESS = "127.0.0.1:8080"
WORD_LINE = re.compile(r"^ *\d+\.\d\d  \S")


def use_it_commands(readme):
    """The shell commands of the README's "Use it" section, continuation lines joined."""
    section = readme.split("\n## Use it\n", 1)[1].split("\n## ", 1)[0]
    commands = []
    for block in re.findall(r"```sh\n(.*?)```", section, re.S):
        for command in block.replace("\\\n", " ").splitlines():
            if command.strip():
                commands.append(" ".join(command.split()))
    return commands


class UseItExamples(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.demo = Demo()

    @classmethod
    def tearDownClass(cls):
        cls.demo.close()

    def check_wav(self, name, result):
        stream = ffprobe_stream(self.demo.root / name)
        self.assertEqual((stream["codec_name"], stream["sample_rate"], stream["channels"]),
                         ("pcm_s16le", "24000", 1), result.stderr)
        self.assertGreater(float(stream["duration"]), 0.0)

    def check_posted_wav(self, result):
        self.check_wav("hello.wav", result)

    def check_streamed_wav(self, result):
        self.check_wav("hello-stream.wav", result)
        self.assertIn("wrote hello-stream.wav", result.stderr)

    def check_ogg(self, result):
        ogg = self.demo.root / "hello.ogg"
        self.assertEqual(ffprobe_stream(ogg)["codec_name"], "opus")
        # opusinfo reads every page; a stream whose end is not marked is its only warning.
        info = run(["opusinfo", str(ogg)])
        report = info.stdout + info.stderr
        self.assertIn("Playback length", report)
        self.assertEqual([line for line in report.splitlines()
                          if "WARNING" in line and "EOS not set" not in line], [])

    def check_tone(self, result):
        self.assertEqual(ffprobe_stream(self.demo.root / "tone.wav")["sample_rate"], "16000")

    def check_words_printed(self, result):
        lines = result.stdout.splitlines()
        self.assertTrue(lines, result.stderr)
        for line in lines:
            self.assertRegex(line, WORD_LINE)
        self.assertIn("transcribed 4.0 s of audio", result.stderr)

    def check_posted_transcript(self, result):
        messages = json.loads(result.stdout)
        self.assertTrue(messages)
        self.assertEqual({m["type"] for m in messages} - {"Word", "EndWord"}, set())
        self.assertIn("Word", [m["type"] for m in messages])

    def test_every_example_works_as_written(self):
        checks = [
            ("curl -sS --fail-with-body -o hello.wav", self.check_posted_wav),
            ("tts_streaming.py -o hello.ogg", self.check_ogg),
            ("tts_streaming.py -o hello-stream.wav", self.check_streamed_wav),
            ("sox -n -r 16000", self.check_tone),
            ("asr_streaming.py tone.wav", self.check_words_printed),
            ("asr_streaming.py --url ws://127.0.0.1:8080/api/batched-asr tone.wav",
             self.check_words_printed),
            ("--data-binary @tone.wav", self.check_posted_transcript),
        ]
        commands = use_it_commands((SOURCE / "README.md").read_text())
        self.assertEqual(len(commands), len(checks), commands)
        for command in commands:
            matching = [check for key, check in checks if key in command]
            self.assertEqual(len(matching), 1, command)
            with self.subTest(command=command):
                result = run(["bash", "-euo", "pipefail", "-c",
                              command.replace(DEMO_ADDRESS, f"127.0.0.1:{self.demo.port}")],
                             cwd=self.demo.root)
                self.assertEqual(result.returncode, 0, result.stderr)
                matching[0](result)

    def test_clients_tell_what_went_wrong(self):
        wav = self.demo.root / "refusal-tone.wav"
        subprocess.run(["sox", "-n", "-r", "24000", "-c", "1", "-b", "16", str(wav), "synth", "1",
                        "sine", "300"], check=True, timeout=60)
        not_audio = self.demo.root / "notes.wav"
        not_audio.write_text("not a sound\n")
        tts, asr = "tts_streaming.py", "asr_streaming.py"
        cases = [
            (tts, ["--url", self.demo.url("/api/tts_streaming"), "--key", "wrong", "-o", "x.wav",
                   "hi"], "the server refused the API key (401)"),
            (asr, ["--url", self.demo.url("/api/asr-streaming"), "--key", "wrong", str(wav)],
             "the server refused the API key (401)"),
            (asr, ["--url", self.demo.url("/api/batched-asr"), "--key", "wrong", str(wav)],
             "the server refused the API key (401)"),
            (tts, ["--url", self.demo.url("/api/tts_streaming"), "--voice", "nobody", "-o",
                   "x.wav", "hi"], 'is the voice "nobody" known'),
            (asr, ["--url", self.demo.url("/api/asr-streaming"), str(not_audio)],
             "is not a WAV file of 8 to 32-bit integer or float samples"),
            (asr, ["--url", self.demo.url("/api/asr-streaming"), "--key-file",
                   str(self.demo.root / "missing-key"), str(wav)], "cannot read the API key from"),
            (tts, ["-o", "x.mp3", "hi"], "must end in .wav, .ogg or .opus"),
        ]
        for name, args, expected in cases:
            with self.subTest(client=name, args=args):
                result = client(name, *args, root=self.demo.root)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(expected, result.stderr)
                self.assertNotIn("Traceback", result.stderr)
        self.assertFalse((self.demo.root / "x.wav").exists())

    def test_a_refused_slot_is_told_as_such(self):
        wav = self.demo.root / "slot-tone.wav"
        subprocess.run(["sox", "-n", "-r", "24000", "-c", "1", "-b", "16", str(wav), "synth", "1",
                        "sine", "300"], check=True, timeout=60)
        url = self.demo.url("/api/batched-asr")
        result = {}

        async def hold_every_slot():
            async with contextlib.AsyncExitStack() as stack:
                for _ in range(4):
                    ws = await stack.enter_async_context(websockets.connect(
                        url, extra_headers={"varnok-api-key": self.demo.key}, open_timeout=30))
                    self.assertEqual(msgpack.unpackb(await asyncio.wait_for(ws.recv(), 60)),
                                     {"type": "Ready"})
                result["run"] = await asyncio.to_thread(client, "asr_streaming.py", "--url", url,
                                                        str(wav), root=self.demo.root)

        asyncio.run(asyncio.wait_for(hold_every_slot(), RUN_TIMEOUT_S))
        self.assertEqual(result["run"].returncode, 1)
        self.assertIn("every slot of the server is taken (no free channels)",
                      result["run"].stderr)


class StandIn:
    """A WebSocket server on loopback that answers every connection with `behaviour`."""

    def __init__(self, behaviour):
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._serve, args=(behaviour,), daemon=True)
        self.thread.start()
        self.ready.wait(30)

    def _serve(self, behaviour):
        asyncio.set_event_loop(self.loop)

        async def refuse(path, headers):
            if behaviour == "401":
                return http.HTTPStatus.UNAUTHORIZED, [], b""
            return None

        async def handler(ws, path):
            if behaviour == "slot":
                await ws.send(msgpack.packb({"type": "Error", "message": "no free channels"}))
            await ws.close(1011, "going away")

        self.server = self.loop.run_until_complete(
            websockets.serve(handler, "127.0.0.1", 0, process_request=refuse))
        self.port = self.server.sockets[0].getsockname()[1]
        self.ready.set()
        self.loop.run_forever()

    def close(self):
        async def stop():
            self.server.close()
            await self.server.wait_closed()
        asyncio.run_coroutine_threadsafe(stop(), self.loop).result(30)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(30)


class ClientsAgainstAStandIn(unittest.TestCase):
    def test_refusals_and_closed_connections(self):
        with tempfile.TemporaryDirectory() as d:
            (pathlib.Path(d) / "tools").symlink_to(SOURCE / "tools")
            wav = pathlib.Path(d) / "tone.wav"
            subprocess.run(["sox", "-n", "-r", "16000", "-c", "2", "-b", "24", str(wav), "synth",
                            "1", "sine", "300"], check=True, timeout=60)
            cases = [
                ("401", "asr_streaming.py", [str(wav)], "the server refused the API key (401)"),
                ("close", "asr_streaming.py", [str(wav)],
                 "the server closed the connection before the end (1011 going away)"),
                ("slot", "asr_streaming.py", [str(wav)],
                 "every slot of the server is taken (no free channels)"),
                ("close", "tts_streaming.py", ["-o", str(pathlib.Path(d) / "x.ogg"), "hi"],
                 "the server ended the stream without audio"),
            ]
            for behaviour, name, args, expected in cases:
                with self.subTest(behaviour=behaviour, client=name):
                    server = StandIn(behaviour)
                    try:
                        result = client(name, "--url", f"ws://127.0.0.1:{server.port}/route",
                                        "--key", "k", *args, root=d)
                    finally:
                        server.close()
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn(expected, result.stderr)
                    self.assertNotIn("Traceback", result.stderr)


class WavReading(unittest.TestCase):
    """The speech-to-text client's WAV reader against sox's reading of the same files."""

    def read(self, path):
        samples = array.array("f")
        for block in self.wav_input.WavInput(str(path)).blocks_24k():
            samples.extend(block)
        return samples

    def test_sample_formats_channels_and_rates(self):
        sys.path.insert(0, str(SOURCE / "tools" / "clients"))
        self.wav_input = importlib.import_module("wav_input")
        cases = [  # (sox options of the file, tolerance of one sample)
            (["-b", "8", "-e", "unsigned-integer"], 1 / 64),
            (["-b", "16"], 1e-4),
            (["-b", "24"], 1e-6),
            (["-b", "32"], 1e-6),
            (["-b", "32", "-e", "floating-point"], 1e-6),
            (["-b", "64", "-e", "floating-point"], 1e-6),
        ]
        with tempfile.TemporaryDirectory() as d:
            for options, tolerance in cases:
                for channels in (1, 2):
                    with self.subTest(options=options, channels=channels):
                        wav = pathlib.Path(d) / "in.wav"
                        subprocess.run(["sox", "-D", "-n", "-r", "24000", "-c", str(channels), *options,
                                        str(wav), "synth", "0.5", "sine", "300", "sine", "500",
                                        "gain", "-3"], check=True, timeout=60)
                        raw = subprocess.run(["sox", str(wav), "-t", "f32", "-c", "1", "-"],
                                             capture_output=True, check=True, timeout=60).stdout
                        want = array.array("f", raw)
                        got = self.read(wav)
                        self.assertEqual(len(got), len(want))
                        self.assertLess(max(abs(a - b) for a, b in zip(got, want)), tolerance)
            # Other rates: the length at 24 kHz, and a tone still at its frequency, read from the
            # zero crossings, across blocks of the reader.
            for rate, seconds in ((48000, 3), (16000, 3), (44100, 2.5), (8000, 1)):
                with self.subTest(rate=rate):
                    wav = pathlib.Path(d) / f"{rate}.wav"
                    subprocess.run(["sox", "-D", "-n", "-r", str(rate), "-c", "2", "-b", "16",
                                    str(wav), "synth", str(seconds), "sine", "300", "gain", "-3"],
                                   check=True, timeout=60)
                    got = self.read(wav)
                    self.assertEqual(len(got), int(rate * seconds) * 24000 // rate)
                    crossings = sum(1 for a, b in zip(got, got[1:]) if a < 0 <= b)
                    self.assertAlmostEqual(crossings / seconds, 300, delta=2)
            for junk in (b"", b"RIFF\0\0\0\0WAVE", b"not a sound at all",
                         b"RIFF\0\0\0\0WAVEdata\4\0\0\0\0\0\0\0"):
                (pathlib.Path(d) / "junk.wav").write_bytes(junk)
                with self.assertRaises(self.wav_input.WavError):
                    self.wav_input.WavInput(str(pathlib.Path(d) / "junk.wav"))


if __name__ == "__main__":
    unittest.main()

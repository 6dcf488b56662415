"""The Python text-to-speech modules ("Py") against a worker whose modules run the numpy-only
script py_tts_step.py: the streams and their formats, the refusals, the clocks of the receive
and send loops, failed steps, and the posted WAV over HTTP/1.1 and HTTP/2."""

import asyncio
import base64
import json
import os
import pathlib
import shutil
import re
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import urllib.request

import msgpack
import websockets

from front_helpers import Worker, curl, demo_models, raw_handshake

HERE = pathlib.Path(__file__).parent
SCRIPT = HERE / "py_tts_step.py"
KEY = "secret-key"
BOS = 7777
ENV = {**os.environ, "NO_COLOR": "1", "OPENBLAS_NUM_THREADS": "1"}
IO_TIMEOUT = 90  # seconds for one scenario on a loaded CI machine; bounds every wait
FRAME_BYTES = 1920 * 4


def module(name, program, batch_size=2, keys="", **py):
    settings = "".join(f"{k} = {json.dumps(v)}\n" for k, v in py.items())
    return (f'[modules.{name}]\ntype = "Py"\npath = "/api/py/{name}"\n'
            f'script = "{SCRIPT}"\nbatch_size = {batch_size}\n'
            f'text_tokenizer_file = "{{tokenizer}}"\ntext_bos_token = {BOS}\n{keys}'
            f'[modules.{name}.py]\ndevice = "cpu"\nname = "{name}"\nprogram = "{program}"\n'
            f'{settings}')


MODULES = (
    module("seq", "sequence", step_s=0.02)
    + module("frames", "frames", frames=25)
    + module("limits", "frames", frames=1, keys="recv_timeout_s = 1.5\nping_interval_s = 0.4\n")
    + module("one", "frames", batch_size=1, frames=2, keys="post_slot_tries = 100\n")
    + module("tiny", "frames", batch_size=1, frames=2, keys="post_slot_tries = 5\n"))


def write_config(directory, ids='["secret-key"]'):
    directory = pathlib.Path(directory)
    tokenizer = demo_models(directory) / "tokenizer.model"
    path = directory / "config.toml"
    path.write_text(f'static_dir = "{directory}"\nlog_dir = "{directory / "logs"}"\n'
                    f'instance_name = "e2e"\nauthorized_ids = {ids}\n'
                    + MODULES.replace("{tokenizer}", str(tokenizer)))
    return path


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, IO_TIMEOUT))


def eos():
    return msgpack.packb({"type": "Eos"})


def text(t):
    return msgpack.packb({"type": "Text", "text": t})


def voice(values, shape):
    return msgpack.packb({"type": "Voice", "embeddings": values, "shape": shape},
                         use_single_float=True)


async def read_all(ws, each=10):
    """Every message until the server closes (each within `each` seconds)."""
    received = []
    try:
        while True:
            received.append(await asyncio.wait_for(ws.recv(), each))
    except websockets.ConnectionClosed:
        pass
    return received


class RawSocket:
    """A WebSocket client on a plain socket: it sees every frame (Pings included) and answers
    none of them."""

    def __init__(self, port, path):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                        f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                        f"Sec-WebSocket-Version: 13\r\nvarnok-api-key: {KEY}\r\n\r\n").encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self.buffer += self.s.recv(65536)
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        assert b" 101 " in head.split(b"\r\n")[0], head

    def _take(self, n):
        while len(self.buffer) < n:
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def frame(self):
        """(opcode, payload), or None once the server has closed the TCP connection."""
        try:
            b0, b1 = self._take(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._take(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._take(8))[0]
            return b0 & 0x0F, self._take(n)
        except (EOFError, ConnectionResetError):
            return None

    def close(self):
        self.s.close()


class Streams(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = pathlib.Path(tempfile.mkdtemp(prefix="zorvi_py_tts_"))
        cls.addClassCleanup(shutil.rmtree, cls.dir, ignore_errors=True)
        cls.worker = Worker(write_config(cls.dir), env=ENV, wait_s=120)

    @classmethod
    def tearDownClass(cls):
        cls.worker.stop()

    # -- helpers --------------------------------------------------------------------------

    def uri(self, name, query=""):
        return f"ws://127.0.0.1:{self.worker.port}/api/py/{name}{query}"

    async def connect(self, name, query="?format=PcmMessagePack", **kw):
        return await websockets.connect(self.uri(name, query), max_size=None, open_timeout=10,
                                        extra_headers={"varnok-api-key": KEY}, **kw)

    async def session(self, name, sends, query="?format=PcmMessagePack"):
        """Sends `sends`, then reads until the server closes: (messages, close code)."""
        ws = await self.connect(name, query, ping_interval=None)
        for message in sends:
            await ws.send(message)
        received = await read_all(ws)
        await ws.wait_closed()
        return received, ws.close_code

    def log(self):
        return self.worker.output()

    def logged(self, check, within=10):
        log = self.worker.output_when(check, within)
        self.assertTrue(check(log), log[-3000:])
        return log

    def updates(self, name, log=None):
        return re.findall(rf"\[{name}\] update b=\d+ n=\d+ tokens=(\[.*?\]) voice=(\S+)",
                          log if log is not None else self.log())

    def metric(self, name):
        with urllib.request.urlopen(f"{self.worker.base}/metrics", timeout=10) as r:
            found = re.search(rf"(?m)^{name}(?:{{[^}}]*}})? (\S+)$", r.read().decode())
        return float(found.group(1)) if found else 0.0

    def used_slots(self, name):
        with urllib.request.urlopen(f"{self.worker.base}/api/modules_info", timeout=10) as r:
            info = json.loads(r.read())
        entries = info.values() if isinstance(info, dict) else info
        for entry in entries:
            if entry.get("path") == f"/api/py/{name}":
                return int(entry["used_slots"])
        raise AssertionError(info)

    def wait_used(self, name, n):
        deadline = time.monotonic() + 10
        while self.used_slots(name) != n and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.used_slots(name), n)

    def post(self, name, body, headers=None, http2=False, content_type="application/json"):
        args = ["curl", "-s", "-g", "--max-time", "30", "-o", "-", "-w", "\n%{http_code}",
                "-X", "POST", "--data-binary", "@-"]
        if http2:
            args.append("--http2-prior-knowledge")
        if content_type:
            args += ["-H", f"Content-Type: {content_type}"]
        for h, v in (headers if headers is not None else {"varnok-api-key": KEY}).items():
            args += ["-H", f"{h}: {v}"]
        p = subprocess.run(args + [f"{self.worker.base}/api/py/{name}"], input=body,
                           capture_output=True, timeout=40)
        data, _, status = p.stdout.rpartition(b"\n")
        return p.returncode, int(status or 0), data

    # -- streams ---------------------------------------------------------------------------

    def test_the_flag_sequence_in_each_format(self):
        sends = ["hello world", eos()]
        received, code = run(self.session("seq", sends))
        messages = [msgpack.unpackb(m) for m in received]
        kinds = [m["type"] for m in messages]
        self.assertEqual(kinds, ["Ready"] + ["Audio"] * 4 + ["Text", "Audio", "Text"], kinds)
        self.assertEqual(code, 1000)
        words = [(m["text"], m["start_s"], m["stop_s"]) for m in messages if m["type"] == "Text"]
        self.assertEqual(words, [("hello", 0.08, 0.48), ("world", 0.48, 0.48)])
        self.assertEqual(messages[1]["pcm"][:3], [1.5, -1.0, 0.25])
        self.assertTrue(all(len(m["pcm"]) == 1920 for m in messages if m["type"] == "Audio"))

        received, code = run(self.session("seq", sends, "?format=Pcm"))
        self.assertEqual([len(m) for m in received], [FRAME_BYTES] * 5)
        self.assertEqual(struct.unpack("<3f", received[0][:12]), (1.5, -1.0, 0.25))

        for query in ("", "?format=OggOpus"):
            received, code = run(self.session("seq", sends, query))
            self.assertTrue(received[0].startswith(b"OggS") and b"OpusHead" in received[0])
            ogg = self.dir / "seq.ogg"
            ogg.write_bytes(b"".join(received))
            probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                                    "stream=codec_name,sample_rate", "-of", "csv=p=0", str(ogg)],
                                   capture_output=True, text=True, timeout=30)
            self.assertEqual(probe.stdout.strip(), "opus,48000", probe.stderr)

        received, code = run(self.session("seq", sends, "?format=OggOpusMessagePack"))
        kinds = [msgpack.unpackb(m)["type"] for m in received]
        self.assertEqual(kinds[:2], ["Ready", "OggOpus"])
        self.assertEqual(kinds.count("Text"), 2)

    def test_an_end_before_any_text_closes_without_a_step(self):
        before = len(self.updates("seq"))
        for end in (eos(), b"\0"):
            for query, first in (("?format=PcmMessagePack", [{"type": "Ready"}]),
                                 ("?format=Pcm", []), ("?format=OggOpus", None)):
                with self.subTest(end=end, query=query):
                    received, code = run(self.session("seq", [end], query))
                    self.assertEqual(code, 1000)
                    if first is None:
                        self.assertEqual(len(received), 1)
                        self.assertTrue(received[0].startswith(b"OggS"))
                    else:
                        self.assertEqual([msgpack.unpackb(m) for m in received], first)
        self.logged(lambda log: "received end of stream" in log)
        self.assertEqual(len(self.updates("seq")), before)

    def test_binary_messages_that_are_not_messages_end_the_receive_loop(self):
        for bad in (b"\0\0", b"\1", msgpack.packb({"type": "Nope"})):
            with self.subTest(bad=bad):
                failed = self.log().count('task failed name="recv_loop"')

                async def go():
                    ws = await self.connect("seq", ping_interval=None)
                    await ws.send(bad)
                    await asyncio.wait_for(ws.recv(), 10)  # Ready
                    with self.assertRaises(websockets.ConnectionClosed):
                        await asyncio.wait_for(ws.recv(), 10)
                    return ws.close_code

                self.assertEqual(run(go()), 1000)
                self.logged(lambda log: log.count('task failed name="recv_loop"') == failed + 1)
        self.wait_used("seq", 0)

    def test_tokens_voices_and_text_after_the_end(self):
        values = [0.5, 1.0, 1.5, 2.0, 2.5, 3.0]
        cases = [
            # (sends, tokens check, voices the script sees, in order)
            (["hello", text("world")], "bos-once", ["None", "None"]),
            (["hello", eos(), "again"], "after-eos", ["None", "None", "None"]),
            ([voice(values, [1, 2, 3, 1]), "a", voice(values, [4]), "b", voice(values, [2, 3]),
              "c", voice(values, [0xFFFFFFFF, 0xFFFFFFFF, 2])], "voices",
             ["None", "None", "array(float32,[2,3],[0.5,1.0,1.5,2.0,2.5,3.0])"]),
        ]
        for sends, check, voices in cases:
            with self.subTest(check=check):
                before = len(self.updates("seq"))
                sends = sends + ([] if check == "after-eos" else [eos()])
                run(self.session("seq", sends))
                got = self.logged(lambda log: len(self.updates("seq", log)) >= before + len(voices))
                found = self.updates("seq", got)[before:before + len(voices)]
                self.assertEqual([v.replace(" ", "") for _, v in found],
                                 [v.replace(" ", "") for v in voices])
                tokens = [json.loads(t) for t, _ in found]
                self.assertEqual(tokens[0][:2], [-1, BOS])
                self.assertTrue(all(-1 not in t and BOS not in t for t in tokens[1:]), tokens)
                if check == "after-eos":
                    self.assertEqual(tokens[1], [-2])
                    self.assertNotEqual(tokens[2], [-2])

    def test_a_named_voice_reaches_the_script_with_the_first_word(self):
        before = len(self.updates("seq"))
        run(self.session("seq", ["one two", eos()], "?format=Pcm&voice=alice"))
        found = self.logged(lambda log: len(self.updates("seq", log)) >= before + 3)
        self.assertEqual([v for _, v in self.updates("seq", found)[before:before + 3]],
                         ["'alice'", "None", "None"])

    # -- refusals --------------------------------------------------------------------------

    def test_every_slot_held(self):
        async def go():
            held = [await self.connect("seq", ping_interval=None) for _ in range(2)]
            for ws in held:
                await asyncio.wait_for(ws.recv(), 10)
            await asyncio.to_thread(self.wait_used, "seq", 2)
            connects = await asyncio.to_thread(self.metric, "py_connect")
            results = []
            for query in ("?format=PcmMessagePack", "?format=OggOpusMessagePack", "?format=Pcm",
                          "?format=OggOpus", ""):
                ws = await self.connect("seq", query, ping_interval=None)
                got = await read_all(ws)
                results.append((query, got, ws.close_code))
            self.assertEqual(await asyncio.to_thread(self.metric, "py_connect"), connects + 5)
            for ws in held:
                await ws.close()
            return results

        for query, got, code in run(go()):
            with self.subTest(query=query):
                if "MessagePack" in query:
                    self.assertEqual([msgpack.unpackb(m) for m in got],
                                     [{"type": "Error", "message": "no free channels"}])
                    self.assertEqual(code, 1000)
                else:
                    self.assertEqual(got, [])
                    self.assertEqual(code, 1006)
        log = self.log()
        self.assertEqual(len(re.findall(r"ERROR zorvi_server::py_module: \S+ no free channels\n", log)),
                         5)
        self.assertEqual(len(re.findall(r"ERROR zorvi_server: \S+ py err=no free channels\n", log)), 5)
        self.wait_used("seq", 0)

    def test_keys(self):
        port, path = self.worker.port, "/api/py/seq"
        cases = [
            ({"varnok-api-key": b"secret-key\xff"}, f"{path}?auth_id={KEY}", 401),
            ({}, path, 401),
            ({}, f"{path}?auth_id=wrong", 401),
            ({}, f"{path}?format=Nope", 400),
        ]
        for headers, target, status in cases:
            with self.subTest(target=target, headers=headers):
                self.assertEqual(raw_handshake(port, target, headers)[0], status)

    def test_a_client_leaving_frees_its_slot(self):
        async def go():
            ws = await self.connect("seq", ping_interval=None)
            await ws.send("hello")
            await asyncio.wait_for(ws.recv(), 10)
            await asyncio.to_thread(self.wait_used, "seq", 1)
            ws.transport.abort()

        run(go())
        self.wait_used("seq", 0)

    # -- limits ----------------------------------------------------------------------------

    def test_a_client_answering_no_ping_times_out_but_a_live_one_keeps_its_slot(self):
        timeouts = self.log().count("recv loop short timeout")
        raw = RawSocket(self.worker.port, "/api/py/limits?format=Pcm")
        try:
            pings, start = 0, time.monotonic()
            while time.monotonic() - start < 3:
                frame = raw.frame()
                if frame is None or frame[0] == 0x8:  # the close that follows the timeout
                    break
                pings += frame[0] == 0x9
            self.assertGreaterEqual(pings, 2)
            self.logged(lambda log: log.count("recv loop short timeout") == timeouts + 1)
        finally:
            raw.close()
        self.wait_used("limits", 0)

        async def idle():
            ws = await self.connect("limits", "?format=Pcm", ping_interval=None)
            await asyncio.sleep(4)
            used = await asyncio.to_thread(self.used_slots, "limits")
            await ws.send("done")
            await ws.send(b"\0")
            chunks = await read_all(ws)
            return used, chunks, ws.close_code

        used, chunks, code = run(idle())
        self.assertEqual(used, 1)
        self.assertEqual((len(chunks), code), (1, 1000))
        self.assertEqual(self.log().count("recv loop short timeout"), timeouts + 1)

    def test_four_mebibytes_of_text_at_once_all_reach_the_script(self):
        words = [f"w{i}" + "a" * 4090 for i in range(1024)]
        before = len(self.updates("frames"))

        async def go():
            ws = await self.connect("frames", "?format=Pcm", ping_interval=None)
            await ws.send(" ".join(words))
            await ws.send(eos())
            chunks = await read_all(ws, each=20)
            return chunks, ws.close_code

        chunks, code = asyncio.run(asyncio.wait_for(go(), 120))
        self.assertEqual((len(chunks), code), (25, 1000))
        log = self.logged(lambda log: len(self.updates("frames", log)) >= before + 1025)
        self.assertEqual(len(self.updates("frames", log)) - before, 1025)

    # -- faults ----------------------------------------------------------------------------

    def test_a_failed_step_ends_its_streams_and_serving_goes_on(self):
        async def go(bad_voice):
            held = len(re.findall(r"voice='hold'", self.log()))
            other = await self.connect("seq", "?format=PcmMessagePack&voice=hold",
                                       ping_interval=None)
            await other.send("waiting")
            await asyncio.wait_for(other.recv(), 10)  # Ready
            # Its first word has reached the script: the step that fails runs for it too.
            await asyncio.to_thread(
                self.logged, lambda log: len(re.findall(r"voice='hold'", log)) == held + 1)
            bad = await self.connect("seq", f"?format=PcmMessagePack&voice={bad_voice}",
                                     ping_interval=None)
            await bad.send("hi")
            ends = []
            for ws in (other, bad):
                got = await read_all(ws)
                ends.append((msgpack.unpackb(got[-1]), ws.close_code, ws.close_reason))
            return ends

        for bad_voice, cause in (("boom", "RuntimeError: boom"),
                                 ("strided", "mask is not contiguous")):
            with self.subTest(voice=bad_voice):
                ends = run(go(bad_voice))
                for last, code, reason in ends:
                    self.assertEqual(last, {"type": "Error", "message": "model step failed"})
                    self.assertEqual((code, reason), (1011, "synthesis failed"))
                self.logged(lambda log: re.search(rf"py step failed err={re.escape(cause)}", log))
                received, code = run(self.session("seq", ["hello world", eos()]))
                self.assertEqual([msgpack.unpackb(m)["type"] for m in received].count("Audio"), 5)

        for http2 in (False, True):
            with self.subTest(http2=http2):
                body = json.dumps({"text": "hello", "voice": "boom"}).encode()
                rc, status, data = self.post("seq", body, http2=http2)
                self.assertEqual(status, 200)
                self.assertNotEqual(rc, 0)  # the body ended without its last chunk
                self.assertEqual(len(data), 44)

    # -- posted text -----------------------------------------------------------------------

    def test_posted_text_streams_a_wav(self):
        for http2 in (False, True):
            for words, frames in (("hello there", 25), ("", 0), ("  \n ", 0)):
                with self.subTest(http2=http2, text=words):
                    body = json.dumps({"text": words, "voice": "anything"}).encode()
                    rc, status, data = self.post("frames", body, http2=http2)
                    self.assertEqual((rc, status), (0, 200))
                    self.assertEqual(len(data), 44 + frames * 3840)
                    riff, size, wave, data_size = struct.unpack("<4sI4s28xI", data[:44])[:4]
                    self.assertEqual((riff, wave), (b"RIFF", b"WAVE"))
                    self.assertEqual((size, data_size), (0xFFFFFFFF, 0xFFFFFFFF))
                    if frames:
                        self.assertEqual(struct.unpack("<3h", data[44:50]), (32767, -32767, 8191))
        log = self.log()
        self.assertIn('handling py streaming post query Json(TtsQuery { text: "hello there", '
                      'voice: "anything" })', log)

    def test_posted_refusals(self):
        good = json.dumps({"text": "hi", "voice": "v"}).encode()
        cases = [
            ("key as auth_id only", good, {}, "application/json", 401),
            ("wrong key", good, {"varnok-api-key": "nope"}, "application/json", 401),
            ("not json", good, None, "text/plain", 415),
            ("bad json", b"{", None, "application/json", 400),
            ("no voice", json.dumps({"text": "hi"}).encode(), None, "application/json", 422),
            ("over 2 MiB", b" " * (2 * 1024 * 1024 + 1), None, "application/json", 413),
        ]
        for what, body, headers, content_type, status in cases:
            with self.subTest(what=what):
                name = "frames?auth_id=" + KEY if what == "key as auth_id only" else "frames"
                self.assertEqual(self.post(name, body, headers, content_type=content_type)[1],
                                 status)

    def test_a_posted_text_waits_for_a_slot_then_gives_up(self):
        body = json.dumps({"text": "hello", "voice": "v"}).encode()

        async def hold(name, seconds):
            ws = await self.connect(name, "?format=Pcm", ping_interval=None)
            await asyncio.to_thread(self.wait_used, name, 1)
            posting = asyncio.create_task(asyncio.to_thread(self.post, name, body))
            await asyncio.sleep(seconds)
            await ws.close()
            return await posting

        rc, status, data = run(hold("one", 3))
        self.assertEqual((status, len(data)), (200, 44 + 2 * 3840))
        failures = self.log().count("no free channels after 5 tries")
        rc, status, data = run(hold("tiny", 2))
        self.assertEqual((status, data), (500, b"no free channels"))
        self.assertEqual(self.log().count("no free channels after 5 tries"), failures + 1)


class NobodyAdmitted(unittest.TestCase):
    def test_empty_authorized_ids(self):
        with tempfile.TemporaryDirectory() as d:
            with Worker(write_config(d, ids="[]"), env=ENV, wait_s=120) as worker:
                for target in ("/api/py/seq", f"/api/py/seq?auth_id={KEY}"):
                    self.assertEqual(raw_handshake(worker.port, target,
                                                   {"varnok-api-key": KEY.encode()})[0], 401)
                status, _, _ = curl("-X", "POST", "-H", f"varnok-api-key: {KEY}", "-H",
                                    "Content-Type: application/json", "-d",
                                    '{"text": "a", "voice": "b"}',
                                    f"{worker.base}/api/py/seq")
                self.assertEqual(status, 401)


if __name__ == "__main__":
    unittest.main()

"""Codec relay rooms against a worker with three "Yeno" modules, on the demo codec.

Producers send Codes and Text frames; listeners hear the room as one Ogg/Opus stream with the
text. The demo weights are random, so the audio is noise: the checks are on the frames, the Ogg
pages, decoders reading the stream, the server's log lines and its memory. Listeners compare
frames only after the producer's frame reached them, so no check depends on timing.
"""

import asyncio
import json
import os
import pathlib
import random
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

import websockets

from front_helpers import Worker, demo_models, raw_handshake, write_config
from tts_helpers import ogg_pages

KEY = "secret-key"
IO_TIMEOUT = 300  # seconds for one test's streams (a loaded CI machine is slow); bounds every wait below
# Frames a room encodes with no listener (80 s of audio).
UNHEARD = 1000
SHORT_UNHEARD = 40
LONG_TIMEOUT = 300  # for the hundreds of frames the codec decodes in one test
PACE = 0.08  # one Codes frame per 80 ms where listeners compare
PRE_SKIP = 3840
FRAME = 1920  # samples at 24 kHz per Codes frame; 2 packets of 960
HANDSHAKE = bytes(9)
PING = b"\x06"
FEW_THREADS = {**os.environ, "OMP_NUM_THREADS": "2"}
ANSI = re.compile(r"\x1b\[[0-9;]*m")

SEND, RECV = "/api/relay/send", "/api/relay"
KEYED_SEND, KEYED_RECV = "/api/keyed/send", "/api/keyed"
EMPTY_SEND, EMPTY_RECV = "/api/empty/send", "/api/empty"


def relay_module(name, send, recv, models, rooms, default=None, auth_recv=False):
    text = (f'\n[modules.{name}]\ntype = "Yeno"\nsend_path = "{send}"\nrecv_path = "{recv}"\n'
            f'audio_tokenizer_file = "{models / "codec.safetensors"}"\n'
            f'auth_recv = {"true" if auth_recv else "false"}\n'
            f'rooms = {json.dumps(rooms)}\n')
    return text + (f'default_room = "{default}"\n' if default is not None else "")


def codes(rng, values=None):
    """A Codes frame of 8 seeded codes below 2048 (or of `values`)."""
    values = values if values is not None else [rng.randrange(2048) for _ in range(8)]
    return b"\x09" + struct.pack(f"<{len(values)}I", *values)


def run(coro, timeout=IO_TIMEOUT):
    return asyncio.run(asyncio.wait_for(coro, timeout))


def url(path, query=""):
    return f"ws://127.0.0.1:{PORT}{path}" + (f"?{query}" if query else "")


def connect(path, query="", headers=None):
    return websockets.connect(url(path, query), max_size=None, ping_interval=None,
                              open_timeout=30, close_timeout=10, compression=None,
                              extra_headers=headers or {})


def producer(room, path=SEND):
    return connect(path, f"auth_id={KEY}&room_id={room}")


async def join(room=None, path=RECV, query=""):
    """A listener past its two first frames, which it checks."""
    q = "&".join(x for x in [f"room_id={room}" if room is not None else "", query] if x)
    ws = await connect(path, q)
    assert await ws.recv() == HANDSHAKE
    header = await ws.recv()
    assert header[:1] == b"\x01" and len(header) == 103, header[:8]
    return ws


async def next_frame(ws):
    """The next frame that is not a Ping."""
    while True:
        frame = await ws.recv()
        if frame != PING:
            return frame


async def closed_by_server(ws):
    try:
        await asyncio.wait_for(ws.recv(), 30)
    except websockets.ConnectionClosed:
        return True
    return False


async def send_unless_closed(ws, frame):
    """Sends to a producer that the server may already have dropped."""
    try:
        await ws.send(frame)
    except websockets.ConnectionClosed:
        pass


class RawSocket:
    """A WebSocket client over a plain socket that reads only when told to (or never)."""

    def __init__(self, path, rcvbuf=None):
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(IO_TIMEOUT)
        self.sock.connect(("127.0.0.1", PORT))
        self.sock.sendall(
            f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n".encode())
        self.data = b""
        while b"\r\n\r\n" not in self.data:
            self.data += self._recv()
        head, _, self.data = self.data.partition(b"\r\n\r\n")
        assert head.split()[1] == b"101", head

    def _recv(self):
        chunk = self.sock.recv(1 << 16)
        if not chunk:
            raise EOFError
        return chunk

    def _take(self, n):
        while len(self.data) < n:
            self.data += self._recv()
        out, self.data = self.data[:n], self.data[n:]
        return out

    def frame(self):
        """(opcode, payload) of the next server message, its fragments joined."""
        opcode, payload, fin = None, b"", False
        while not fin:
            b0, b1 = self._take(2)
            n = b1 & 0x7F
            if n == 126:
                n = int.from_bytes(self._take(2), "big")
            elif n == 127:
                n = int.from_bytes(self._take(8), "big")
            fin = bool(b0 & 0x80)
            opcode = opcode or b0 & 0x0F
            payload += self._take(n)
        return opcode, payload

    def send(self, opcode, payload):
        mask = b"\x01\x02\x03\x04"
        n = len(payload)
        head = bytes([0x80 | opcode])
        head += bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + n.to_bytes(2, "big")
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def close(self):
        self.sock.close()


PORT = None


class Relay(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        global PORT
        cls.dir = pathlib.Path(tempfile.mkdtemp(prefix="zorvi_relay_"))
        models = demo_models(cls.dir, env=FEW_THREADS)
        (cls.dir / "static").mkdir()
        modules = (
            relay_module("main", SEND, RECV, models, list("abcdefgh") + ["a"], default="a") +
            relay_module("keyed", KEYED_SEND, KEYED_RECV, models, ["x"], auth_recv=True) +
            relay_module("empty", EMPTY_SEND, EMPTY_RECV, models, [], default="zz"))
        cls.worker = Worker(write_config(cls.dir, extra=modules), env=FEW_THREADS)
        PORT = cls.worker.port

    @classmethod
    def tearDownClass(cls):
        cls.worker.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    # The server's log.

    def lines(self):
        return ANSI.sub("", self.worker.output()).splitlines()

    def count(self, text):
        return sum(text in line for line in self.lines())

    def wait_count(self, text, n, timeout=IO_TIMEOUT):
        deadline = time.monotonic() + timeout
        while self.count(text) < n and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertGreaterEqual(self.count(text), n, text)

    def session_errors(self):
        return [re.sub(r"^.* yeno err=", "", line) for line in self.lines()
                if re.search(r"ERROR zorvi_server: .* yeno err=", line)]

    def wait_session_errors(self, n):
        deadline = time.monotonic() + IO_TIMEOUT
        while len(self.session_errors()) < n and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.session_errors()

    def rss_mib(self):
        status = pathlib.Path(f"/proc/{self.worker.proc.pid}/status").read_text()
        return int(re.search(r"VmRSS:\s+(\d+) kB", status).group(1)) / 1024

    # Shared steps.

    async def accepted(self, room, listener, text, path=SEND):
        """Whether a new producer gets `room`: its Text reaches `listener`, or the server drops
        it. A refused producer's frame is never broadcast."""
        async with producer(room, path) as p:
            await send_unless_closed(p, text)
            got = asyncio.ensure_future(next_frame(listener))
            gone = asyncio.ensure_future(closed_by_server(p))
            done, _ = await asyncio.wait({got, gone}, return_when=asyncio.FIRST_COMPLETED)
            if got in done:
                gone.cancel()
                self.assertEqual(got.result(), text)
                return True
            self.assertTrue(gone.result())
            got.cancel()
            return False

    def check_ogg(self, stream, frames, late=False):
        """opusinfo, ffprobe and the header of one listener's Ogg/Opus bytes."""
        ogg = self.dir / "relay.opus"
        ogg.write_bytes(stream)
        info = subprocess.run(["opusinfo", str(ogg)], capture_output=True, text=True, timeout=60)
        report = info.stdout + info.stderr
        self.assertEqual(info.returncode, 1, report)
        allowed = ["EOS not set"] + (["sequence number gap", "discontinuity"] if late else [])
        warnings = [line for line in report.splitlines() if "WARNING" in line]
        self.assertTrue(warnings, report)
        self.assertEqual([w for w in warnings if not any(a in w for a in allowed)], [], report)
        self.assertIn("Pre-skip: 3840", report)
        head = stream[28:47]
        self.assertEqual(head[:8], b"OpusHead")
        self.assertEqual(head[9], 1)  # channels
        self.assertEqual(int.from_bytes(head[10:12], "little"), PRE_SKIP)
        probe = json.loads(subprocess.run(
            ["ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", str(ogg)],
            capture_output=True, check=True, timeout=60).stdout)
        audio = probe["streams"][0]
        self.assertEqual((audio["codec_name"], audio["sample_rate"], audio["channels"]),
                         ("opus", "48000", 1))
        length = float(probe["format"]["duration"]) - float(probe["format"]["start_time"])
        self.assertAlmostEqual(length, frames * FRAME * 2 / 48000, delta=0.05)

    # The cases.

    def test_listeners_hear_one_stream_of_the_producers_audio_and_text(self):
        rng = random.Random(150)
        plan = []  # the producer's frames: ("codes", frame) or ("text", frame)
        for i in range(150):
            plan.append(("codes", codes(rng)))
            if i % 7 == 3 and sum(k == "text" for k, _ in plan) < 20:
                plan.append(("text", b"\x02" + f"word {i} \u00e9".encode()))
        self.assertEqual(sum(k == "text" for k, _ in plan), 20)

        async def scenario():
            first = []
            listeners = []
            for _ in range(20):
                ws = await connect(RECV, "room_id=b")
                first.append((await ws.recv(), await ws.recv()))
                listeners.append(ws)

            async def hear(ws):
                return [await next_frame(ws) for _ in plan]

            hearing = [asyncio.ensure_future(hear(ws)) for ws in listeners]
            async with producer("b") as p:
                for kind, frame in plan:
                    await p.send(frame)
                    if kind == "codes":
                        await asyncio.sleep(PACE)
                heard = await asyncio.gather(*hearing)
            for ws in listeners:
                await ws.close()
            return first, heard

        first, heard = run(scenario())
        for handshake, header in first:
            self.assertEqual(handshake, HANDSHAKE)
            self.assertEqual((header[:1], len(header)), (b"\x01", 103))
        self.assertEqual(len({h for _, h in first}), 1)
        frames = heard[0]
        self.assertTrue(all(h == frames for h in heard))
        kinds = ["codes" if f[:1] == b"\x01" else f for f in frames]
        self.assertEqual(kinds, [k if k == "codes" else f for k, f in plan])
        audio = [f[1:] for f in frames if f[:1] == b"\x01"]
        self.assertEqual(len(audio), 150)
        pages = [ogg_pages(a) for a in audio]
        self.assertTrue(all(len(p) == 2 for p in pages))
        flat = [page for p in pages for page in p]
        self.assertEqual([s for _, _, s in flat], list(range(2, 302)))
        self.assertEqual([g for _, g, _ in flat], [960 * 2 * (k + 1) for k in range(300)])
        self.check_ogg(first[0][1][1:] + b"".join(audio), 150)

    def test_a_listener_that_reads_nothing_loses_only_its_own_frames(self):
        big = 64 * 1024

        async def scenario():
            fast = await join("e")
            slow = RawSocket("/api/relay?room_id=e", rcvbuf=4096)
            before = self.rss_mib()
            got = []
            async with producer("e") as p:
                for i in range(200):
                    frame = b"\x02" + i.to_bytes(4, "big") + bytes(big - 5)
                    await p.send(frame)
                    got.append(await next_frame(fast))  # in step: the fast one keeps up
            grown = self.rss_mib() - before
            await fast.close()
            return slow, got, grown

        slow, got, grown = run(scenario())
        self.assertEqual([int.from_bytes(f[1:5], "big") for f in got], list(range(200)))
        self.assertLess(grown, 64)
        self.assertEqual(slow.frame(), (2, HANDSHAKE))
        self.assertEqual(slow.frame()[0], 2)
        seen = []
        while not seen or seen[-1] != 199:
            opcode, payload = slow.frame()
            if opcode == 2 and payload[:1] == b"\x02":
                self.assertEqual(len(payload), big)
                seen.append(int.from_bytes(payload[1:5], "big"))
        slow.close()
        self.assertEqual(seen, sorted(set(seen)))
        self.assertLess(len(seen), 200)  # a gap, then it went on

    def test_a_room_without_listeners_still_encodes_and_a_late_listener_joins_its_stream(self):
        rng = random.Random(1000)

        async def scenario():
            # A first producer, heard to its end, so the memory below is the steady state.
            ws = await join("c")
            async with producer("c") as p:
                for _ in range(20):
                    await p.send(codes(rng))
                    await next_frame(ws)
            await ws.close()

            async def unheard(frames):
                exits = self.count("send_socket: exiting send loop")
                async with producer("c") as p:
                    for _ in range(frames):
                        await p.send(codes(rng))
                # Every frame is handled before the producer's session ends.
                await asyncio.get_running_loop().run_in_executor(
                    None, self.wait_count, "send_socket: exiting send loop", exits + 1,
                    LONG_TIMEOUT)
                return self.rss_mib()

            # A short run first, so that both measures are taken after the same set-up.
            before = await unheard(SHORT_UNHEARD)
            grown = await unheard(UNHEARD) - before
            late = await join("c")
            async with producer("c") as p:
                for _ in range(5):
                    await p.send(codes(rng))
                pages = []
                while not pages or pages[-1][2] < 2 + 2 * (25 + SHORT_UNHEARD + UNHEARD) - 1:
                    frame = await next_frame(late)
                    self.assertEqual(frame[:1], b"\x01")
                    pages += ogg_pages(frame[1:])
            await late.close()
            return pages, grown

        pages, grown = run(scenario(), LONG_TIMEOUT)
        self.assertLess(grown, 32)
        first_seq = pages[0][2]
        heard_before = 20 + SHORT_UNHEARD + UNHEARD
        self.assertEqual(first_seq, 2 + 2 * heard_before)  # the room's stream goes on
        self.assertEqual([s for _, _, s in pages], list(range(first_seq, first_seq + 10)))
        self.assertEqual([g for _, g, _ in pages], [1920 * (s - 1) for _, _, s in pages])

    def test_a_second_producer_is_refused_and_the_next_one_accepted_at_once(self):
        rng = random.Random(20)

        async def scenario():
            ws = await join("d")
            refused_before = self.count("already a producer")
            exits = self.count("send_socket: exiting send loop")
            frames = []
            for r in range(20):
                async with producer("d") as first:
                    await first.send(codes(rng))
                    frames.append(await next_frame(ws))
                    async with producer("d") as second:
                        await send_unless_closed(second, b"\x02second")
                        self.assertTrue(await closed_by_server(second))
                    await first.send(codes(rng))
                    frames.append(await next_frame(ws))
                # The first is gone once its session says so; the next one comes right after.
                await asyncio.get_running_loop().run_in_executor(
                    None, self.wait_count, "send_socket: exiting send loop", exits + r + 1)
            await ws.close()
            return ws, frames, self.count("already a producer") - refused_before

        _, frames, refused = run(scenario())
        self.assertEqual(refused, 20)
        self.assertTrue(all(f[:1] == b"\x01" for f in frames))
        pages = [page for f in frames for page in ogg_pages(f[1:])]
        self.assertEqual(len(pages), 80)
        self.assertEqual([s for _, _, s in pages], list(range(pages[0][2], pages[0][2] + 80)))
        self.assertFalse(any(p[0] & 2 for p in pages))  # no new stream: one header, the first

    def test_an_idle_room_pings_its_listeners_and_a_fed_room_does_not(self):
        rng = random.Random(5)

        async def scenario():
            ws = await join("f")
            self.assertEqual(await ws.recv(), PING)
            fed = []
            async with producer("f") as p:
                for _ in range(80):  # 6.4 s: longer than the keep-alive's period
                    await p.send(codes(rng))
                    await asyncio.sleep(PACE)
                while sum(f[:1] == b"\x01" for f in fed) < 80:
                    fed.append(await ws.recv())
            after = await ws.recv()
            await ws.close()
            return fed, after

        fed, after = run(scenario())
        first_audio = next(i for i, f in enumerate(fed) if f[:1] == b"\x01")
        self.assertNotIn(PING, fed[first_audio:])
        self.assertEqual(after, PING)

    def test_bad_codes_end_the_producer_with_the_codecs_error_and_free_the_room(self):
        rng = random.Random(33)
        good = [rng.randrange(2048) for _ in range(8)]
        cases = [
            (b"\x09" + bytes(0), "no codes to decode: code shape [1, 0, 1]"),
            (b"\x09" + bytes(3), "no codes to decode: code shape [1, 0, 1]"),
            (b"\x09" + bytes(9), "mismatch between the number of layers 7 and the code shape"),
            (codes(rng, good + [5]), "mismatch between the number of layers 7 and the code shape"),
            (codes(rng, good[:3] + [2048] + good[4:]),
             "code 2048 is out of range for a codebook of 2048 entries"),
            (codes(rng, [0xFFFFFFFF] + good[1:]),
             "code 4294967295 is out of range for a codebook of 2048 entries"),
        ]

        async def scenario():
            ws = await join("g")
            # 33 to 35 payload bytes decode the same 8 codes as 32.
            async with producer("g") as p:
                for extra in (b"", b"\x07", b"\x07\x07\x07"):
                    await p.send(codes(rng, good) + extra)
                    frame = await next_frame(ws)
                    self.assertEqual((frame[:1], len(ogg_pages(frame[1:]))), (b"\x01", 2))
            errors = len(self.session_errors())
            for i, (frame, message) in enumerate(cases):
                async with producer("g") as p:
                    await send_unless_closed(p, frame)
                    self.assertTrue(await closed_by_server(p))
                logged = self.wait_session_errors(errors + i + 1)
                self.assertEqual(len(logged), errors + i + 1)
                self.assertTrue(logged[-1].startswith(message), (logged[-1], message))
                # Nothing of it was broadcast, and the room is free at once.
                self.assertTrue(await self.accepted("g", ws, f"\x02after {i}".encode()))
            await ws.close()

        run(scenario())

    def test_other_kinds_are_warned_and_text_reaches_everyone_unchanged(self):
        async def scenario():
            one, two = await join("g"), await join("g")
            warns = self.count("unexpected msg type")
            async with producer("g") as p:
                for frame in [b"\x00" + bytes(8), b"\x01abc", b"\x0c", bytes([200, 1, 2]), b""]:
                    await p.send(frame)
                await p.send("a text message")
                texts = [b"\x02", b"\x02\xff\xfe\xc3", b"\x02plain"]
                for t in texts:
                    await p.send(t)
                heard = [[await next_frame(ws) for _ in texts] for ws in (one, two)]
            await one.close()
            await two.close()
            return texts, heard, warns

        texts, heard, warns = run(scenario())
        self.assertEqual(heard, [texts, texts])
        warned = [line.split("unexpected msg type ", 1)[1] for line in self.lines()
                  if "WARN" in line and "unexpected msg type" in line]
        # The empty message and the text message change nothing and are not warned of.
        self.assertEqual(warned[warns:], ["Ok(Handshake)", "Ok(Audio)",
                                          "Err(unexpected msg type 12)",
                                          "Err(unexpected msg type 200)"])

    def test_producer_route_checks_key_and_room_before_the_session(self):
        base = f"{SEND}?auth_id={KEY}"
        cases = [
            ("no key", f"{SEND}?room_id=a", {}, 401, b""),
            ("wrong header, right auth_id", f"{base}&room_id=a",
             {"varnok-api-key": b"wrong"}, 401, b""),
            ("unreadable room_id header", f"{base}&room_id=a", {"room_id": b"caf\xe9"}, 500,
             b"no room_id"),
            ("no room", base, {}, 500, b"no room_id"),
            ("empty room_id header", f"{base}&room_id=a", {"room_id": b""}, 101, None),
            ("unknown room", f"{base}&room_id=nowhere", {}, 101, None),
        ]
        infos = self.count("handling yeno-streaming send query")
        unknown = self.count("unknown room")
        for name, target, headers, status, body in cases:
            with self.subTest(name):
                got_status, got_body = raw_handshake(PORT, target, headers)
                self.assertEqual(got_status, status)
                if body is not None:
                    self.assertEqual(got_body, body)
        self.assertEqual(self.count("handling yeno-streaming send query") - infos, len(cases))

        def refused_after_connecting(room):
            # Records reach the log through a background writer, and a listener refused in an
            # earlier test may be written late: look for this session's own refusal.
            lines = self.lines()
            connected = [i for i, line in enumerate(lines)
                         if line.endswith(f"connected to sender for {room}")]
            return bool(connected) and any("yeno err=unknown room" in line
                                           for line in lines[connected[-1]:])

        for room in ["", "nowhere"]:
            deadline = time.monotonic() + IO_TIMEOUT
            while not refused_after_connecting(room) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(refused_after_connecting(room), room)
        self.assertGreaterEqual(self.count("unknown room"), unknown + 2)

    def test_listener_route_key_room_and_default(self):
        async def scenario():
            unkeyed = await connect(RECV, "room_id=a",
                                    headers={"varnok-api-key": "wrong"})  # not asked for
            self.assertEqual(await unkeyed.recv(), HANDSHAKE)
            await unkeyed.close()
            with self.assertRaises(websockets.InvalidStatusCode) as refused:
                await connect(KEYED_RECV, "room_id=x")
            self.assertEqual(refused.exception.status_code, 401)
            default = await join()  # room "a"
            self.assertTrue(await self.accepted("a", default, b"\x02to the default room"))
            await default.close()
            errors = len(self.session_errors())
            for path, query in [(KEYED_RECV, f"auth_id={KEY}"), (RECV, "room_id=nowhere"),
                                (EMPTY_RECV, ""), (EMPTY_RECV, "room_id=zz")]:
                ws = await connect(path, query)
                self.assertTrue(await closed_by_server(ws))
            return self.wait_session_errors(errors + 4)[errors:]

        self.assertEqual(run(scenario()), ["no room_id provided", "unknown room", "unknown room",
                                           "unknown room"])

    def test_an_undecodable_query_is_refused_before_any_log_and_empty_rooms_are_unknown(self):
        infos = self.count("handling yeno-streaming")
        for path in [SEND, RECV]:
            status, _ = raw_handshake(PORT, f"{path}?room_id=a&room_id=b&auth_id={KEY}", {})
            self.assertEqual(status, 400)
        self.assertEqual(self.count("handling yeno-streaming"), infos)

        async def scenario():
            errors = len(self.session_errors())
            async with producer("zz", EMPTY_SEND) as p:
                self.assertTrue(await closed_by_server(p))
            return self.wait_session_errors(errors + 1)[errors:]

        self.assertEqual(run(scenario()), ["unknown room"])

    def test_what_a_listener_sends_is_discarded_until_it_leaves(self):
        async def scenario():
            ws = await join("a")
            await ws.send("some text")
            await ws.send(b"\x09" + bytes(32))
            await ws.ping()
            await ws.send(bytes(20 << 20))  # past the library's 16 MiB limit
            self.assertTrue(await self.accepted("a", ws, b"\x02still here"))
            left = self.count("recv_socket: receiver disconnected")
            await ws.close()
            return left

        left = run(scenario())
        self.wait_count("recv_socket: receiver disconnected", left + 1)
        gone = self.count("recv_socket: receiver disconnected") + self.count(
            "recv_socket: send loop exited")
        vanishing = RawSocket("/api/relay?room_id=a")
        self.assertEqual(vanishing.frame(), (2, HANDSHAKE))
        self.assertEqual(vanishing.frame()[0], 2)
        vanishing.sock.shutdown(socket.SHUT_RDWR)
        vanishing.close()
        deadline = time.monotonic() + IO_TIMEOUT
        while time.monotonic() < deadline and self.count(
                "recv_socket: receiver disconnected") + self.count(
                    "recv_socket: send loop exited") <= gone:
            time.sleep(0.05)
        self.assertGreater(self.count("recv_socket: receiver disconnected") +
                           self.count("recv_socket: send loop exited"), gone)

    def test_a_producer_that_never_answers_loses_its_room_and_a_live_one_keeps_it(self):
        async def scenario():
            ws = await join("h")
            keyed = await join("x", KEYED_RECV, f"auth_id={KEY}")
            silent = RawSocket(f"{SEND}?auth_id={KEY}&room_id=h")  # never reads, never answers
            silent.send(2, b"\x02from the silent one")
            self.assertEqual(await next_frame(ws), b"\x02from the silent one")
            async with producer("x", KEYED_SEND) as idle:  # its library answers Pings
                await idle.send(b"\x02idle producer")
                self.assertEqual(await next_frame(keyed), b"\x02idle producer")
                idle_since = time.monotonic()
                deadline = time.monotonic() + 60
                free = False
                while not free and time.monotonic() < deadline:
                    free = await self.accepted("h", ws, b"\x02the room is free")
                    if not free:
                        await asyncio.sleep(1)
                self.assertTrue(free)
                # Past the 30-second limit, the idle producer has answered Pings only.
                await asyncio.sleep(max(0, idle_since + 35 - time.monotonic()))
                self.assertFalse(await self.accepted("x", keyed, b"\x02taken?", KEYED_SEND))
                await idle.send(b"\x02still the producer")
                self.assertEqual(await next_frame(keyed), b"\x02still the producer")
            silent.close()
            await ws.close()
            await keyed.close()

        run(scenario())

    def test_an_oversized_producer_message_is_a_read_error_that_frees_the_room(self):
        async def scenario():
            ws = await join("g")
            errors = len(self.session_errors())
            async with producer("g") as p:
                await send_unless_closed(p, b"\x02" + bytes(2 << 20))
                self.assertTrue(await closed_by_server(p))
            logged = self.wait_session_errors(errors + 1)[errors:]
            self.assertTrue(await self.accepted("g", ws, b"\x02after the big one"))
            await ws.close()
            return logged

        logged = run(scenario())
        self.assertEqual(len(logged), 1)
        self.assertIn("websocket read failed", logged[0])


if __name__ == "__main__":
    unittest.main()

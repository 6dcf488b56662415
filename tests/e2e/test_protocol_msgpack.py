"""Our MessagePack messages against Debian's python3-msgpack.

Messages written by the server decode to the expected values, and client messages built by
msgpack in the forms clients may use (map or array form, bin keys, integer tags, any number
encodings) decode as the protocol says. Drives tools/msgpack_roundtrip.
"""
import json
import os
import struct
import subprocess
import sys

import msgpack

TOOL = os.path.join(os.environ.get("ZORVI_BINARY_DIR", "build"), "tools", "msgpack_roundtrip")

failures = []
checks = 0


def check(name, got, expected):
    global checks
    checks += 1
    if got != expected:
        failures.append(f"{name}: got {got!r}, expected {expected!r}")


def f32(x):
    return struct.unpack(">f", struct.pack(">f", x))[0]


def decode_all(kind, messages):
    """Decodes every message with one run of the tool."""
    frames = b"".join(struct.pack(">I", len(m)) + m for m in messages)
    out = subprocess.run([TOOL, "read", kind], input=frames, capture_output=True, timeout=30, check=True)
    return [json.loads(line) for line in out.stdout.splitlines()]


def server_messages():
    out = subprocess.run([TOOL, "write"], capture_output=True, timeout=30, check=True)
    unpacker = msgpack.Unpacker(raw=False, max_buffer_size=len(out.stdout) + 1)
    unpacker.feed(out.stdout)
    return list(unpacker)


def test_server_messages_decode():
    msgs = server_messages()
    expected = [
        {"type": "Word", "text": "hello", "start_time": 0.48},
        {"type": "EndWord", "stop_time": 0.96},
        {"type": "Marker", "id": -2},
        {"type": "Marker", "id": -(2**63)},
        {"type": "Step", "step_idx": 12, "prs": [0.25, 0.5], "buffered_pcm": 1920},
        {"type": "Step", "step_idx": 2**32, "prs": [], "buffered_pcm": 0},
        {"type": "Error", "message": "no free channels"},
        {"type": "Ready"},
        {"type": "Text", "text": 'h\u00e9llo "q"', "start_s": 0.08, "stop_s": 0.4},
        {"type": "Audio", "pcm": [-0.5] * 1920},
        {"type": "OggOpus", "data": list(range(256)) + list(range(44))},
        {"type": "Error", "message": "e" * 70000},
        {"type": "Ready"},
        {"type": "Voice", "embeddings": [0.5, -1.0], "shape": [1, 2, 300, 70000, 5000000000]},
    ]
    check("message count", len(msgs), len(expected))
    for i, (got, want) in enumerate(zip(msgs, expected)):
        check(f"message {i} ({want['type']})", got, want)
        check(f"message {i} key order", list(got.keys()), list(want.keys()))


def map_msg(tag, **fields):
    return msgpack.packb({"type": tag, **fields}, use_bin_type=True)


def test_client_forms():
    marker3 = {"type": "Marker", "id": 3}
    cases = [
        ("map form", map_msg("Marker", id=3), marker3),
        ("tag last", msgpack.packb({"id": 3, "type": "Marker"}), marker3),
        ("array form", msgpack.packb(["Marker", 3]), marker3),
        ("integer tag", msgpack.packb([1, 3]), marker3),
        ("integer tag in map", msgpack.packb({"type": 1, "id": 3}), marker3),
        ("integer field key", msgpack.packb({"type": "Marker", 0: 3}), marker3),
        ("bin keys and tag", msgpack.packb({b"type": b"Marker", b"id": 3}, use_bin_type=True), marker3),
        ("unknown key ignored", msgpack.packb({"type": "Marker", "id": 3, "x": None, "y": [[{"z": 1}]]}), marker3),
        ("init", msgpack.packb({"type": "Init"}), {"type": "Init"}),
        ("init array", msgpack.packb([0]), {"type": "Init"}),
        ("negative id", map_msg("Marker", id=-(2**63)), {"type": "Marker", "id": -(2**63)}),
        ("f64 samples", msgpack.packb({"type": "Audio", "pcm": [0.1, -0.5, 1e300]}),
         {"type": "Audio", "pcm": [f32(0.1), -0.5, None]}),
        ("f32 samples", msgpack.packb({"type": "Audio", "pcm": [0.1, 2]}, use_single_float=True),
         {"type": "Audio", "pcm": [f32(0.1), 2.0]}),
        ("ogg bytes", msgpack.packb({"type": "OggOpus", "data": [0, 127, 128, 255]}),
         {"type": "OggOpus", "data": [0, 127, 128, 255]}),
        ("ogg as bin refused", msgpack.packb({"type": "OggOpus", "data": b"OggS"}, use_bin_type=True),
         {"error": "invalid type: byte array, expected a sequence"}),
        ("byte out of range", msgpack.packb({"type": "OggOpus", "data": [256]}),
         {"error": "invalid value: integer `256`, expected u8"}),
        ("id above i64", msgpack.packb({"type": "Marker", "id": 2**64 - 1}),
         {"error": "invalid value: integer `18446744073709551615`, expected i64"}),
        ("unknown variant", msgpack.packb({"type": "Step"}),
         {"error": "unknown variant `Step`, expected one of `Init`, `Marker`, `Audio`, `OggOpus`"}),
        ("missing tag", msgpack.packb({"id": 3}), {"error": "missing field `type`"}),
        ("extra element", msgpack.packb(["Marker", 3, 4]),
         {"error": "invalid length 2, expected 1 element in sequence"}),
        ("not a message", msgpack.packb("Init"),
         {"error": 'invalid type: string "Init", expected internally tagged enum InMsg'}),
    ]
    # The tool prints samples as JSON numbers, so an infinity shows as null.
    got = decode_all("asr", [data for _, data, _ in cases])
    check("asr decoded count", len(got), len(cases))
    for (name, _, want), result in zip(cases, got):
        check(name, result, want)

    py_cases = [
        ("text", msgpack.packb({"type": "Text", "text": "hi"}), {"type": "Text", "text": "hi"}),
        ("text as bin", msgpack.packb({"type": "Text", "text": "h\u00e9".encode()}, use_bin_type=True),
         {"type": "Text", "text": "h\u00e9"}),
        ("invalid utf-8", msgpack.packb({"type": "Text", "text": b"\xff"}, use_bin_type=True),
         {"error": "invalid value: byte array, expected a string"}),
        ("voice shape first", msgpack.packb({"type": "Voice", "shape": [1, 2], "embeddings": [0.5, -1]}),
         {"type": "Voice", "embeddings": [0.5, -1.0], "shape": [1, 2]}),
        ("voice positional", msgpack.packb([1, [0.25], [300]]), {"type": "Voice", "embeddings": [0.25], "shape": [300]}),
        ("negative shape", msgpack.packb({"type": "Voice", "embeddings": [], "shape": [-1]}),
         {"error": "invalid value: integer `-1`, expected usize"}),
        ("eos", msgpack.packb(["Eos"]), {"type": "Eos"}),
        ("eos by number", msgpack.packb([2]), {"type": "Eos"}),
    ]
    got = decode_all("py", [data for _, data, _ in py_cases])
    check("py decoded count", len(got), len(py_cases))
    for (name, _, want), result in zip(py_cases, got):
        check("py " + name, result, want)


def main():
    test_server_messages_decode()
    test_client_forms()
    for f in failures:
        print("FAIL", f)
    print(f"{checks - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

"""tools/run-demo.sh starts the worker on its demo page with a key of its own."""

import json
import os
import pathlib
import stat
import subprocess
import tempfile
import unittest

from front_helpers import SERVER, curl, raw_handshake, reserved_port, start_demo

SOURCE = pathlib.Path(os.environ.get("ZORVI_SOURCE_DIR", pathlib.Path(__file__).parents[2]))


def upgrade_status(port, path, key):
    """The status of a WebSocket upgrade request carrying `key`."""
    return raw_handshake(port, path, {"varnok-api-key": key.encode()})[0]


class RunDemo(unittest.TestCase):
    def start(self, state_dir, **env):
        with reserved_port() as reservation:
            return self.start_on(reservation.getsockname()[1], state_dir, env)

    def start_on(self, port, state_dir, env):
        try:
            return start_demo(SOURCE, port, state_dir, env), port
        except RuntimeError as e:
            self.fail(str(e))

    def test_serves_the_demo_page_with_a_random_private_key(self):
        with tempfile.TemporaryDirectory() as d:
            proc, port = self.start(pathlib.Path(d))
            try:
                status, _, body = curl(f"http://127.0.0.1:{port}/")
                self.assertEqual(status, 200)
                self.assertIn(b"zorvi-server", body)
                modules = json.loads(curl(f"http://127.0.0.1:{port}/api/modules_info")[2])
                self.assertEqual([(m["type"], m["path"], m["total_slots"]) for m in modules],
                                 [("batched_asr", "/api/batched-asr", "4")])
                key = (pathlib.Path(d) / "api-key").read_text()
                self.assertEqual(upgrade_status(port, "/api/asr-streaming", key), 101)
                self.assertEqual(upgrade_status(port, "/api/batched-asr", key), 101)
                self.assertEqual(upgrade_status(port, "/api/tts_streaming", key), 101)
                self.assertEqual(upgrade_status(port, "/api/chat", key), 101)
                self.assertEqual(upgrade_status(port, "/api/relay/send?room_id=demo", key), 101)
                self.assertEqual(upgrade_status(port, "/api/relay", key), 101)
                self.assertEqual(upgrade_status(port, "/api/relay", "wrong"), 401)
                speak = {"text": ["hello"], "voice": "demo", "seed": 1, "temperature": 0.8,
                         "top_k": 250, "max_seq_len": 40}
                status, headers, wav = curl(
                    "-H", f"varnok-api-key: {key}", "-H", "Content-Type: application/json",
                    "--data-binary", json.dumps(speak), f"http://127.0.0.1:{port}/api/tts")
                self.assertEqual(status, 200, wav[:200])
                self.assertIn("audio/wav", headers)
                self.assertEqual(wav[:4], b"RIFF")
            finally:
                proc.terminate()
                proc.wait(timeout=10)
            key_file = pathlib.Path(d) / "api-key"
            key = key_file.read_text()
            self.assertRegex(key, r"^[0-9a-f]{32}$")
            self.assertEqual(stat.S_IMODE(key_file.stat().st_mode), 0o600)
            config = (pathlib.Path(d) / "config.toml").read_text()
            self.assertIn(f'authorized_ids = ["{key}"]', config)

    def test_refuses_a_key_that_would_break_the_file(self):
        with tempfile.TemporaryDirectory() as d:
            p = subprocess.run(["bash", str(SOURCE / "tools" / "run-demo.sh")],
                               env={**os.environ, "ZORVI_SERVER": SERVER, "ZORVI_DEMO_DIR": d,
                                    "ZORVI_DEMO_API_KEY": 'a"b'},
                               capture_output=True, timeout=30)
            self.assertEqual(p.returncode, 1)
            self.assertIn(b"double quote", p.stderr)


if __name__ == "__main__":
    unittest.main()

"""The fixed routes and the static files of a worker without modules, over HTTP/1.1 and HTTP/2."""

import json
import os
import pathlib
import shutil
import socket
import struct
import subprocess
import tempfile
import unittest

from front_helpers import Worker, curl, write_config

BUILD_INFO_KEYS = [
    "build_timestamp", "build_date", "git_branch", "git_timestamp", "git_date", "git_hash",
    "git_describe", "compiler_host_triple", "compiler_version", "target_triple",
]


def h2_exchange(port, requests):
    """Sends `requests` as streams 1, 3, 5, ... of one HTTP/2 connection with prior knowledge;
    returns {stream: (status, body)}. Header blocks use HPACK literals and static-table
    indices only, so no encoder is needed; the server's :status is read from the static table
    (index 8 is 200) or a literal."""
    def frame(kind, flags, stream, payload):
        return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload

    def literal(index, value):
        return bytes([0x40 | index, len(value)]) + value

    out = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, b"")
    for i, (method, path, body) in enumerate(requests):
        stream = 2 * i + 1
        block = bytes([0x82 if method == "GET" else 0x83, 0x86]) + literal(1, b"localhost") + literal(4, path.encode())
        out += frame(1, 4 | (0 if body else 1), stream, block)
        if body:
            out += frame(0, 1, stream, body)
    replies = {}
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(out)
        data = b""
        done = set()
        while len(done) < len(requests):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
            while len(data) >= 9 and len(data) >= 9 + int.from_bytes(data[:3], "big"):
                length = int.from_bytes(data[:3], "big")
                kind, flags = data[3], data[4]
                stream = int.from_bytes(data[5:9], "big") & 0x7FFFFFFF
                payload, data = data[9:9 + length], data[9 + length:]
                if kind == 1:
                    status = 200 if payload[0] == 0x88 else int(payload[2:5]) if payload[0] == 0x48 else 0
                    replies[stream] = (status, b"")
                elif kind == 0:
                    replies[stream] = (replies[stream][0], replies[stream][1] + payload)
                if kind in (0, 1) and flags & 1:
                    done.add(stream)
    return replies


class FrontRoutes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = pathlib.Path(tempfile.mkdtemp(prefix="zorvi_front_"))
        static = cls.dir / "static"
        (static / "docs").mkdir(parents=True)
        (static / "index.html").write_text("<h1>home</h1>")
        (static / "docs" / "index.html").write_text("<h1>docs</h1>")
        (static / "app.js").write_text("let x = 1;")
        (cls.dir / "secret.txt").write_text("do not serve")
        os.symlink(cls.dir / "secret.txt", static / "leak.txt")
        os.symlink(cls.dir, static / "up")
        cls.worker = Worker(write_config(cls.dir), extra_args=["--log", "debug"])

    @classmethod
    def tearDownClass(cls):
        cls.worker.stop()
        shutil.rmtree(cls.dir)

    def get(self, path, *args):
        return curl(*args, self.worker.base + path)

    def test_build_info_has_ten_string_keys_in_order(self):
        status, headers, body = self.get("/api/build_info")
        self.assertEqual(status, 200)
        self.assertIn("content-type: application/json", headers.lower())
        info = json.loads(body, object_pairs_hook=list)
        self.assertEqual([k for k, _ in info], BUILD_INFO_KEYS)
        self.assertTrue(all(isinstance(v, str) and v for _, v in info))

    def test_modules_info_is_empty_without_modules(self):
        status, _, body = self.get("/api/modules_info")
        self.assertEqual((status, body), (200, b"[]"))

    def test_metrics_content_type_and_promtool(self):
        status, headers, body = self.get("/metrics")
        self.assertEqual(status, 200)
        self.assertIn("content-type: text/plain; version=0.0.4", headers.lower())
        if shutil.which("promtool"):
            p = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True,
                               timeout=30)
            # 3 is a lint verdict only (the fixed counter names have no "_total" suffix); a body
            # promtool cannot parse exits 1.
            self.assertIn(p.returncode, (0, 3), p.stdout + p.stderr)
            self.assertNotIn(b"error while linting", p.stdout + p.stderr)

    def test_query_parameters_on_fixed_routes(self):
        for path in ("/metrics?x=1", "/api/build_info?x=1", "/api/modules_info?a=b&c=d"):
            status, _, body = self.get(path)
            self.assertEqual(status, 400, path)
            self.assertTrue(body.startswith(b"Failed to deserialize query string"), body)
        self.assertEqual(self.get("/metrics?")[0], 200)

    def test_static_files(self):
        cases = [
            ("/", 200, b"<h1>home</h1>"),
            ("/docs/", 200, b"<h1>docs</h1>"),
            ("/app.js", 200, b"let x = 1;"),
            ("/missing.html", 404, b""),
        ]
        for path, status, body in cases:
            got_status, _, got_body = self.get(path)
            self.assertEqual((got_status, got_body), (status, body), path)
        status, headers, _ = self.get("/docs")
        self.assertEqual(status, 307)
        self.assertIn("location: /docs/", headers.lower())

    def test_traversal_attempts_are_404(self):
        for path in ("/../secret.txt", "/docs/../../secret.txt", "/%2e%2e/secret.txt",
                     "/%2e%2e%2fsecret.txt", "/docs/..%2F..%2Fsecret.txt", "/..%5csecret.txt",
                     "/leak.txt", "/up/secret.txt", "/index.html%00"):
            status, _, body = self.get(path)
            self.assertEqual(status, 404, path)
            self.assertNotIn(b"do not serve", body)

    def test_no_protocol_relative_redirect(self):
        status, headers, _ = self.get("//docs")
        self.assertEqual(status, 307)
        location = [line for line in headers.splitlines() if line.lower().startswith("location:")]
        self.assertEqual(location, ["location: /docs/"])

    def test_post_to_fallback_is_405_with_allow(self):
        status, headers, _ = self.get("/anything", "-X", "POST", "-d", "x")
        self.assertEqual(status, 405)
        self.assertIn("allow: GET,HEAD", headers)

    def test_http2_prior_knowledge(self):
        for path, expected in (("/api/modules_info", b"[]"), ("/", b"<h1>home</h1>")):
            status, headers, body = self.get(path, "--http2-prior-knowledge")
            self.assertTrue(headers.startswith("HTTP/2 200"), headers)
            self.assertEqual(body, expected)
        status, headers, _ = self.get("/metrics?x=1", "--http2-prior-knowledge")
        self.assertTrue(headers.startswith("HTTP/2 400"), headers)
        status, headers, _ = self.get("/x", "--http2-prior-knowledge", "-X", "POST", "-d", "a")
        self.assertTrue(headers.startswith("HTTP/2 405"), headers)

    def test_http2_streams_share_one_connection(self):
        replies = h2_exchange(self.worker.port, [("GET", "/api/modules_info", b""),
                                                 ("GET", "/", b""),
                                                 ("POST", "/x", b"abc")])
        self.assertEqual(replies[1], (200, b"[]"))
        self.assertEqual(replies[3], (200, b"<h1>home</h1>"))
        self.assertEqual(replies[5][0], 405)

    def test_trace_layer_masks_api_keys(self):
        self.get("/docs/?auth_id=secret-key&voice=x")
        self.get("/api/build_info")
        out = self.worker.output()
        self.assertIn("started processing request", out)
        self.assertIn("finished processing request", out)
        self.assertNotIn("secret-key", out)


class ListenAddress(unittest.TestCase):
    def test_host_name_listens_on_ipv6_loopback(self):
        with tempfile.TemporaryDirectory() as d:
            (pathlib.Path(d) / "static").mkdir()
            config = write_config(d)
            with socket.socket(socket.AF_INET6) as s:
                s.bind(("::1", 0))
                port = s.getsockname()[1]
            server = os.environ.get("ZORVI_SERVER", "build/server/zorvi-server")
            proc = subprocess.Popen([server, "worker", "--cpu", "--config", str(config), "-a",
                                     "localhost", "-p", str(port)], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT)
            try:
                line = b""
                while b"listening on" not in line:
                    line = proc.stdout.readline()
                    self.assertTrue(line, "server ended before listening")
                self.assertIn(f"listening on http://[::1]:{port}".encode(), line)
                status, _, body = curl(f"http://[::1]:{port}/api/modules_info")
                self.assertEqual((status, body), (200, b"[]"))
            finally:
                proc.terminate()
                proc.wait(timeout=10)
                proc.stdout.close()


if __name__ == "__main__":
    unittest.main()

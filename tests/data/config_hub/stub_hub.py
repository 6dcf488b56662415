"""A tiny model hub on 127.0.0.1 for the configuration tests.

Prints its port on the first line of standard output, then serves until terminated. Every
request is appended to the log file (first argument) as one JSON line with its path and its
Authorization header.
"""
import http.server
import json
import sys

COMMIT = "0123456789abcdef0123456789abcdef01234567"
LOG = sys.argv[1]


class Hub(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        with open(LOG, "a") as log:
            log.write(json.dumps({"path": self.path, "authorization": self.headers.get("Authorization")}) + "\n")

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.record()
        prefix = "/owner/repo/resolve/main/"
        hub = [("X-Repo-Commit", COMMIT)]
        if self.path == "/cdn/moved":
            self.reply(200, b"from storage")
        elif not self.path.startswith(prefix):
            self.reply(404, b"Repository not found")
        else:
            name = self.path[len(prefix):]
            if name == "weights.bin":
                self.reply(200, b"hello weights", hub + [("ETag", '"5e1f0000aa"')])
            elif name == "sub/dir/file.txt":
                self.reply(200, b"nested", hub + [("ETag", 'W/"77aa"')])
            elif name == "moved.bin":
                port = self.server.server_address[1]
                self.reply(302, b"", hub + [("X-Linked-Etag", '"bb01"'),
                                            ("Location", "http://localhost:%d/cdn/moved" % port)])
            elif name == "partial.bin":
                self.send_response(200)
                for header in hub + [("ETag", '"cc02"'), ("Content-Length", "100000")]:
                    self.send_header(*header)
                self.end_headers()
                self.wfile.write(b"only the start")
                self.wfile.flush()
                self.close_connection = True
            elif name == "badcommit.bin":
                self.reply(200, b"x", [("X-Repo-Commit", "../../../escape"), ("ETag", '"dd03"')])
            elif name == "badetag.bin":
                self.reply(200, b"x", hub + [("ETag", '"../blob"')])
            else:
                self.reply(404, b"Entry not found")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hub)
print(server.server_address[1], flush=True)
server.serve_forever()

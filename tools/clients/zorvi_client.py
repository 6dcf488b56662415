"""What the command-line clients share: the server and key options, the WebSocket connection
with its refusals told in plain words, and a progress line."""

import argparse
import asyncio
import pathlib
import sys
import time

import msgpack
import websockets

# The demo started by tools/run-demo.sh: the files where it keeps its key and the address it
# listens on, found from the client's path as it was run (tools/clients/NAME.py in the clone).
DEMO_DIR = pathlib.Path(sys.argv[0]).absolute().parents[2] / "build" / "demo"
DEMO_KEY_FILE = DEMO_DIR / "api-key"
DEMO_ADDRESS = "127.0.0.1:8080"
CONNECT_TIMEOUT_S = 30


class ClientError(Exception):
    """A failure the user can act on; its text is printed as it is."""


def demo_address():
    try:
        return (DEMO_DIR / "address").read_text().strip() or DEMO_ADDRESS
    except OSError:
        return DEMO_ADDRESS


def add_server_options(parser, default_path):
    parser.add_argument("--url", default=f"ws://{demo_address()}{default_path}",
                        help="the route's WebSocket URL (default: %(default)s, the demo's)")
    parser.add_argument("--key", help="the API key (default: read from --key-file)")
    parser.add_argument("--key-file", type=pathlib.Path, default=DEMO_KEY_FILE,
                        help="file holding the API key (default: the demo's, %(default)s)")


def api_key(args):
    if args.key is not None:
        return args.key
    try:
        return args.key_file.read_text().strip()
    except OSError as e:
        raise ClientError(f"cannot read the API key from {args.key_file}: {e.strerror}; "
                          "start the demo (bash tools/run-demo.sh) or pass --key") from None


def parser(description):
    return argparse.ArgumentParser(description=description,
                                   formatter_class=argparse.RawDescriptionHelpFormatter)


def parse(p, required):
    """The arguments; an unknown option is refused before a missing one. `required` names the
    destinations that must be given, checked here rather than by argparse for that reason."""
    args, unknown = p.parse_known_args()
    if unknown:
        p.error("unrecognized arguments: " + " ".join(unknown))
    for dest, flag in required.items():
        if getattr(args, dest) is None:
            p.error(f"the following arguments are required: {flag}")
    return args


async def connect(args):
    """The open WebSocket, the key sent in the "varnok-api-key" header."""
    try:
        return await websockets.connect(
            args.url, extra_headers={"varnok-api-key": api_key(args)}, max_size=None,
            open_timeout=CONNECT_TIMEOUT_S, close_timeout=10)
    except websockets.InvalidStatusCode as e:
        if e.status_code == 401:
            raise ClientError(f"the server refused the API key (401) on {args.url}; "
                              "check --key or --key-file") from None
        raise ClientError(f"the server answered {args.url} with status {e.status_code}"
                          " instead of opening a WebSocket") from None
    except websockets.InvalidURI:
        raise ClientError(f"not a WebSocket URL: {args.url} (it starts with ws://)") from None
    except (OSError, asyncio.TimeoutError, websockets.InvalidHandshake) as e:
        raise ClientError(f"cannot connect to {args.url}: {e or type(e).__name__}; "
                          "is the server running?") from None


async def messages(ws):
    """The MessagePack maps the server sends; text messages are skipped."""
    async for message in ws:
        if isinstance(message, bytes):
            yield msgpack.unpackb(message)


def closed_early(e):
    reason = f" ({e.rcvd.code} {e.rcvd.reason})".rstrip() if e.rcvd else ""
    return ClientError(f"the server closed the connection before the end{reason}")


def main(run, args):
    """Runs the client's coroutine; a ClientError, a file error or Ctrl-C ends it with status 1."""
    try:
        asyncio.run(run(args))
    except (ClientError, OSError) as e:
        Progress.clear()
        print(f"error: {e}", file=sys.stderr)
        sys.exit(1)
    except KeyboardInterrupt:
        Progress.clear()
        sys.exit(1)


class Progress:
    """One status line on a terminal, rewritten at most a few times a second; nothing when
    stderr is a file or a pipe."""

    _shown = False

    def __init__(self):
        self.last = 0.0

    def show(self, text):
        now = time.monotonic()
        if sys.stderr.isatty() and now - self.last >= 0.25:
            self.last = now
            sys.stderr.write("\r\033[K" + text)
            sys.stderr.flush()
            Progress._shown = True

    @staticmethod
    def say(text):
        """Prints a line of output above the status line."""
        Progress.clear()
        print(text, flush=True)

    @staticmethod
    def clear():
        if Progress._shown:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()
            Progress._shown = False

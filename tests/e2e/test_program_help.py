"""Every program of ours answers --help with its usage and refuses an option it does not know,
without doing anything else: nothing is written where it runs."""

import os
import pathlib
import subprocess
import tempfile
import unittest

from front_helpers import SERVER

SOURCE = pathlib.Path(os.environ.get("ZORVI_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
BINARY = pathlib.Path(os.environ.get("ZORVI_BINARY_DIR", "build"))
PYTHON = "/usr/bin/python3"


def programs():
    """(name, command) of every program: the server, each tool and benchmark built from a .cpp
    of its own, the scripts under tools/ and the clients."""
    found = [("zorvi-server", [SERVER])]
    for folder in ("tools", "bench"):
        for src in sorted((SOURCE / folder).glob("*.cpp")):
            found.append((src.stem, [str(BINARY / folder / src.stem)]))
    for script in ("run-demo.sh", "make-demo-models", "install-deps.sh"):
        found.append((script, ["bash", str(SOURCE / "tools" / script)]))
    for client in sorted((SOURCE / "tools" / "clients").glob("*.py")):
        if client.read_text().startswith("#!"):  # the others are the clients' shared modules
            found.append((client.name, [PYTHON, str(client)]))
    return found


class ProgramHelp(unittest.TestCase):
    def run_in_empty_dir(self, command):
        with tempfile.TemporaryDirectory() as d:
            p = subprocess.run(command, cwd=d, capture_output=True, text=True, timeout=60,
                               stdin=subprocess.DEVNULL)
            return p, os.listdir(d)

    def test_help_and_unknown_options(self):
        listed = programs()
        self.assertGreaterEqual(len(listed), 15)
        for name, command in listed:
            with self.subTest(program=name, arg="--help"):
                p, left = self.run_in_empty_dir([*command, "--help"])
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertIn("usage", p.stdout.lower())
                self.assertEqual(p.stderr, "")
                self.assertEqual(left, [])
            with self.subTest(program=name, arg="--no-such-option"):
                p, left = self.run_in_empty_dir([*command, "--no-such-option"])
                self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
                self.assertIn("--no-such-option", p.stderr)
                self.assertEqual(p.stdout, "")
                self.assertEqual(left, [])


if __name__ == "__main__":
    unittest.main()

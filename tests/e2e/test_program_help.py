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


def scripts(folder):
    """(name, command) of each script in `folder`, run by the interpreter its first line names;
    files without one (the clients' shared modules) are no programs."""
    found = []
    for path in sorted(p for p in folder.iterdir() if p.is_file()):
        with open(path, "rb") as f:
            first = f.readline()
        if first.startswith(b"#!"):
            found.append((path.name, ["bash" if b"bash" in first else PYTHON, str(path)]))
    return found


def programs():
    """(name, command) of every program: the server, each tool and benchmark built from a .cpp
    of its own, the scripts under tools/ and the clients."""
    found = [("zorvi-server", [SERVER])]
    for folder in ("tools", "bench"):
        for src in sorted((SOURCE / folder).glob("*.cpp")):
            found.append((src.stem, [str(BINARY / folder / src.stem)]))
    return found + scripts(SOURCE / "tools") + scripts(SOURCE / "tools" / "clients")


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

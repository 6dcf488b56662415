"""The build step that embeds scripts/ into the program keeps every byte, and `configs`
prints each built-in file exactly, or refuses a name it does not carry."""

import os
import pathlib
import subprocess
import tempfile
import unittest

from front_helpers import run

SOURCE = pathlib.Path(os.environ.get("ZORVI_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
BUILTIN = ["tts.py", "uv.lock", "voice.py", "batched_asr.py"]

PRINTER = r'''
#include <cstdio>
#include "server/embedded_files.h"
int main(int argc, char** argv) {
  auto bytes = zorvi::server::builtin_file(argv[1]);
  if (!bytes) return 3;
  std::fwrite(bytes->data(), 1, bytes->size(), stdout);
  return 0;
}
'''


class EmbedStep(unittest.TestCase):
    def build_printer(self, d, files):
        scripts = d / "scripts"
        scripts.mkdir()
        for name, data in files.items():
            (scripts / name).write_bytes(data)
        generated = d / "embedded_files_data.cpp"
        subprocess.run(["cmake", f"-DOUTPUT={generated}", f"-DSOURCE_DIR={scripts}",
                        "-DNAMES=" + ";".join(files), "-P",
                        str(SOURCE / "server" / "embed_files.cmake")],
                       check=True, timeout=60, capture_output=True)
        (d / "main.cpp").write_text(PRINTER)
        program = d / "printer"
        subprocess.run(["c++", "-std=c++20", "-I", str(SOURCE), str(d / "main.cpp"),
                        str(SOURCE / "server" / "embedded_files.cpp"), str(generated), "-o",
                        str(program)], check=True, timeout=120, capture_output=True)
        return program

    def test_bytes_survive_exactly(self):
        files = {
            "tts.py": b'print("quote\\" and \\\\ backslash")\n\ttab\r\n',
            "uv.lock": bytes(range(256)) + b"\x00tail",
            "voice.py": b"",
        }
        with tempfile.TemporaryDirectory() as d:
            program = self.build_printer(pathlib.Path(d), files)
            for name, data in files.items():
                p = subprocess.run([str(program), name], capture_output=True, timeout=10)
                self.assertEqual((p.returncode, p.stdout), (0, data), name)
            for name in ("batched_asr.py", "TTS.PY", "tts", "other.txt"):
                p = subprocess.run([str(program), name], capture_output=True, timeout=10)
                self.assertEqual(p.returncode, 3, name)

    def test_no_scripts_at_all(self):
        with tempfile.TemporaryDirectory() as d:
            program = self.build_printer(pathlib.Path(d), {})
            for name in BUILTIN:
                p = subprocess.run([str(program), name], capture_output=True, timeout=10)
                self.assertEqual(p.returncode, 3, name)


class ConfigsCommand(unittest.TestCase):
    def test_each_builtin_name(self):
        for name in BUILTIN:
            with self.subTest(name=name):
                path = SOURCE / "scripts" / name
                status, out, err = run(["configs", name])
                if path.exists():
                    text = path.read_bytes().decode("utf-8", "replace")
                    self.assertEqual((status, out, err), (0, text + "\n", ""))
                else:
                    self.assertEqual((status, out, err), (1, "", f"Unknown config: {name}\n"))


if __name__ == "__main__":
    unittest.main()

"""The command line of zorvi-server: exit statuses and streams, `configs`, `validate`, and the
start-up failures of `worker`."""

import os
import pathlib
import socket
import subprocess
import tempfile
import unittest

from front_helpers import SERVER, free_port, run, write_config

LEVEL_ERROR = ('error parsing level filter: expected one of "off", "error", "warn", "info", '
               '"debug", "trace", or a number 0-5')


class CommandLineTable(unittest.TestCase):
    def test_statuses_and_streams(self):
        # (arguments, status, text expected on stdout, text expected on stderr)
        cases = [
            ([], 2, "", "Usage: server <COMMAND>"),
            (["--help"], 0, "Varnok zorvi server", ""),
            (["help"], 0, "Varnok zorvi server", ""),
            (["worker", "--help"], 0, "--config <CONFIG>", ""),
            (["bogus"], 2, "", "unrecognized subcommand 'bogus'"),
            (["--version"], 2, "", "unexpected argument"),
            (["worker"], 2, "", "--config <CONFIG>"),
            (["worker", "--config", "c", "--port", "65536"], 2, "", "65536"),
            (["worker", "--config", "c", "--port", "-1"], 2, "", "-1"),
            (["worker", "--config", "c", "--port", "http"], 2, "", "http"),
            (["worker", "--config", "c", "--cpu=yes"], 2, "", "--cpu"),
            (["configs"], 2, "", "<WHICH>"),
            (["configs", "TTS.PY"], 1, "", "Unknown config: TTS.PY"),
            (["configs", "tts"], 1, "", "Unknown config: tts"),
            (["configs", "../CMakeLists.txt"], 1, "", "Unknown config: ../CMakeLists.txt"),
            (["validate"], 0, "", ""),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                got_status, got_out, got_err = run(args)
                self.assertEqual(got_status, status, got_err)
                if out:
                    self.assertIn(out, got_out)
                else:
                    self.assertEqual(got_out, "")
                if err:
                    self.assertIn(err, got_err)
                else:
                    self.assertEqual(got_err, "")


class Validate(unittest.TestCase):
    def test_good_bad_good_stops_at_the_bad_one(self):
        with tempfile.TemporaryDirectory() as d:
            good = write_config(d)
            other = pathlib.Path(d) / "other.toml"
            other.write_text(good.read_text())
            missing = pathlib.Path(d) / "missing.toml"
            status, out, err = run(["validate", str(good), str(missing), str(other)],
                                   env={**os.environ, "NO_COLOR": "1"})
            self.assertEqual(status, 1)
            lines = out.splitlines()
            self.assertEqual(len(lines), 1, out)
            self.assertIn("INFO", lines[0])
            self.assertIn(f'loaded succesfully config="{good}"', lines[0])
            self.assertNotIn(str(other), out)
            self.assertTrue(err.startswith("Error: "), err)
            self.assertEqual(len(err.splitlines()), 1)

    def test_malformed_file_reports_the_reading_error(self):
        with tempfile.TemporaryDirectory() as d:
            bad = pathlib.Path(d) / "bad.toml"
            bad.write_text('static_dir = "s"\nlog_dir = 3\n')
            status, out, err = run(["validate", str(bad)])
            self.assertEqual(status, 1)
            self.assertEqual(out, "")
            self.assertTrue(err.startswith("Error: TOML parse error at line"), err)


class WorkerStartFailures(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = pathlib.Path(self.dir.name)
        (self.path / "static").mkdir()
        self.config = write_config(self.path)

    def tearDown(self):
        self.dir.cleanup()

    def worker(self, *args):
        return run(["worker", "--config", str(self.config), "-a", "127.0.0.1", *args])

    def log_files(self):
        logs = self.path / "logs"
        return sorted(logs.iterdir()) if logs.exists() else []

    def test_without_cpu_there_is_no_cuda_device(self):
        status, _, err = self.worker("-p", str(free_port()))
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith("Error: "), err)
        self.assertIn("CUDA", err)

    def test_config_that_does_not_load_creates_no_log(self):
        status, out, err = run(["worker", "--cpu", "--config", str(self.path / "none.toml")])
        self.assertEqual((status, out), (1, ""))
        self.assertTrue(err.startswith("Error: "), err)
        self.assertEqual(self.log_files(), [])

    def test_unparsable_level_leaves_an_empty_log_file(self):
        status, _, err = self.worker("--cpu", "--log", "loud")
        self.assertEqual(status, 1)
        self.assertEqual(err, "Error: " + LEVEL_ERROR + "\n")
        files = self.log_files()
        self.assertEqual(len(files), 1)
        self.assertTrue(files[0].name.startswith("log.e2e."))
        self.assertEqual(files[0].read_bytes(), b"")

    def test_port_in_use_logs_the_address_then_fails(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            status, out, err = self.worker("--cpu", "-p", str(port))
        self.assertEqual(status, 1)
        self.assertIn(f"listening on http://127.0.0.1:{port}", out)
        self.assertTrue(err.startswith("Error: "), err)
        self.assertIn("in use", err)
        # The lines before the failure reached the file too.
        self.assertIn("listening on", self.log_files()[0].read_text())

    def test_silent_and_no_color(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = str(taken.getsockname()[1])
            env = {**os.environ, "NO_COLOR": "1"}
            status, out, _ = run(["worker", "--cpu", "--silent", "--config", str(self.config),
                                  "-a", "127.0.0.1", "-p", port], env=env)
            self.assertEqual((status, out), (1, ""))
            text = self.log_files()[0].read_text()
            self.assertIn("starting worker", text)
            self.assertIn("listening on http://127.0.0.1:" + port, text)
            self.assertNotIn("\x1b[", text)
            env.pop("NO_COLOR")
            status, out, _ = run(["worker", "--cpu", "--config", str(self.config), "-a",
                                  "127.0.0.1", "-p", port], env=env)
            self.assertEqual(status, 1)
            self.assertIn("\x1b[", out)

    def test_port_zero_is_logged_as_given(self):
        proc = subprocess.Popen([SERVER, "worker", "--cpu", "--config", str(self.config), "-a",
                                 "127.0.0.1", "-p", "0"], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        try:
            line = b""
            while b"listening on" not in line:
                line = proc.stdout.readline()
                self.assertTrue(line, "server ended before listening")
            self.assertIn(b"listening on http://127.0.0.1:0", line)
        finally:
            proc.terminate()
            proc.wait(timeout=10)
            proc.stdout.close()

    def test_warn_level_hides_the_info_start_up_lines(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            status, out, err = self.worker("--cpu", "--log", "WARN", "-p",
                                           str(taken.getsockname()[1]))
        self.assertEqual(status, 1)
        self.assertEqual(out, "")
        self.assertTrue(err.startswith("Error: "), err)
        self.assertEqual(self.log_files()[0].read_text(), "")


if __name__ == "__main__":
    unittest.main()

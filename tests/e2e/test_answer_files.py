"""Where a run's answers go and when they are refused: a run into /dev/null
gives the same answers, --quiet prints nothing but failures and
--progress a line a pass off a terminal; the result files are left only
when the run is whole (not after a failure, an unwritable result or an
interrupt); and bad result options are refused before anything changes."""

import os
import signal
import subprocess
import time
import unittest

import e2e_support as support
from answers_support import (CASES, RESULT_FILES, RESULT_OPTIONS, assert_console_and_log,
                             comparable, Expected, one_pass_matter, raw_files, run_with,
                             summary_of, text_files)


class DevNullAndConsole(unittest.TestCase):

    def setUp(self):
        self.ws = support.Workspace(self)
        files = text_files()
        files.update(raw_files())
        self.ws.write_all(files)
        self.ws.write("list", support.make_list(["a.txt", "raw.bin", "b.txt"]))

    def test_dev_null_gives_the_same_answers(self):
        to_file = self.ws.run(RESULT_OPTIONS + ["list", "out", "Y"])
        to_null = self.ws.run(["--summary=null.json", "--histogram=null-h.txt", "--top=5",
                               "--top-file=null-t.txt", "list", "/dev/null", "Y"])
        self.assertEqual((to_file.exit_code, to_null.exit_code), (0, 0))
        self.assertEqual(summary_of(to_null, "null.json"), dict(
            summary_of(to_file), arguments=summary_of(to_null, "null.json")["arguments"],
            seconds=summary_of(to_null, "null.json")["seconds"]))
        self.assertEqual(to_null.read("null-h.txt"), to_file.read("histogram.txt"))
        self.assertEqual(to_null.read("null-t.txt"), to_file.read("top.txt"))
        self.assertEqual(support.mask_console(to_null.console), support.mask_console(to_file.console))
        reports = to_null.log().split("Quillfinch report:\n")[1:]
        self.assertEqual(reports[:32], reports[32:])

    def test_dev_null_measures_tall_trees_as_the_shaking_does(self):
        # Thousands of blocks in one slot make trees several LEAFs tall, some
        # of them seen twice; the log's tree figures must be the model's.
        blocks = support.forge_blocks((6 << 19) | 4321, 3000, "dev-null")
        data = b"".join(blocks) + b"".join(blocks[::7])
        files = {"tall.bin": data, "a.txt": text_files()["a.txt"]}
        list_bytes = b"tall.bin\na.txt\n"
        for letter in ("Y", "Z"):
            with self.subTest(letter=letter):
                outcome, model_run = run_with(self, files, list_bytes,
                                              ["--summary=summary.json"],
                                              ["list", "/dev/null", "16000", letter])
                assert_console_and_log(self, outcome, model_run)
                expected = Expected(files, ["tall.bin", "a.txt"])
                summary = summary_of(outcome)
                self.assertEqual(comparable(summary),
                                 dict(expected.summary(), version=summary["version"]))

    def test_quiet_prints_nothing_but_failures(self):
        plain = self.ws.run(["list", "out", "Y"])
        quiet = self.ws.run(["--quiet", "list", "quiet-out", "Y"])
        self.assertEqual((plain.exit_code, quiet.exit_code), (0, 0))
        self.assertEqual(quiet.stdout, b"")
        self.assertEqual(quiet.stderr, b"")
        self.assertEqual(quiet.read("quiet-out"), plain.read("out"))
        self.ws.write("bad-list", b"a.txt\nmissing.txt\n")
        failed = self.ws.run(["--quiet", "bad-list", "out2", "Y"])
        self.assertEqual(failed.exit_code, 1)
        self.assertEqual(failed.stdout, b"")
        self.assertIn(b"missing.txt", failed.stderr)

    def test_quiet_refuses_an_outfile_that_is_the_console(self):
        console = os.path.join(self.ws.path, "console.txt")
        with open(console, "wb") as stdout:
            completed = subprocess.run([support.BINARY, "--quiet", "list", "console.txt", "Y"],
                                       cwd=self.ws.path, stdout=stdout, stderr=subprocess.PIPE,
                                       stdin=subprocess.DEVNULL, timeout=60, check=False)
        self.assertEqual(completed.returncode, 1)
        self.assertIn(b"console.txt", completed.stderr)
        self.assertIn(b"--quiet", completed.stderr)
        self.assertEqual(os.path.getsize(console), 0)

    def test_progress_writes_a_line_a_pass_off_a_terminal(self):
        plain = self.ws.run(["--passes=1-4", "list", "out", "Y"])
        shown = self.ws.run(["--progress", "--passes=1-4", "list", "out2", "Y"])
        self.assertEqual((plain.exit_code, shown.exit_code), (0, 0))
        self.assertEqual(support.mask_console(shown.console), support.mask_console(plain.console))
        lines = shown.stderr.decode().splitlines()
        self.assertEqual(len(lines), 4, lines)
        for k, line in enumerate(lines):
            self.assertTrue(line.startswith("quillfinch: pass %d of 4, " % min(k + 2, 4)), line)
        self.assertIn("done in", lines[-1])
        self.assertNotIn("\r", shown.stderr.decode())


class ResultFilesOnlyWhenWhole(unittest.TestCase):

    def setUp(self):
        self.ws = support.Workspace(self)
        self.ws.write_all(text_files())

    def stale(self):
        for name in RESULT_FILES:
            self.ws.write(name, b"from an earlier run\n")

    def test_a_failed_run_leaves_none(self):
        self.ws.write("list", b"a.txt\nmissing.txt\n")
        for letter in ("Y", "Z"):
            with self.subTest(letter=letter):
                self.stale()
                outcome = self.ws.run(RESULT_OPTIONS + ["list", "out", letter])
                self.assertEqual(outcome.exit_code, 1)
                for name in RESULT_FILES:
                    self.assertIsNone(outcome.read(name), name)
                self.assertFalse([n for n in self.ws.listing() if ".partial-" in n])

    def test_an_unwritable_result_fails_the_run_and_leaves_no_other(self):
        self.ws.write("list", b"a.txt\n")
        os.mkdir(os.path.join(self.ws.path, "folder"))
        outcome = self.ws.run(["--summary=missing-folder/s.json", "--histogram=histogram.txt",
                               "list", "out", "Y"])
        self.assertEqual(outcome.exit_code, 1)
        self.assertIn(b"missing-folder/s.json", outcome.stderr)
        self.assertIsNone(outcome.read("histogram.txt"))
        self.assertIn("Quillfinch: Current pass done.\n", outcome.console)
        self.assertNotIn("Quillfinch: Done.", outcome.console)

    @one_pass_matter
    def test_an_interrupted_run_leaves_none(self):
        self.ws.write("big.bin", support.pseudo_random_bytes(6_000_000, "interrupt"))
        self.ws.write("list", b"big.bin\n")
        self.stale()
        process = subprocess.Popen([support.BINARY] + RESULT_OPTIONS + ["list", "out", "65536", "Y"],
                                   cwd=self.ws.path, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and os.path.exists(
                    os.path.join(self.ws.path, "summary.json")):
                time.sleep(0.02)
            time.sleep(0.3)
            process.send_signal(signal.SIGINT)
            _, stderr = process.communicate(timeout=60)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        if process.returncode == 0:
            self.skipTest("the run ended before the interrupt arrived")
        self.assertEqual(process.returncode, 128 + signal.SIGINT, stderr)
        for name in RESULT_FILES:
            self.assertFalse(os.path.exists(os.path.join(self.ws.path, name)), name)


class RefusedCommandLines(unittest.TestCase):
    """Bad result options and result files that are another file of the run:
    one line on standard error, exit 1, and nothing created or emptied."""

    CASES = [
        (["--top=5"], "--top-file"),
        (["--top-file=t"], "--top"),
        (["--top=0", "--top-file=t"], "--top"),
        (["--top=1000001", "--top-file=t"], "--top"),
        (["--min-count=0"], "--min-count"),
        (["--max-count=10000000"], "--max-count"),
        (["--min-count=5", "--max-count=2"], "--min-count"),
        (["--summary="], "--summary"),
        (["--summary=out"], "OutFile"),
        (["--histogram=list"], "InFile"),
        (["--top=3", "--top-file=Quillfinch.LOG"], "log"),
        (["--summary=same", "--histogram=same"], "--summary"),
        (["--summary=./sub/../out"], "OutFile"),
        (["--summary=link-to-out"], "OutFile"),
    ]

    def test_each_is_refused_before_anything_changes(self):
        for options, named in self.CASES:
            with self.subTest(options=options):
                ws = support.Workspace(self)
                ws.write_all(text_files())
                ws.write("list", b"a.txt\n")
                ws.write("out", b"kept\n")
                os.mkdir(os.path.join(ws.path, "sub"))
                os.symlink("out", os.path.join(ws.path, "link-to-out"))
                before = ws.listing()
                outcome = ws.run(options + ["list", "out", "Y"])
                self.assertEqual(outcome.exit_code, 1)
                self.assertEqual(outcome.stdout, b"")
                lines = outcome.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertIn(named, lines[0])
                self.assertEqual(ws.listing(), before)
                self.assertEqual(outcome.read("out"), b"kept\n")


if __name__ == "__main__":
    unittest.main()

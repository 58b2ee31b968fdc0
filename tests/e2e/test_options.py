"""The options before InFile: --help and --version, refusals of bad options
before anything is touched, "--" ending the options, and the byte identity
of what --threads, --passes and --buffer-size give with the run of one pass
at a time over all passes."""

import os
import re
import unittest

import e2e_support as support
from e2e_support import LOG_NAME, SWAP_NAME, Workspace, make_list, mask_console

RUN_TIMEOUT = 300
REPORT = "Quillfinch report:\n"


def run(ws, args):
    """Runs the tool with exactly these arguments (no suite-wide options)."""
    return support.run_tool(args, ws.path, options=[], timeout=RUN_TIMEOUT)


def workspace_with_input(owner, size=60_000, seed=7):
    ws = Workspace(owner)
    ws.write("a.bin", support.pseudo_random_bytes(size, seed))
    # A repeated block, so that counts above 1 show in the output.
    ws.write("b.bin", b"quillfinch!" * 400)
    ws.write("list", make_list(["a.bin", "b.bin", "a.bin"]))
    return ws


def distinct_in(report):
    """Distinct blocks of one pass report: its trees plus its collisions."""
    trees = re.search(r"Number Of Trees\(GREATER THE BETTER\): ([\d,]+)", report).group(1)
    collisions = re.search(r"Number Of Hash Collisions\(Distinct WORDs - Number Of Trees\): "
                           r"([\d,]+)", report).group(1)
    return int(trees.replace(",", "")) + int(collisions.replace(",", ""))


def reports(log):
    """The log's pass reports, each from its header to the next."""
    return [REPORT + part for part in log.split(REPORT)[1:]]


class HelpAndVersion(unittest.TestCase):

    def test_help_is_the_help_screen_and_the_options(self):
        ws = Workspace(self)
        wrong_count = run(ws, ["only-one"])
        helped = run(ws, ["--help", "ignored", "arguments"])
        self.assertEqual(helped.exit_code, 0)
        self.assertEqual(helped.stderr, b"")
        # The screen of a wrong argument count, then the options.
        self.assertTrue(helped.stdout.startswith(wrong_count.stdout))
        self.assertEqual(ws.listing(), [])
        options = helped.console[helped.console.index("Options (before InFile"):]
        for option in ("--threads=N", "--buffer-size=KB", "--buffer-size=auto", "--passes=LIST",
                       "--summary=FILE", "--histogram=FILE", "--top=N", "--top-file=FILE",
                       "--min-count=N", "--max-count=N", "--quiet", "--progress",
                       "--help", "--version"):
            self.assertIn(option, options)
        self.assertRegex(options, r"Swap mode \(z or Z\) always runs one pass at a time")

    def test_version(self):
        ws = Workspace(self)
        outcome = run(ws, ["--version"])
        self.assertEqual((outcome.exit_code, outcome.stdout, outcome.stderr),
                         (0, b"quillfinch 2.0.0\n", b""))
        self.assertEqual(ws.listing(), [])


class RefusedOptions(unittest.TestCase):
    """Each refusal is one line on standard error and exit 1, before
    anything is created or emptied."""

    CASES = (
        (["--bogus"], "unknown option '--bogus' (see --help)"),
        (["--help=3"], "unknown option '--help=3' (see --help)"),
        (["--threads=abc"], "invalid number of threads 'abc' for '--threads'"),
        (["--threads=-1"], "invalid number of threads '-1' for '--threads'"),
        (["--threads=4097"], "invalid number of threads '4097' for '--threads'"),
        (["--threads", "x"], "invalid number of threads 'x' for '--threads'"),
        (["--passes=0"], "invalid pass list '0' for '--passes'"),
        (["--passes=33"], "invalid pass list '33' for '--passes'"),
        (["--passes=5-2"], "invalid pass list '5-2' for '--passes'"),
        (["--passes=1,,2"], "invalid pass list '1,,2' for '--passes'"),
        (["--passes="], "invalid pass list '' for '--passes'"),
        (["--passes=a-a"], "invalid pass list 'a-a' for '--passes'"),
        (["--passes=1,"], "invalid pass list '1,' for '--passes'"),
        (["--passes=-3"], "invalid pass list '-3' for '--passes'"),
        (["--passes=3-"], "invalid pass list '3-' for '--passes'"),
        (["--buffer-size=12x"], "invalid size '12x' for '--buffer-size'"),
        # Files per block: its options alone, its line form, bad values. A
        # message that ends in a line end is the whole line.
        (["--files-per-block"], "option '--files-per-block' needs TreeMethod Y or Z: its lines "
         "hold the count beside the files\n", "z"),
        (["--files-per-block"], "option '--files-per-block' needs TreeMethod Y or Z: its lines "
         "hold the count beside the files\n", "y"),
        (["--files-per-block", "--min-files=2"], "option '--files-per-block' needs TreeMethod "
         "Y or Z: its lines hold the count beside the files\n", "yes"),
        (["--min-files=2"], "option '--min-files' needs '--files-per-block'\n"),
        (["--min-files=9999999"], "option '--min-files' needs '--files-per-block'\n", "Y"),
        (["--min-files=1"], "option '--min-files' needs '--files-per-block'\n", "Y"),
        (["--files-histogram=fh.txt"], "option '--files-histogram' needs '--files-per-block'\n"),
        (["--top=3", "--top-file=t", "--top-by=files"],
         "option '--top-by=files' needs '--files-per-block'\n"),
        (["--files-per-block", "--min-files=0"],
         "invalid number of files '0' for '--min-files' (1 to 9999999)\n"),
        (["--files-per-block", "--min-files=10000000"],
         "invalid number of files '10000000' for '--min-files' (1 to 9999999)\n"),
        (["--files-per-block", "--min-files=2x"],
         "invalid number of files '2x' for '--min-files' (1 to 9999999)\n"),
        (["--files-per-block", "--min-files="],
         "invalid number of files '' for '--min-files' (1 to 9999999)\n"),
        (["--files-per-block", "--top-by=phrase"],
         "invalid order 'phrase' for '--top-by' (count or files)\n"),
        (["--files-per-block", "--top-by=Files"],
         "invalid order 'Files' for '--top-by' (count or files)\n"),
        (["--files-per-block", "--files-histogram="],
         "option '--files-histogram' needs a file name\n"),
    )

    def test_refusals_touch_nothing(self):
        for case in self.CASES:
            options, message, letter = (case + ("Z",))[:3]
            with self.subTest(options=options, letter=letter):
                ws = workspace_with_input(self, size=3000)
                ws.write("out", b"earlier output\r\n")
                ws.write(SWAP_NAME, b"earlier swap")
                before = ws.listing()
                outcome = run(ws, options + ["list", "out", "1023", letter])
                self.assertEqual(outcome.exit_code, 1)
                self.assertEqual(outcome.stdout, b"")
                err = outcome.stderr.decode()
                self.assertTrue(err.startswith("quillfinch: " + message), err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertEqual(ws.listing(), before)
                self.assertEqual(outcome.read("out"), b"earlier output\r\n")
                self.assertEqual(outcome.read(SWAP_NAME), b"earlier swap")

    def test_two_buffer_sizes_are_refused(self):
        ws = workspace_with_input(self, size=3000)
        outcome = run(ws, ["--buffer-size=auto", "list", "out", "1023", "Y"])
        self.assertEqual(outcome.exit_code, 1)
        self.assertRegex(outcome.stderr.decode(), r"\Aquillfinch: both '--buffer-size' and the "
                         r"positional BufferSize '1023' are given; give one of them\n\Z")
        self.assertIsNone(outcome.read("out"))
        self.assertIsNone(outcome.read(LOG_NAME))


class SameBytesAsOnePassAtATime(unittest.TestCase):
    """What anyone compares: exit code, OutFile, log, console apart from its
    timings (and the swap file in swap mode)."""

    def assert_same_run(self, got, expected, outfile="out"):
        self.assertEqual(got.exit_code, expected.exit_code, got.console[-300:])
        support.assert_same(self, got.read(outfile), expected.read(outfile), "OutFile")
        support.assert_same(self, got.log(), expected.log(), "log")
        support.assert_same(self, mask_console(got.console), mask_console(expected.console),
                            "console (masked)")

    def test_double_dash_ends_the_options(self):
        expected = run(workspace_with_input(self), ["list", "out", "2000", "Y"])
        got = run(workspace_with_input(self), ["--threads", "3", "--", "list", "out", "2000", "Y"])
        self.assert_same_run(got, expected)

    def test_buffer_size_by_name(self):
        expected = run(workspace_with_input(self), ["list", "out", "2000", "Z"])
        got = run(workspace_with_input(self), ["--buffer-size", "2000", "list", "out", "Z"])
        self.assert_same_run(got, expected)
        self.assertEqual(got.read(SWAP_NAME), expected.read(SWAP_NAME))


class PassSelection(unittest.TestCase):

    def test_split_runs_put_together_are_the_whole_run(self):
        splits = (["1-32"], ["1-8,17,30-32", "9-16", "18-29"], ["32", "1-31"], ["2-32", "1"])
        for letter, threads in (("Y", "1"), ("y", "3"), ("Z", "1")):
            whole = run(workspace_with_input(self), ["list", "out", "2000", letter])
            self.assertEqual(whole.exit_code, 0)
            whole_reports = reports(whole.log())
            self.assertEqual(len(whole_reports), 32)
            line = 108 if letter.isupper() else 98
            for split in splits:
                with self.subTest(letter=letter, split=split):
                    chunks, logs = {}, {}
                    for passes in split:
                        part = run(workspace_with_input(self),
                                   ["--passes=" + passes, "--threads=" + threads,
                                    "list", "out", "2000", letter])
                        self.assertEqual(part.exit_code, 0, part.console[-300:])
                        numbers = [int(n) for n in re.findall(r"Pass #(\d+) of 32:", part.console)]
                        self.assertEqual(numbers, sorted(numbers))
                        part_reports = reports(part.log())
                        self.assertEqual(len(part_reports), len(numbers))
                        out, at = part.read("out"), 0
                        for n, report in zip(numbers, part_reports):
                            logs[n] = report
                            length = distinct_in(report) * line
                            chunks[n] = out[at:at + length]
                            at += length
                        self.assertEqual(at, len(out), "OutFile holds only the passes run")
                    self.assertEqual(sorted(chunks), list(range(1, 33)))
                    joined = b"".join(chunks[n] for n in range(1, 33))
                    support.assert_same(self, joined, whole.read("out"), "OutFile")
                    self.assertEqual([logs[n] for n in range(1, 33)], whole_reports)

    def test_selected_passes_with_gaps_hold_exactly_their_lines(self):
        whole = run(workspace_with_input(self), ["list", "out", "2000", "Y"])
        got = run(workspace_with_input(self), ["--passes=3,5-6", "list", "out", "2000", "Y"])
        self.assertEqual(got.exit_code, 0)
        singles = [run(workspace_with_input(self), ["--passes=%d" % p, "list", "out", "2000", "Y"])
                   for p in (3, 5, 6)]
        self.assertEqual(got.read("out"), b"".join(s.read("out") for s in singles))
        lines = set(whole.read("out").split(b"\r\n"))
        self.assertTrue(set(got.read("out").split(b"\r\n")) <= lines)


class SelfSizingArena(unittest.TestCase):
    """--buffer-size=auto gives the OutFile of a run with the advised
    BufferSize, and leaves the swap file at that run's size."""

    def test_auto_matches_the_advised_buffer_size(self):
        for letter in ("Y", "Z", "z"):
            with self.subTest(letter=letter):
                auto = run(workspace_with_input(self, size=200_000),
                           ["--buffer-size=auto", "list", "out", letter])
                self.assertEqual(auto.exit_code, 0, auto.stderr)
                advised = max(int(n.replace(",", "")) for n in
                              re.findall(r"Use next time as third parameter: ([\d,]+)", auto.log()))
                fixed = run(workspace_with_input(self, size=200_000),
                            ["list", "out", str(advised), letter])
                self.assertEqual(fixed.exit_code, 0)
                support.assert_same(self, auto.read("out"), fixed.read("out"), "OutFile")
                if letter in "Zz":
                    self.assertLessEqual(len(auto.read(SWAP_NAME)),
                                         max(advised, 1023) * 1024 + 14)


if __name__ == "__main__":
    unittest.main()

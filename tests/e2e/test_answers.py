"""The answers of a run besides OutFile: the summary (--summary), the count
spectrum (--histogram), the most frequent blocks (--top, --top-file), the
count filters of OutFile (--min-count, --max-count), a run into /dev/null,
--quiet and --progress.

Every figure is checked against answers worked out here from the input
bytes alone (a plain count of every window), and the files a run leaves
against the model's OutFile, console and log."""

import collections
import json
import os
import signal
import subprocess
import time
import unittest

import e2e_support as support
import reference_model as model

COUNT_LIMIT = model.COUNT_CAP
ALL_PASSES = list(range(1, model.PASSES + 1))
ZERO_PASS = 30  # the block of 48 zero bytes falls in pass 30
ZERO_PHRASE = "0" * model.PHRASE_CHARS
RESULT_OPTIONS = ["--summary=summary.json", "--histogram=histogram.txt", "--top=5",
                  "--top-file=top.txt"]
RESULT_FILES = ("summary.json", "histogram.txt", "top.txt")
# Members whose values depend on the command line or the clock only.
VOLATILE = ("arguments", "seconds")
# Long cases that are about one pass, not about passes at once: the suite's
# run with options such as --threads=4 leaves them to the plain run.
one_pass_matter = unittest.skipIf(support.OPTIONS, "about one pass; run without options")


# ---------------------------------------------------------------- expected answers

def block_text(block):
    """A block as the top file writes it for people to read."""
    out = []
    for byte in block:
        if byte == 0x5C:
            out.append("\\\\")
        elif byte == 0x0A:
            out.append("\\n")
        elif byte == 0x0D:
            out.append("\\r")
        elif byte == 0x09:
            out.append("\\t")
        elif 0x20 <= byte <= 0x7E:
            out.append(chr(byte))
        else:
            out.append("\\x%02X" % byte)
    return "".join(out)


class Expected:
    """The answers of a run over the named files (a name listed twice is
    read twice) for the given passes, from a plain count of the windows."""

    def __init__(self, files, names, passes=ALL_PASSES, top=5):
        counts = collections.Counter()
        self.files = len(names)
        self.bytes = sum(len(files[name]) for name in names)
        for name in names:
            data = files[name]
            counts.update(data[i:i + model.BB] for i in range(len(data) - model.BB + 1))
        chosen = set(passes)
        self.blocks = {}
        self.pass_windows = collections.Counter()
        self.pass_distinct = collections.Counter()
        for block, count in counts.items():
            number = (model.phrase_hash_slot(model.phrase_of(block)) >> model.PASS_SHIFT) + 1
            if number not in chosen:
                continue
            self.blocks[block] = count
            self.pass_windows[number] += count
            self.pass_distinct[number] += 1
        self.passes = sorted(chosen)
        self.top = top

    def printed(self, block):
        return min(self.blocks[block], COUNT_LIMIT)

    @property
    def windows(self):
        return sum(self.blocks.values())

    def summary(self, min_count=1, max_count=COUNT_LIMIT):
        distinct = len(self.blocks)
        kept = sum(min_count <= self.printed(b) <= max_count for b in self.blocks)
        return {
            "version": None,
            "passes": self.passes,
            "files": self.files,
            "bytes": self.bytes,
            "windows": self.windows,
            "distinct": distinct,
            "singletons": sum(c == 1 for c in self.blocks.values()),
            "repeated_windows": self.windows - distinct,
            "dedup_ratio": round(self.windows / distinct, 6) if distinct else 0.0,
            "saturated": sum(self.printed(b) == COUNT_LIMIT for b in self.blocks),
            "lines_written": kept,
            "lines_filtered": distinct - kept,
            "min_count": min_count,
            "max_count": max_count,
        }

    def histogram(self):
        rows = collections.Counter(self.printed(b) for b in self.blocks)
        return "".join("%d %d\n" % (count, rows[count]) for count in sorted(rows)).encode()

    def top_lines(self):
        ranked = sorted(self.blocks, key=lambda b: (-self.printed(b), model.phrase_of(b)))
        return "".join("%d\t%s\t%s\n" % (self.printed(b), model.phrase_of(b).decode(),
                                         block_text(b))
                       for b in ranked[:self.top]).encode()


def run_with(testcase, files, list_bytes, options, args):
    """Runs the tool with options before the positional args in a fresh
    workspace, and the model over the same positional args."""
    ws = support.Workspace(testcase)
    ws.write_all(files)
    ws.write("list", list_bytes)
    outcome = ws.run(options + args)
    return outcome, model.simulate(list_bytes, files, model.resolve_options(args))


def assert_console_and_log(testcase, outcome, expected):
    """Exit code, log and masked console equal the model's."""
    testcase.assertEqual(outcome.exit_code, expected.exit_code)
    support.assert_same(testcase, outcome.log(), expected.log, "log")
    support.assert_same(testcase, support.mask_console(outcome.console),
                        support.mask_console(expected.console), "console (masked)")


def summary_of(outcome, name="summary.json"):
    data = outcome.read(name)
    return None if data is None else json.loads(data.decode("utf-8"))


def comparable(summary):
    """The members of a summary that two runs of the same answer share."""
    return {k: v for k, v in summary.items() if k not in VOLATILE and k != "pass_figures"}


# ---------------------------------------------------------------- inputs

def text_files():
    """Text with lines that repeat within and across files."""
    line = b"Repeated lines give repeated blocks; the counts show how often.\n"
    return {"a.txt": line * 6 + b"a line of its own, long enough to hold one window or more\n",
            "b.txt": b"preamble\n" + line * 3,
            "c.txt": b"short\n"}


def tie_files():
    """Four distinct blocks, each seen exactly three times, and some once."""
    blocks = [bytes([65 + k]) * 20 + bytes(range(k, k + 28)) for k in range(4)]
    data = b"|".join(blocks * 3)
    return {"ties.bin": data}


def raw_files():
    """Bytes of every value, backslashes, tabs and line ends among them."""
    data = bytes(range(256)) * 2 + b"\\\t\r\n" * 30 + support.pseudo_random_bytes(300, "raw")
    return {"raw.bin": data, "raw2.bin": data[100:]}


CASES = [
    # name, files, list names
    ("text", text_files(), ["a.txt", "b.txt", "c.txt"]),
    ("a file listed twice", text_files(), ["a.txt", "b.txt", "a.txt"]),
    ("ties", tie_files(), ["ties.bin"]),
    ("non-printable bytes", raw_files(), ["raw.bin", "raw2.bin"]),
    ("files shorter than a window", {"s1": b"x" * 47, "s2": b""}, ["s1", "s2"]),
    ("an empty list", {}, []),
]


class AnswersMatchTheCounts(unittest.TestCase):
    """Summary, histogram and top blocks against the plain count, with
    OutFile, console and log those of the run without the options."""

    def test_every_case_in_every_mode(self):
        for name, files, names in CASES:
            for letter in ("Y", "z"):
                with self.subTest(case=name, letter=letter):
                    self.check_case(files, names, letter)

    def check_case(self, files, names, letter):
        list_bytes = support.make_list(names)
        outcome, model_run = run_with(self, files, list_bytes, RESULT_OPTIONS,
                                      ["list", "out", letter])
        support.assert_run_matches(self, outcome, model_run)
        expected = Expected(files, names)
        summary = summary_of(outcome)
        self.assertEqual(comparable(summary), dict(expected.summary(), version=summary["version"]))
        self.assertEqual(summary["arguments"], support.OPTIONS + RESULT_OPTIONS + ["list", "out", letter])
        self.assertEqual(list(summary)[:3], ["version", "arguments", "passes"])
        figures = summary["pass_figures"]
        self.assertEqual([f["pass"] for f in figures], ALL_PASSES)
        self.assertEqual([f["windows"] for f in figures],
                         [expected.pass_windows[p] for p in ALL_PASSES])
        self.assertEqual([f["distinct"] for f in figures],
                         [expected.pass_distinct[p] for p in ALL_PASSES])
        self.assertEqual([f["arena_bytes"] for f in figures],
                         [p.used for p in model_run.passes])
        self.assertEqual(outcome.read("histogram.txt"), expected.histogram())
        self.assertEqual(outcome.read("top.txt"), expected.top_lines())
        # Without saturation the spectrum accounts for every window.
        rows = [tuple(map(int, row.split())) for row in outcome.read("histogram.txt").splitlines()]
        self.assertEqual(sum(c * b for c, b in rows), summary["windows"])
        self.assertEqual(sum(b for _, b in rows), summary["distinct"])

    def test_ties_rank_by_ascending_hex(self):
        files = tie_files()
        ws = support.Workspace(self)
        ws.write_all(files)
        ws.write("list", b"ties.bin\n")
        outcome = ws.run(["--top=4", "--top-file=top.txt", "list", "out", "Y"])
        self.assertEqual(outcome.exit_code, 0)
        lines = outcome.read("top.txt").decode().splitlines()
        self.assertEqual(len(lines), 4)
        self.assertEqual([line.split("\t")[0] for line in lines], ["3"] * 4)
        phrases = [line.split("\t")[1] for line in lines]
        self.assertEqual(phrases, sorted(phrases))

    def test_top_keeps_fewer_when_there_are_fewer(self):
        ws = support.Workspace(self)
        ws.write("one", b"q" * 49)
        ws.write("list", b"one\n")
        outcome = ws.run(["--top=1000", "--top-file=top.txt", "list", "out", "Y"])
        self.assertEqual(outcome.exit_code, 0)
        self.assertEqual(outcome.read("top.txt"),
                         b"2\t" + b"71" * 48 + b"\t" + b"q" * 48 + b"\n")

    @one_pass_matter
    def test_saturated_counts_sit_at_the_limit(self):
        ws = support.Workspace(self)
        with open(os.path.join(ws.path, "zeros.bin"), "wb") as f:
            f.truncate(10_000_100 + 47)
        ws.write("one.bin", b"\x01" * 60)
        ws.write("list", b"zeros.bin\none.bin\n")
        outcome = ws.run(["--passes=%d" % ZERO_PASS] + RESULT_OPTIONS + ["list", "out", "Y"])
        self.assertEqual(outcome.exit_code, 0)
        summary = summary_of(outcome)
        self.assertEqual(summary["saturated"], 1)
        self.assertEqual(summary["passes"], [ZERO_PASS])
        histogram = outcome.read("histogram.txt").decode().splitlines()
        self.assertEqual(histogram[-1], "%d 1" % COUNT_LIMIT)
        top = outcome.read("top.txt").decode().splitlines()
        self.assertEqual(top[0], "%d\t%s\t%s" % (COUNT_LIMIT, ZERO_PHRASE, "\\x00" * 48))
        # The windows are counted in full even where the count stopped.
        one_pass = (model.phrase_hash_slot(model.phrase_of(b"\x01" * 48)) >> model.PASS_SHIFT) + 1
        self.assertEqual(summary["windows"], 10_000_100 + (13 if one_pass == ZERO_PASS else 0))


class SplitRunsAddUp(unittest.TestCase):
    """Runs whose pass lists split 1-32 give, added up, the whole run's answers."""

    def test_two_halves_and_three_pieces(self):
        files = raw_files()
        files.update(text_files())
        names = ["raw.bin", "a.txt", "raw2.bin", "b.txt"]
        ws = support.Workspace(self)
        ws.write_all(files)
        ws.write("list", support.make_list(names))
        whole = ws.run(["--top=7", "--top-file=top.txt", "--summary=summary.json",
                        "--histogram=histogram.txt", "list", "out", "Y"])
        self.assertEqual(whole.exit_code, 0)
        whole_summary = summary_of(whole)
        whole_histogram = whole.read("histogram.txt")
        whole_top = whole.read("top.txt")
        for pieces in (["1-16", "17-32"], ["1-5,30", "6-29", "31-32"]):
            with self.subTest(pieces=pieces):
                parts = []
                for k, piece in enumerate(pieces):
                    outcome = ws.run(["--passes=" + piece, "--top=7", "--top-file=top%d" % k,
                                      "--summary=s%d" % k, "--histogram=h%d" % k,
                                      "list", "out%d" % k, "Y"])
                    self.assertEqual(outcome.exit_code, 0)
                    parts.append(outcome)
                summaries = [summary_of(p, "s%d" % k) for k, p in enumerate(parts)]
                for member in ("windows", "distinct", "singletons", "saturated",
                               "lines_written", "lines_filtered", "repeated_windows"):
                    self.assertEqual(sum(s[member] for s in summaries), whole_summary[member],
                                     member)
                for member in ("files", "bytes"):
                    self.assertEqual({s[member] for s in summaries}, {whole_summary[member]})
                figures = sorted((f for s in summaries for f in s["pass_figures"]),
                                 key=lambda f: f["pass"])
                self.assertEqual(figures, whole_summary["pass_figures"])
                rows = collections.Counter()
                for k, part in enumerate(parts):
                    for row in part.read("h%d" % k).decode().splitlines():
                        count, blocks = map(int, row.split())
                        rows[count] += blocks
                self.assertEqual("".join("%d %d\n" % (c, rows[c]) for c in sorted(rows)).encode(),
                                 whole_histogram)
                tops = [line for k, part in enumerate(parts)
                        for line in part.read("top%d" % k).decode().splitlines()]
                tops.sort(key=lambda line: (-int(line.split("\t")[0]), line.split("\t")[1]))
                self.assertEqual("".join(line + "\n" for line in tops[:7]).encode(), whole_top)


class CountFilters(unittest.TestCase):
    """--min-count and --max-count keep OutFile's lines of a count range, in
    the order and form of the whole OutFile; console and log stay those of
    the unfiltered run."""

    RANGES = [
        (["--min-count=2"], 2, COUNT_LIMIT),
        (["--max-count=1"], 1, 1),
        (["--min-count=3", "--max-count=6"], 3, 6),
        (["--min-count", "7", "--max-count", "7"], 7, 7),
        (["--min-count=1000"], 1000, COUNT_LIMIT),
    ]

    def test_ranges_in_every_mode(self):
        files = text_files()
        files.update(tie_files())
        names = ["a.txt", "ties.bin", "b.txt", "a.txt"]
        list_bytes = support.make_list(names)
        expected = Expected(files, names)
        for letter in ("Y", "y", "Z"):
            for options, low, high in self.RANGES:
                with self.subTest(letter=letter, options=options):
                    outcome, model_run = run_with(self, files, list_bytes,
                                                  options + ["--summary=summary.json"],
                                                  ["list", "out", letter])
                    assert_console_and_log(self, outcome, model_run)
                    kept = [line for line in self.lines(model_run.outfile, expected, letter)
                            if low <= line[0] <= high]
                    self.assertEqual(outcome.read("out"), b"".join(line[1] for line in kept))
                    summary = summary_of(outcome)
                    self.assertEqual(comparable(summary),
                                     dict(expected.summary(low, high), version=summary["version"]))

    @staticmethod
    def lines(outfile, expected, letter):
        """(count, line) for every line of an unfiltered OutFile."""
        width = 108 if letter in "YZ" else 98
        counts = {model.phrase_of(b): expected.printed(b) for b in expected.blocks}
        for at in range(0, len(outfile), width):
            line = outfile[at:at + width]
            yield counts[line[-98:-2]], line

    def test_threads_place_filtered_passes_end_to_end(self):
        files = raw_files()
        files.update(text_files())
        ws = support.Workspace(self)
        ws.write_all(files)
        ws.write("list", support.make_list(["raw.bin", "a.txt", "raw2.bin", "a.txt"]))
        one = ws.run(["--min-count=2", "list", "out1", "Y"])
        four = ws.run(["--threads=4", "--min-count=2", "list", "out4", "Y"])
        self.assertEqual((one.exit_code, four.exit_code), (0, 0))
        self.assertTrue(one.read("out1"))
        self.assertEqual(one.read("out1"), four.read("out4"))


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

"""The answers of a run besides OutFile: the summary (--summary), the count
spectrum (--histogram), the most frequent blocks (--top, --top-file), in
every mode, for runs split into pieces that add up, and with the count
filters of OutFile (--min-count, --max-count).

Every figure is checked against answers worked out from the input bytes
alone (a plain count of every window, answers_support.py), and the files
a run leaves against the model's OutFile, console and log."""

import collections
import os
import unittest

import e2e_support as support
import reference_model as model
from answers_support import (ALL_PASSES, CASES, COUNT_LIMIT, RESULT_OPTIONS, ZERO_PASS,
                             ZERO_PHRASE, assert_console_and_log, comparable, Expected,
                             one_pass_matter, raw_files, run_with, summary_of, text_files,
                             tie_files)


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


if __name__ == "__main__":
    unittest.main()

"""quillfinch-report over the counted OutFile of a run: the histogram and top
files byte for byte those the run wrote with the same options, the summary
the run's in every member an OutFile can tell, in swap mode, for an
OutFile of some passes or a filtered one, and for counts at or past the
limit."""

import json
import os
import unittest
from typing import Tuple

import e2e_support as support
import reference_model as model
from report_support import (CASES, COUNT_LIMIT, REPORT_RESULTS, RUN_RESULTS, assert_same_answers,
                            raw_files, read_file, run_report, run_tool, text_files)


class SameAnswersAsTheRun(unittest.TestCase):

    def test_every_case(self) -> None:
        for name, files, names in CASES:
            with self.subTest(case=name):
                ws, run = run_tool(self, files, names, RUN_RESULTS)
                assert_same_answers(self, ws, run)

    def test_swap_mode_outfile(self) -> None:
        ws, run = run_tool(self, raw_files(), ["raw.bin", "raw2.bin", "raw.bin"],
                           RUN_RESULTS, "Z")
        assert_same_answers(self, ws, run)

    def test_outfile_of_some_passes(self) -> None:
        ws, run = run_tool(self, raw_files(), ["raw.bin", "raw2.bin"],
                           ["--passes=1-5,30"] + RUN_RESULTS)
        assert_same_answers(self, ws, run)

    def test_filtered_outfile_tells_of_the_lines_it_kept(self) -> None:
        ws, run = run_tool(self, text_files(), ["a.txt", "b.txt"],
                           ["--min-count=3"] + RUN_RESULTS)
        report = run_report(ws, REPORT_RESULTS + ["out"])
        self.assertEqual(report.exit_code, 0, report.stderr)
        kept = [row for row in (run.read("histogram.txt") or b"").splitlines(keepends=True)
                if int(row.split()[0]) >= 3]
        self.assertTrue(kept)
        self.assertEqual(read_file(ws, "r-histogram.txt"), b"".join(kept))
        self.assertEqual(read_file(ws, "r-top.txt"), run.read("top.txt"))

    def test_fewer_blocks_than_the_top_asks_for(self) -> None:
        ws, run = run_tool(self, {"one": b"q" * 49}, ["one"],
                           ["--top=1000", "--top-file=top.txt"])
        report = run_report(ws, ["--top", "1000", "--top-file", "r-top.txt", "out"])
        self.assertEqual((report.exit_code, report.stdout, report.stderr), (0, b"", ""))
        self.assertEqual(read_file(ws, "r-top.txt"), run.read("top.txt"))
        self.assertEqual(read_file(ws, "r-top.txt"),
                         b"2\t" + b"71" * model.BB + b"\t" + b"q" * model.BB + b"\n")
        self.assertEqual(sorted(os.listdir(ws.path)),
                         sorted(["one", "list", "out", "top.txt", "r-top.txt", support.LOG_NAME]))


class SaturatedCounts(unittest.TestCase):
    """A block of 48 zero bytes met as often as the limit, or more often."""

    def saturated_run(self, zero_windows: int) -> Tuple[support.Workspace, support.Outcome]:
        ws = support.Workspace(self)
        # A sparse file: zeros cost nothing to write.
        with open(os.path.join(ws.path, "zeros.bin"), "wb") as f:
            f.truncate(zero_windows + model.BB - 1)
        files = text_files()
        ws.write_all(files)
        ws.write("list", support.make_list(["zeros.bin", "a.txt"]))
        outcome = ws.run(RUN_RESULTS + ["list", "out", "Y"])
        self.assertEqual(outcome.exit_code, 0, outcome.stderr)
        return ws, outcome

    def test_a_count_at_the_limit(self) -> None:
        ws, run = self.saturated_run(COUNT_LIMIT)
        assert_same_answers(self, ws, run)
        members = json.loads(read_file(ws, "r-summary.json") or b"")
        self.assertEqual(members["saturated"], 1)
        histogram = read_file(ws, "r-histogram.txt") or b""
        self.assertTrue(histogram.endswith(b"\n%d 1\n" % COUNT_LIMIT), histogram)
        self.assertTrue((read_file(ws, "r-top.txt") or b"").startswith(
            b"%d\t%s\t%s\n" % (COUNT_LIMIT, b"0" * model.PHRASE_CHARS, b"\\x00" * model.BB)))

    def test_a_count_past_the_limit_counts_as_the_limit(self) -> None:
        beyond = 101
        ws, run = self.saturated_run(COUNT_LIMIT + beyond)
        report = run_report(ws, REPORT_RESULTS + ["out"])
        self.assertEqual(report.exit_code, 0, report.stderr)
        self.assertEqual(read_file(ws, "r-histogram.txt"), run.read("histogram.txt"))
        self.assertEqual(read_file(ws, "r-top.txt"), run.read("top.txt"))
        members = json.loads(read_file(ws, "r-summary.json") or b"")
        run_members = json.loads(run.read("summary.json") or b"")
        for member in ("distinct", "singletons", "saturated"):
            self.assertEqual(members[member], run_members[member], member)
        # The run counted every window; OutFile holds the limit.
        self.assertEqual(members["windows"], run_members["windows"] - beyond)
        self.assertEqual(members["repeated_windows"], run_members["repeated_windows"] - beyond)


if __name__ == "__main__":
    unittest.main()

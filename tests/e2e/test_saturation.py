"""Occurrence counts of one phrase met very often: the padded count field and
its cap at 9,999,999."""

import os
import unittest

import e2e_support as support
import reference_model as model

ZERO_PHRASE = b"0" * 96
ZERO_PASS = 29  # the slot of the phrase of 48 zero bytes lies in pass 30


class Saturation(unittest.TestCase):

    def test_ten_million_equal_windows_and_more(self):
        for windows in (10_000_000, 10_000_101):
            with self.subTest(windows=windows):
                self.check_capped(windows)

    def check_capped(self, windows):
        ws = support.Workspace(self)
        with open(os.path.join(ws.path, "zeros.bin"), "wb") as f:
            f.truncate(windows + 47)
        ws.write("list", b"zeros.bin\n")
        outcome = ws.run(["list", "out", "Y"])
        self.assertEqual(outcome.exit_code, 0)
        self.assertEqual(outcome.read("out"), b"9,999,999\t" + ZERO_PHRASE + b"\r\n")
        reports = outcome.log().split("Quillfinch report:\n")[1:]
        self.assertEqual(len(reports), 32)
        self.assertIn("Number Of Trees(GREATER THE BETTER): 1\n"
                      "Number Of LEAFs(littler THE BETTER) not counting ROOT LEAFs: 0\n"
                      "Highest Tree not counting ROOT Level i.e. CORONA levels(littler THE BETTER): 0\n",
                      reports[ZERO_PASS])
        self.assertTrue(reports[ZERO_PASS].endswith(
            "Total Attempts to Find/Put WORDs into B-trees order 3: 0\n"))
        self.assertEqual(sum("Number Of Trees(GREATER THE BETTER): 0\n" in r for r in reports), 31)
        self.assertIn("Total distinct phrases: 1\n", outcome.console)
        closing = ("Phrase count: %s of them %%d distinct; Done: 64/64\n"
                   % model.grouped(windows))
        self.assertEqual(outcome.console.count(closing % 0), 31)
        self.assertEqual(outcome.console.count(closing % 1), 1)

    def test_counts_below_the_cap(self):
        cases = [(12_345, "Y", b"0,012,345\t" + ZERO_PHRASE + b"\r\n"),
                 (1, "Z", b"0,000,001\t" + ZERO_PHRASE + b"\r\n"),
                 (2_000, "z", ZERO_PHRASE + b"\r\n")]
        for windows, letter, line in cases:
            with self.subTest(windows=windows, letter=letter):
                files = {"zeros.bin": bytes(windows + 47)}
                outcome, expected = support.run_case(self, files, b"zeros.bin\n",
                                                     ["list", "out", letter])
                support.assert_run_matches(self, outcome, expected)
                self.assertEqual(outcome.read("out"), line)


if __name__ == "__main__":
    unittest.main()

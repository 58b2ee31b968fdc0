"""A run over an empty list file: 32 passes that read nothing and sweep empty
tables, written out line by line."""

import unittest

import e2e_support as support
import reference_model as model

ZERO_REPORT = (
    "Quillfinch report:\n"
    "Number Of Hash Collisions(Distinct WORDs - Number Of Trees): 0\n"
    "Number Of Trees(GREATER THE BETTER): 0\n"
    "Number Of LEAFs(littler THE BETTER) not counting ROOT LEAFs: 0\n"
    "Highest Tree not counting ROOT Level i.e. CORONA levels(littler THE BETTER): 0\n"
    "Used value for third parameter in KB: 1,023\n"
    "Use next time as third parameter: 1\n"
    "Total Attempts to Find/Put WORDs into B-trees order 3: 0\n"
)


def empty_pass(number, allocation):
    sweep = "".join("Flushing UNsorted phrases: %03d%%; Shaking trees performance: 00,000,000P/s\r"
                    % ((100 * slot) >> 24) for slot in range(0, 1 << 24, 16384))
    return ("Pass #%d of 32:\n" % number
            + "Size of input file with files for Quillfinching: 0\n"
            + "Allocating HASH memory 134,217,793 bytes ... OK\n"
            + allocation
            + "Bytes per second performance: 0B/s\n"
            + "Phrases per second performance: 0P/s\n"
            + "Time for putting phrases into trees: <S> second(s)\n"
            + sweep
            + "Flushing UNsorted phrases: 100%; Shaking trees performance: 00,000,000P/s\n"
            + "Time for shaking phrases from trees: <S> second(s)\n"
            + "Quillfinch: Current pass done.\n")


class EmptyList(unittest.TestCase):

    def test_thirty_two_empty_passes(self):
        cases = [
            ("Y", "Allocating memory 1MB ... OK\n"),
            ("z", "Allocating/ZEROing 1,047,566 bytes swap file ... OK\n"),
        ]
        for letter, allocation in cases:
            with self.subTest(letter=letter):
                ws = support.Workspace(self)
                ws.write("list", b"")
                outcome = ws.run(["list", "out", letter])
                self.assertEqual(outcome.exit_code, 0)
                expected = (model.BANNER
                            + "".join(empty_pass(n, allocation) for n in range(1, 33))
                            + "\nTotal memory needed for one pass: 32KB\n"
                            + "Total distinct phrases: 0\n"
                            + "Total time: <S> second(s)\n"
                            + "Total performance: 0P/s i.e. phrases per second\n"
                            + "Quillfinch: Done.\n")
                # With nothing read every rate is 0 whatever the durations.
                support.assert_same(self, support.mask_console(outcome.console, rates=False),
                                    expected, "console")
                self.assertEqual(outcome.log(), ZERO_REPORT * 32)
                self.assertEqual(outcome.read("out"), b"")
                swap = outcome.read(support.SWAP_NAME)
                if letter == "z":
                    self.assertEqual(swap, model.SWAP_SIGNATURE + bytes(1023 * 1024))
                else:
                    self.assertIsNone(swap)
                model_run = model.simulate(b"", {}, model.resolve_options(["list", "out", letter]))
                support.assert_run_matches(self, outcome, model_run)


if __name__ == "__main__":
    unittest.main()

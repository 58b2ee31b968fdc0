"""The files of a run: the list file, OutFile, the log and the input files
named in the list, when they are missing, unwritable or already there."""

import os
import unittest

import e2e_support as support
import reference_model as model


class FileFailures(unittest.TestCase):

    def test_list_file_missing(self):
        ws = support.Workspace(self)
        ws.write("out", b"stale\r\n")
        outcome = ws.run(["nolist", "out", "Y"])
        self.assertEqual(outcome.exit_code, 1)
        self.assertEqual(outcome.console,
                         model.BANNER + "Pass #1 of 32:\nQuillfinch: Can't open file nolist \n")
        self.assertEqual(outcome.read("out"), b"", "OutFile is emptied before pass 1")
        self.assertIsNone(outcome.read(support.LOG_NAME))

    def test_outfile_cannot_be_created(self):
        ws = support.Workspace(self)
        ws.write("list", b"")
        outcome = ws.run(["list", "nodir/out", "Y"])
        self.assertEqual(outcome.exit_code, 1)
        self.assertEqual(outcome.console,
                         model.BANNER + "Quillfinch: Can't create file nodir/out \n")
        self.assertEqual(ws.listing(), ["list"])

    def test_log_or_swap_file_cannot_be_opened(self):
        # A directory in the way of the file.
        cases = [
            (support.LOG_NAME, "Y", "Quillfinch: Can't open file Quillfinch.LOG.\n"),
            (support.SWAP_NAME, "Z",
             "Allocating HASH memory 134,217,793 bytes ... OK\n"
             "Quillfinch: Can't create file 'Quillfinch_64bit.swp'.\n"),
        ]
        for blocked, letter, ending in cases:
            with self.subTest(blocked=blocked):
                ws = support.Workspace(self)
                ws.write("list", b"")
                ws.write("out", b"stale\r\n")
                os.mkdir(os.path.join(ws.path, blocked))
                outcome = ws.run(["list", "out", letter])
                self.assertEqual(outcome.exit_code, 1)
                self.assertEqual(outcome.console,
                                 model.BANNER + "Pass #1 of 32:\n"
                                 "Size of input file with files for Quillfinching: 0\n" + ending)
                self.assertEqual(outcome.read("out"), b"")
                if blocked == support.SWAP_NAME:
                    self.assertEqual(outcome.read(support.LOG_NAME), b"")

    def test_input_file_missing(self):
        files = {"a.bin": support.pseudo_random_bytes(5000, "present"),
                 "c.bin": support.pseudo_random_bytes(700, "never read")}
        listing = b"a.bin\nmissing.bin\nc.bin\n"
        outcome, expected = support.run_case(self, files, listing, ["list", "out", "Y"])
        support.assert_run_matches(self, outcome, expected)
        self.assertTrue(outcome.console.endswith(
            "Done: 64/64\nQuillfinch: Can't open file missing.bin \n"))
        self.assertEqual(outcome.log(), "Quillfinch report:\n")
        self.assertEqual(outcome.read("out"), b"")


class ExistingFiles(unittest.TestCase):

    def test_outfile_emptied_and_log_appended(self):
        data = support.pseudo_random_bytes(20000, "existing")
        ws = support.Workspace(self)
        ws.write("a.bin", data)
        ws.write("list", b"a.bin\n")
        ws.write("out", b"old line that must go\r\n" * 50)
        earlier = b"Quillfinch report:\nlines of an earlier run\n"
        ws.write(support.LOG_NAME, earlier)
        expected = model.simulate(b"a.bin\n", {"a.bin": data},
                                  model.resolve_options(["list", "out", "y"]))
        for run in (1, 2):
            with self.subTest(run=run):
                outcome = ws.run(["list", "out", "y"])
                support.assert_same(self, outcome.read("out"), expected.outfile, "OutFile")
                support.assert_same(self, outcome.log(),
                                    earlier.decode() + expected.log * run, "log")
                support.assert_same(self, support.mask_console(outcome.console),
                                    support.mask_console(expected.console), "console")
                self.assertEqual(outcome.exit_code, 0)


if __name__ == "__main__":
    unittest.main()

"""The command line: argument count, the help screen, the TreeMethod letter
and BufferSize."""

import unittest

import e2e_support as support
import reference_model as model

# The help screen, as the build embeds it in the tool: its one source.
HELP_SCREEN = (support.REPO_ROOT / "src" / "cli" / "text" / "help_screen.txt").read_bytes()


class WrongArgumentCount(unittest.TestCase):

    def test_banner_then_help_screen_and_nothing_created(self):
        for args in ([], ["list"], ["list", "out", "4096", "D", "Y", "extra"]):
            with self.subTest(args=args):
                ws = support.Workspace(self)
                ws.write("list", b"")
                outcome = ws.run(args)
                self.assertEqual(outcome.exit_code, 1)
                self.assertEqual(ws.listing(), ["list"], "the run must create no file")
                self.assertEqual(outcome.stdout, model.BANNER.encode("latin-1") + HELP_SCREEN,
                                 "the help screen does not depend on the arguments")
                self.assertEqual(outcome.stderr, b"")


class RejectedTreeMethod(unittest.TestCase):
    """A rejected TreeMethod shows the header of pass 1 and the list's size
    first, and creates the log; it leaves OutFile as it was, and tells on
    standard error how to mend the command line."""

    ADD = "; add Y (in memory) or Z (in a swap file) as the last argument\n"

    def test_rejection_after_the_first_pass_header(self):
        cases = [
            # arguments, the reason on standard error
            (["list", "out", "4096"],
             "not one of y, Y, z, Z ('4096', read as both BufferSize and TreeMethod)"),
            (["list", "out", "X"], "not one of y, Y, z, Z ('X')"),
            (["list", "out"], "missing"),                  # the documented default X
            (["list", "out", "4096", "D", "x"], "not one of y, Y, z, Z ('x')"),
            (["list", "out", "2048", ""], "not one of y, Y, z, Z ('')"),
            (["list", "out", "2048", "y", "Q"], "not one of y, Y, z, Z ('Q')"),
        ]
        listing = b"a.bin\r\nb.bin\n"
        for args, reason in cases:
            for before in (b"left over from before\r\n", None):
                with self.subTest(args=args, outfile_before=before):
                    ws = support.Workspace(self)
                    ws.write("list", listing)
                    ws.write("a.bin", bytes(100))
                    ws.write("b.bin", bytes(100))
                    if before is not None:
                        ws.write("out", before)
                    outcome = ws.run(args)
                    self.assertEqual(outcome.exit_code, 1)
                    self.assertEqual(outcome.console,
                                     model.BANNER + "Pass #1 of 32:\n"
                                     "Size of input file with files for Quillfinching: 13\n"
                                     + model.REJECTED_LETTER)
                    self.assertEqual(outcome.stderr.decode(),
                                     "quillfinch: TreeMethod: " + reason + self.ADD)
                    self.assertEqual(outcome.read("out"), before, "OutFile is as it was")
                    self.assertEqual(outcome.read(support.LOG_NAME), b"",
                                     "the log is created, empty")
                    self.assertIsNone(outcome.read(support.SWAP_NAME))


class AcceptedOptions(unittest.TestCase):
    """Storage mode, output form and BufferSize as the whole run shows them."""

    def test_letters_and_buffer_sizes(self):
        data = support.pseudo_random_bytes(300, "options")
        cases = [
            # arguments, console allocation line, BufferSize in the log
            (["list", "out", "Z"], "Allocating/ZEROing 1,047,566 bytes swap file ... OK\n", "1,023"),
            (["list", "out", "4096", "y"], "Allocating memory 5MB ... OK\n", "4,096"),
            (["list", "out", "4096", "D", "Y"], "Allocating memory 5MB ... OK\n", "4,096"),
            (["list", "out", "500", "Y"], "Allocating memory 1MB ... OK\n", "1,023"),
            (["list", "out", "-5", "Y"], "Allocating memory 1MB ... OK\n", "1,023"),
            (["list", "out", "1024", "Y"], "Allocating memory 2MB ... OK\n", "1,024"),
            (["list", "out", "2048KB", "Y"], "Allocating memory 3MB ... OK\n", "2,048"),
            (["list", "out", "Yes"], "Allocating memory 1MB ... OK\n", "1,023"),
            (["list", "out", " +1500", "zeta"], "Allocating/ZEROing 1,536,014 bytes swap file ... OK\n", "1,500"),
            (["list", "out", "3000", "A", "Zebra"], "Allocating/ZEROing 3,072,014 bytes swap file ... OK\n", "3,000"),
        ]
        for args, allocation, kb in cases:
            with self.subTest(args=args):
                outcome, expected = support.run_case(self, {"a.bin": data}, b"a.bin\n", args)
                support.assert_run_matches(self, outcome, expected)
                self.assertEqual(outcome.console.count(allocation), 32)
                self.assertEqual(outcome.log().count("Used value for third parameter in KB: %s\n" % kb), 32)
                counted = args[-1][0] in "YZ"
                first = outcome.read("out").split(b"\r\n")[0]
                self.assertEqual(len(first), 106 if counted else 96)
                swap = outcome.read(support.SWAP_NAME)
                if args[-1][0] in "Zz":
                    self.assertEqual(len(swap), model.resolve_options(args).buffer_kb * 1024 + 14)
                else:
                    self.assertIsNone(swap)


if __name__ == "__main__":
    unittest.main()

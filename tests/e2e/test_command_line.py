"""The command line: argument count, the help screen, the TreeMethod letter
and BufferSize."""

import unittest

import e2e_support as support
import reference_model as model

BANNER_LINES = model.BANNER.splitlines()
HELP_LINES = 213

USAGE = [
    "Usage: Quillfinch InFile OutFile [BufferSize] [SortMethod] [TreeMethod]",
    "      <InFile>: Input file with files for Quillfinching, in WINDOWS console",
    "                you can create it by 'E:\\TEXTBASE>dir *.txt/s/b>Quillfinch.lst'",
    "      <OutFile>: Output WORDLIST(sorted since r.9, CRLF) file",
    "      <BufferSize>: Optional Dynamic RAM buffer in KB, default(and minimum",
    "                    in the same time) is 1023, i.e. omit or specify greater one",
    "      <SortMethod>: Optional Sort Method, default is 'D',",
    "                    A - InsertionSort",
    "                    B - InsertionX26Sort",
    "                    C - MultiKeyQuickSortSort",
    "                    D - MultiKeyQuickSortX26Sort'",
    "      <TreeMethod>: Optional Tree Method, default is 'X',",
    "                    X - Binary-Search-Trees",
    "                    y - B-Trees of order 3, INTERNAL/fast memory digitless i.e. no repetitions, 64bit addressing!",
    "                    Y - B-Trees of order 3, INTERNAL/fast memory, 64bit addressing!",
    "                    z - B-Trees of order 3, EXTERNAL/slow memory digitless i.e. no repetitions, 64bit addressing!",
    "                    Z - B-Trees of order 3, EXTERNAL/slow memory, 64bit addressing!",
]

NOTE_LABELS = ["Note%s" % c for c in "123456789ABCDEFGHIJKLMNOPQRST"]


def leading_blanks(line):
    return len(line) - len(line.lstrip(" "))


class WrongArgumentCount(unittest.TestCase):

    def test_banner_then_help_screen_and_nothing_created(self):
        screens = []
        for args in ([], ["list"], ["list", "out", "4096", "D", "Y", "extra"]):
            with self.subTest(args=args):
                ws = support.Workspace(self)
                ws.write("list", b"")
                outcome = ws.run(args)
                self.assertEqual(outcome.exit_code, 1)
                self.assertEqual(ws.listing(), ["list"], "the run must create no file")
                text = outcome.console
                self.assertTrue(text.endswith("\n"))
                lines = text[:-1].split("\n")
                self.assertEqual(lines[:7], BANNER_LINES)
                self.assertEqual(len(lines), 7 + HELP_LINES)
                help_lines = lines[7:]
                self.assertNotIn("\r", text)
                self.assertEqual(help_lines[0], "")
                notes = help_lines[2:189]
                self.assertEqual([l.split(":")[0] for l in notes if l.startswith("Note")],
                                 NOTE_LABELS)
                for quoted in ("Note2: Run it without parameters to get usage and short notes.",
                               "Note7: File Quillfinch.LOG is a log, where new statistics are appended.",
                               "NoteI: In revision 14- the resultant wordlist is NOT sorted when 'Z' is used."):
                    self.assertIn(quoted, notes)
                indents = {}
                for line in notes:
                    if not line.startswith("Note"):
                        indents[leading_blanks(line)] = indents.get(leading_blanks(line), 0) + 1
                self.assertEqual(indents, {7: 187 - 29 - 46 - 2, 2: 45, 3: 1, 13: 2})
                self.assertEqual(help_lines[189], "")
                self.assertEqual(help_lines[190:207], USAGE)
                self.assertEqual(help_lines[207], "")
                self.assertEqual(help_lines[208], "Have a nice Quillfinching.")
                self.assertEqual(help_lines[211], "")
                self.assertEqual(help_lines[212],
                                 "Quillfinch_BBhex, revision A, Building-Blocks-HEX-dumper.")
                screens.append(text)
        self.assertEqual(len(set(screens)), 1, "the help screen does not depend on the arguments")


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

"""OutFile is never one of the run's other files: not the log, the list, an
input, the swap file or the console, by any name (the same name, a
symbolic link, a hard link). Each is refused before anything is emptied,
with one line on the console and one on standard error, exit code 1, and
OutFile and the other file left as they were, whatever --threads says.

A run refused for what its arguments show (no TreeMethod, or a rejected
one) leaves OutFile as it was too, and a FIFO is refused on the console as
well as on standard error."""

import os
import subprocess
import tempfile
import unittest

import e2e_support as support
import reference_model as model
from e2e_support import read_file as read

THREAD_COUNTS = ("--threads=1", "--threads=4", "--threads=32")
WAIT = 120
KB = "30000"
CONSOLE_START = "Quillfinch: Can't write OutFile "
ERROR_END = "; name another OutFile\n"
INPUT = support.pseudo_random_bytes(40_000, "guarded input")
OTHER = support.pseudo_random_bytes(20_000, "second input")
LOG_TEXT = b"Quillfinch report:\nan earlier run's report\n"
SWAP_TEXT = b"an earlier swap file"


def run_in(directory, args, stdout=subprocess.PIPE):
    """Runs the tool in directory; (exit code, console, standard error)."""
    completed = subprocess.run([support.BINARY] + list(args), cwd=directory, stdout=stdout,
                               stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                               timeout=WAIT, check=False)
    console = completed.stdout.decode("latin-1") if completed.stdout is not None else ""
    return completed.returncode, console, completed.stderr.decode("latin-1")


def snapshot(directory):
    """Every file of directory with its bytes (links as their targets)."""
    files = {}
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        if os.path.islink(path):
            files[name] = ("link", os.readlink(path))
        else:
            with open(path, "rb") as f:
                files[name] = ("file", f.read())
    return files


class OutFileIsAnotherFileOfTheRun(unittest.TestCase):

    def workspace(self):
        ws = support.Workspace(self)
        ws.write("a.bin", INPUT)
        ws.write("b.bin", OTHER)
        ws.write("list", support.make_list(["a.bin", "b.bin"]))
        ws.write(support.LOG_NAME, LOG_TEXT)
        return ws.path

    def test_refused_before_anything_is_touched(self):
        # name, how the workspace is made ready, OutFile, TreeMethod, what
        # the console line says OutFile is, the standard-error line's middle
        cases = (
            ("the log", None, support.LOG_NAME, "Y",
             "the log Quillfinch.LOG", ": OutFile is the log Quillfinch.LOG"),
            ("the log, linked", ("symlink", support.LOG_NAME, "l.out"), "l.out", "Y",
             "the log Quillfinch.LOG", ": OutFile is the log Quillfinch.LOG"),
            ("the list", None, "list", "Y", "the list file", ": OutFile is the list file"),
            ("the list, linked", ("symlink", "list", "l.out"), "l.out", "Y",
             "the list file", ": OutFile is the list file"),
            ("the list, hard linked", ("link", "list", "l.out"), "l.out", "y",
             "the list file", ": OutFile is the list file"),
            ("an input", None, "b.bin", "Y", "input file b.bin",
             None),
            ("an input, hard linked", ("link", "a.bin", "a.out"), "a.out", "Z",
             "input file a.bin", None),
            ("the swap file", ("write", support.SWAP_NAME), support.SWAP_NAME, "Z",
             "the swap file Quillfinch_64bit.swp",
             ": OutFile is the swap file Quillfinch_64bit.swp"),
            ("the swap file, not yet made", None, support.SWAP_NAME, "z",
             "the swap file Quillfinch_64bit.swp",
             ": OutFile is the swap file Quillfinch_64bit.swp"),
        )
        for name, prepare, out, letter, what, error_middle in cases:
            for threads in THREAD_COUNTS:
                with self.subTest(case=name, threads=threads):
                    d = self.workspace()
                    if prepare is not None and prepare[0] == "symlink":
                        os.symlink(prepare[1], os.path.join(d, prepare[2]))
                    elif prepare is not None and prepare[0] == "link":
                        os.link(os.path.join(d, prepare[1]), os.path.join(d, prepare[2]))
                    elif prepare is not None:
                        with open(os.path.join(d, prepare[1]), "wb") as f:
                            f.write(SWAP_TEXT)
                    before = snapshot(d)
                    code, console, err = run_in(d, [threads, "list", out, KB, letter])
                    self.assertEqual(code, 1, err)
                    self.assertEqual(console, model.BANNER + CONSOLE_START + out + ": it is "
                                     + what + ".\n")
                    if error_middle is None:
                        listed = what.split()[-1]
                        expected = "quillfinch: %s: input file is OutFile %s%s" % (listed, out,
                                                                                  ERROR_END)
                    else:
                        expected = "quillfinch: " + out + error_middle + ERROR_END
                    self.assertEqual(err, expected)
                    self.assertEqual(snapshot(d), before, "nothing made, emptied or changed")

    def test_an_outfile_that_is_an_input_is_never_made(self):
        # The list names a file that is missing, under OutFile's name: the
        # run would make it and then read it.
        for threads in THREAD_COUNTS:
            with self.subTest(threads=threads):
                d = self.workspace()
                with open(os.path.join(d, "list"), "wb") as f:
                    f.write(support.make_list(["a.bin", "new.out"]))
                before = snapshot(d)
                code, console, err = run_in(d, [threads, "list", "new.out", KB, "Y"])
                self.assertEqual(code, 1)
                self.assertEqual(console, model.BANNER + CONSOLE_START
                                 + "new.out: it is input file new.out.\n")
                self.assertEqual(err, "quillfinch: new.out: input file is OutFile new.out"
                                 + ERROR_END)
                self.assertEqual(snapshot(d), before)

    def test_console_as_outfile(self):
        # Standard output (or error) redirected to the regular file that
        # OutFile names: the console's text would be written over by lines.
        for stream in ("stdout", "stderr"):
            for threads in THREAD_COUNTS:
                with self.subTest(stream=stream, threads=threads):
                    d = self.workspace()
                    console_path = os.path.join(d, "console.txt")
                    with open(console_path, "wb") as console_file:
                        console_file.write(b"kept\n")
                    with open(console_path, "ab") as console_file:
                        if stream == "stdout":
                            completed = subprocess.run(
                                [support.BINARY, threads, "list", "/dev/stdout", KB, "Y"], cwd=d,
                                stdout=console_file, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, timeout=WAIT, check=False)
                            what, err = "the console (standard output)", completed.stderr
                        else:
                            completed = subprocess.run(
                                [support.BINARY, threads, "list", "/dev/stderr", KB, "Y"], cwd=d,
                                stdout=subprocess.PIPE, stderr=console_file,
                                stdin=subprocess.DEVNULL, timeout=WAIT, check=False)
                            what, err = "standard error", None
                    self.assertEqual(completed.returncode, 1)
                    with open(console_path, "rb") as f:
                        written = f.read().decode("latin-1")
                    name = "/dev/" + stream
                    line = CONSOLE_START + name + ": it is " + what + ".\n"
                    error = "quillfinch: " + name + ": OutFile is " + what + ERROR_END
                    if stream == "stdout":
                        self.assertEqual(written, "kept\n" + model.BANNER + line)
                        self.assertEqual(err.decode("latin-1"), error)
                    else:
                        self.assertEqual(completed.stdout.decode("latin-1"), model.BANNER + line)
                        self.assertEqual(written, "kept\n" + error)

    def test_null_device_and_a_terminal_stay_sinks(self):
        # /dev/null as OutFile while the console also goes there: no
        # refusal, the run ends as ever.
        d = self.workspace()
        with open(os.devnull, "wb") as null:
            completed = subprocess.run([support.BINARY, "list", os.devnull, KB, "Y"], cwd=d,
                                       stdout=null, stderr=subprocess.PIPE,
                                       stdin=subprocess.DEVNULL, timeout=WAIT, check=False)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.assertEqual(completed.stderr, b"")


class RefusedByItsArguments(unittest.TestCase):
    """A run whose arguments already show that it will be refused changes
    no OutFile, and makes none."""

    def test_outfile_as_it_was(self):
        for args in (["list", "keep.out"], ["list", "keep.out", "4096"],
                     ["list", "keep.out", "4096", "X"]):
            for before in (b"precious\n", None):
                with self.subTest(args=args, before=before):
                    ws = support.Workspace(self)
                    ws.write("a.bin", INPUT)
                    ws.write("list", support.make_list(["a.bin"]))
                    if before is not None:
                        ws.write("keep.out", before)
                    code, console, err = run_in(ws.path, args)
                    self.assertEqual(code, 1)
                    self.assertTrue(console.endswith(model.REJECTED_LETTER), console[-200:])
                    self.assertIn("as the last argument\n", err)
                    self.assertEqual(read(ws.path, "keep.out"), before)

    def test_outfile_that_cannot_be_made_is_still_told_first(self):
        ws = support.Workspace(self)
        ws.write("list", support.make_list(["a.bin"]))
        code, console, _ = run_in(ws.path, ["list", "no/such/folder/out"])
        self.assertEqual(code, 1)
        self.assertEqual(console, model.BANNER + "Quillfinch: Can't create file no/such/folder/out \n")


class FifoOutFile(unittest.TestCase):

    def test_refused_on_the_console_and_on_standard_error(self):
        with tempfile.TemporaryDirectory(prefix="quillfinch-e2e-") as d:
            with open(os.path.join(d, "list"), "wb") as f:
                f.write(support.make_list([]))
            os.mkfifo(os.path.join(d, "fifo"))
            for threads in THREAD_COUNTS:
                with self.subTest(threads=threads):
                    code, console, err = run_in(d, [threads, "list", "fifo", KB, "Y"])
                    self.assertEqual(code, 1)
                    self.assertEqual(console, model.BANNER + CONSOLE_START
                                     + "fifo: it is a FIFO or socket, not a file.\n")
                    self.assertEqual(err, "quillfinch: fifo: is a FIFO or socket, not a file\n")


if __name__ == "__main__":
    unittest.main()

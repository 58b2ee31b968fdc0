"""A swap file held by another run: a second run in swap mode in the same
folder is refused and leaves the first run's swap file and OutFile alone."""

import os
import signal
import subprocess
import tempfile
import unittest

from e2e_support import BINARY, SWAP_NAME
from fault_support import (DONE, FAILURE, RUN_TIMEOUT, fresh_dir, list_of, pass_headers,
                           random_bytes, read, Reference, run_tool, stop_process_at_cleanup,
                           wait_until, write)


class SwapFileHeldByAnotherRun(unittest.TestCase):

    def test_second_swap_run_is_refused(self):
        d = fresh_dir(self)
        kb = 26000
        write(d, "big.bin", random_bytes(3_000_000, 7))
        write(d, "list", list_of(["big.bin"]))
        write(d, "small.bin", random_bytes(300, 8))
        write(d, "list2", list_of(["small.bin"]))
        expected = Reference(self, {"big.bin": read(d, "big.bin"), "list": read(d, "list")},
                             ["list", "mem.out", str(kb), "Y"]).outfile

        console_file = tempfile.TemporaryFile()
        self.addCleanup(console_file.close)
        first = subprocess.Popen([BINARY, "list", "swap.out", str(kb), "Z"], cwd=d,
                                 stdin=subprocess.DEVNULL, stdout=console_file,
                                 stderr=subprocess.STDOUT)

        stop_process_at_cleanup(self, first)

        # Freeze the first run as soon as its swap file is set up, so that it
        # holds the file for as long as the second run needs.
        swap = os.path.join(d, SWAP_NAME)
        size = kb * 1024 + 14
        wait_until(self, first, lambda: os.path.exists(swap) and os.path.getsize(swap) == size,
                   "its swap file was set up")
        os.kill(first.pid, signal.SIGSTOP)
        self.assertIsNone(first.poll(), "the first run is still there")

        try:
            for letter in ("Z", "z"):
                with self.subTest(second=letter):
                    code, console, _ = run_tool(["list2", "second.out", "1023", letter], d, timeout=30)
                    self.assertEqual(code, 1, console[-300:])
                    self.assertTrue(console.endswith(
                        FAILURE + "Swap file '%s' is in use by another run.\n" % SWAP_NAME),
                        console[-300:])
                    # Refused before anything is emptied or created.
                    self.assertEqual(pass_headers(console), [])
                    self.assertIsNone(read(d, "second.out"))
        finally:
            os.kill(first.pid, signal.SIGCONT)

        self.assertEqual(first.wait(timeout=RUN_TIMEOUT), 0)
        console_file.seek(0)
        self.assertTrue(console_file.read().endswith(DONE.encode()))
        out = read(d, "swap.out")
        self.assertTrue(out == expected, "the first run's OutFile differs from a memory-mode run "
                        "(%d vs %d bytes)" % (len(out), len(expected)))


if __name__ == "__main__":
    unittest.main()

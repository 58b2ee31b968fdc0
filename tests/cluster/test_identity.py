"""The files of a run checked across its tasks: an input rewritten in
place, an input replaced by another file, the list itself changed, each
after the first tasks have ended, ends the run with the tool's message and
exit code, OutFile holding exactly the whole parts before; and the
comparison of a task's report with the run's record, case by case."""

import os
import unittest

import cluster_support as support
from quillfinch_dask.identity import InputRecord

TASKS = "32"             # one pass a task, one worker: the tasks run in pass order
CHANGED_AT = "5"         # the task at whose start the file is changed
PASSES_BEFORE = "1-4"    # what OutFile then holds
BUFFER_KB = "3000"
NEXT_REPORT = b"Use next time as third parameter: "

# A --tool in front of the real binary: at the start of the task of
# CHANGED_AT, before the real tool starts, once, it changes a file: the
# tasks before it have ended with the file as it was, the tool of this
# one and of those after it read it as it is now.
WRAPPER = r'''#!/usr/bin/python3
import os, sys
REAL, MARK, ACTION, TARGET, AT = %(real)r, %(mark)r, %(action)r, %(target)r, %(at)r
SECOND_NS = 10 ** 9
args = sys.argv[1:]
passes = next((a.split("=", 1)[1] for a in args if a.startswith("--passes=")), None)
if passes == AT:
    try:
        os.close(os.open(MARK, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        first = True
    except FileExistsError:
        first = False
    if first:
        st = os.stat(TARGET)
        with open(TARGET, "rb") as f:
            data = f.read()
        if ACTION == "rewrite":        # same size, other bytes, later time
            with open(TARGET, "r+b") as f:
                f.write(bytes(reversed(data)))
            os.utime(TARGET, ns=(st.st_atime_ns, st.st_mtime_ns + SECOND_NS))
        elif ACTION == "replace":      # the same bytes in another file
            with open(TARGET + ".new", "wb") as f:
                f.write(data)
            os.replace(TARGET + ".new", TARGET)
        elif ACTION == "touch":        # the same file and bytes, a later time
            os.utime(TARGET, ns=(st.st_atime_ns, st.st_mtime_ns + SECOND_NS))
os.execv(REAL, [REAL] + args)
'''

# (case, file changed as the list names it, what is done to it)
CHANGES = [
    ("input rewritten in place", "words.txt", "rewrite"),
    ("input replaced by another file", "noise.bin", "replace"),
    ("list rewritten", "list", "rewrite"),
    ("list touched", "list", "touch"),
]


class ChangedBetweenTasks(unittest.TestCase):

    def test_a_changed_file_ends_the_run_after_the_whole_parts_before(self):
        for case, name, action in CHANGES:
            with self.subTest(case):
                site = support.Site(self)
                site.write("words.txt", support.text_like_bytes(30000, "identity"))
                site.write("noise.bin", support.pseudo_random_bytes(20000, "identity"))
                # The list's lines the same size when reversed.
                site.write("list", b"words.txt\n\nnoise.bin\n")
                before = site.run_single(["--passes=" + PASSES_BEFORE, "list", "out",
                                          BUFFER_KB, "Y"])
                self.assertEqual(before.exit_code, 0, before.stderr)
                wrapper = os.path.join(site.root, "quillfinch-changing-a-file")
                with open(wrapper, "w") as f:
                    f.write(WRAPPER % {"real": support.BINARY,
                                       "mark": os.path.join(site.root, "changed"),
                                       "action": action,
                                       "target": os.path.join(site.dask, name),
                                       "at": CHANGED_AT})
                os.chmod(wrapper, 0o755)
                dask = site.run_runner(["--local-workers", "1", "--tasks", TASKS,
                                        "--tool", wrapper], ["list", "out", BUFFER_KB, "Y"])
                self.assertTrue(os.path.exists(os.path.join(site.root, "changed")),
                                "the file was not changed")
                self.assertEqual(dask.exit_code, 1, dask.stderr)
                self.assertTrue(dask.stdout.endswith(
                    b"\nQuillfinch: Failure! File %s changed during the run\n"
                    % name.encode()), dask.stdout[-300:])
                self.assertIn(b"out holds passes %s\n" % PASSES_BEFORE.encode(), dask.stdout)
                self.assertEqual(dask.stderr,
                                 b"quillfinch: %s: changed during the run\n" % name.encode())
                support.assert_same(self, dask.read("out"), before.read("out"), "OutFile")
                log = dask.read(support.LOG_NAME)
                self.assertTrue(log.startswith(support.EARLIER_LOG))
                self.assertEqual(log.count(NEXT_REPORT), 4, "reports in the log")
                self.assertEqual(sorted(n for n in os.listdir(site.dask)
                                        if n.startswith(".quillfinch")), [],
                                 "scratch folder left")
                support.assert_no_leftover(self, dask)


def statement(*identities):
    return [None if i is None else list(i) for i in identities]


class FirstChange(unittest.TestCase):
    """InputRecord.first_change over a table of task reports."""

    def test_reports_against_the_record(self):
        record = InputRecord()
        record.paths = ["/l", "/a", "/b"]
        record.names = {"/l": "list", "/a": "a", "/b": "b"}
        record.identities = {"/l": (1, 10, 5, 100), "/a": (1, 11, 7, 200), "/b": None}
        same_l, same_a = (1, 10, 5, 100), (1, 11, 7, 200)
        cases = [
            ("all as recorded", {"/l": statement(same_l, same_l),
                                 "/a": statement(same_a, same_a),
                                 "/b": statement(None, None)}, None),
            ("changed before the task", {"/l": statement(same_l, same_l),
                                         "/a": statement((1, 11, 7, 201), (1, 11, 7, 201))},
             "a"),
            ("changed during the task", {"/a": statement(same_a, (1, 11, 7, 300))}, "a"),
            ("another inode", {"/a": statement(same_a, (1, 12, 7, 200))}, "a"),
            ("another device", {"/a": statement((2, 11, 7, 200), same_a)}, "a"),
            ("another size", {"/a": statement(same_a, (1, 11, 8, 200))}, "a"),
            ("gone", {"/a": statement(same_a, None)}, "a"),
            ("appeared", {"/b": statement(None, (1, 13, 1, 1))}, "b"),
            ("the first in the record's order", {"/a": statement(same_a, None),
                                                 "/l": statement(same_l, None)}, "list"),
            ("a file the task did not open", {}, None),
            ("a file the record does not hold", {"/c": statement(None, (1, 1, 1, 1))}, None),
        ]
        for case, report, expected in cases:
            with self.subTest(case):
                self.assertEqual(record.first_change(report), expected)


if __name__ == "__main__":
    unittest.main()

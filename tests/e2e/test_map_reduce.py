"""A count done as a map-reduce by hand: every shard of the input mapped
to its run file (--map), the units reduced in groups (--reduce), the parts
put together in unit order and, for passes cut into slot ranges, the log
formed from the units' stats (--pass-log). OutFile and the log must be
byte for byte those of one run of the tool, in every TreeMethod, for every
way of cutting the input into shards, with and without files per block.
(The log of a pass has no timing field, so it is compared whole.)

The answer files of reduces (--summary, --histogram, --top, and with
files per block --files-histogram and --top-by) put together are a single
run's.

Also: the refusals of the three tasks, each before OutFile is touched,
OutFile taken by a reduce as a run takes it (the same refusals and lines,
and a run file refused as an input), and the saturated count reached
across two shards."""

import fcntl
import json
import os
import re
import unittest

from e2e_support import Workspace, assert_same, make_list, pseudo_random_bytes, run_tool, LOG_NAME, SWAP_NAME

UNIT_PASSES = 32
BIG = "big"


def repeated(size, seed, period):
    """size bytes that repeat a pseudo-random run of period bytes, with a
    little noise, so that blocks repeat within the file."""
    base = pseudo_random_bytes(period, seed)
    data = bytearray((base * (size // period + 1))[:size])
    for k in range(0, size, 977):
        data[k] = (data[k] + 1) % 256
    return bytes(data)


def crafted_inputs():
    """Small files: repeats within and across files, a file under one
    block, and a large file (past one reading block) listed between."""
    a = repeated(3000, "a", 200)
    b = a[1000:2500] + repeated(2000, "b", 150)
    files = {"a": a, "b": b, "tiny": b"under one block", BIG: repeated(140000, "big", 5000)}
    # a is listed twice: its blocks count twice, its files once.
    names = ["a", "tiny", BIG, "b", "a"]
    return files, names


def generated_inputs():
    files = {"g%d" % i: repeated(5000 + 1700 * i, "g%d" % (i % 2), 300 + 40 * i) for i in range(4)}
    files[BIG] = pseudo_random_bytes(60000, "gen-big") * 3
    names = ["g0", BIG, "g1", "g2", "g3", "g1"]
    return files, names


def shardings(names, big_size):
    """Ways to cut the list into shards: one, two, three shards of whole
    entries, and the large file cut at 1, 47, 48, 49 bytes and mid-block
    (and a range that ends past the file's end)."""
    last = len(names) - 1
    big = names.index(BIG)
    cuts = [0, 1, 47, 48, 49, 70001, big_size]
    ranged = ["%d-%d" % (0, big - 1)] if big > 0 else []
    ranged += ["%d:%d-%d" % (big, cuts[i], cuts[i + 1]) for i in range(len(cuts) - 1)]
    ranged += ["%d-%d" % (big + 1, last)]
    return {
        "one shard": ["0-%d" % last],
        "two shards": ["0-%d" % big, "%d-%d" % (big + 1, last)],
        "three shards": ["0", "1-%d" % big, "%d-%d" % (big + 1, last)],
        "cut at awkward offsets": ranged,
        "range past the end": ["0-%d" % (big - 1), "%d:0-131073" % big,
                               "%d:131073-999999999" % big, "%d-%d" % (big + 1, last)],
    }


def unit_groups(split):
    """Three reduce tasks over consecutive units, split unevenly."""
    units = UNIT_PASSES * split
    cuts = [0, units // 3 + 1, units - split - 1, units]
    return [(cuts[i], cuts[i + 1] - 1) for i in range(3)]


class MapReduceCase:
    """A workspace with the inputs and the list, the single run's bytes per
    form, and the helpers that map and reduce in it."""

    def __init__(self, owner, files, names):
        self.owner = owner
        self.ws = Workspace(owner)
        self.ws.write_all(files)
        self.ws.write("list", make_list(names))
        self.singles = {}

    def tool(self, args):
        outcome = run_tool(args, self.ws.path, options=[])
        self.owner.assertEqual(outcome.exit_code, 0, "%s: %r" % (args, outcome.stderr))
        return outcome

    def take_log(self):
        path = os.path.join(self.ws.path, LOG_NAME)
        with open(path, "rb") as f:
            data = f.read()
        os.remove(path)
        return data

    def single(self, method, extra):
        key = (method, tuple(extra))
        if key not in self.singles:
            self.tool(extra + ["list", "single.out", "1023", method])
            self.singles[key] = (self.ws_read("single.out"), self.take_log())
        return self.singles[key]

    def ws_read(self, name):
        with open(os.path.join(self.ws.path, name), "rb") as f:
            return f.read()

    def map_shards(self, shards, split, extra):
        runs = []
        for i, shard in enumerate(shards):
            run = "shard%d.run" % i
            self.tool(extra + ["--map=" + run, "--shard=" + shard, "--slot-split=%d" % split, "list"])
            runs.append(run)
        return ",".join(runs)

    def reduce(self, runs, split, method):
        """OutFile and log of the reduce tasks put together."""
        outfile, stats = b"", []
        for n, (first, last) in enumerate(unit_groups(split)):
            part, stat = "part%d" % n, "stats%d" % n
            self.tool(["--reduce=" + runs, "--units=%d-%d" % (first, last),
                       "--stats=" + stat, "list", part, "1023", method])
            outfile += self.ws_read(part)
            stats.append(stat)
        if split == 1:
            return outfile, self.take_log()
        self.owner.assertFalse(os.path.exists(os.path.join(self.ws.path, LOG_NAME)),
                               "a reduce of slot ranges writes no log")
        # The tasks' stats in any order: the pass log orders the passes.
        self.tool(["--pass-log=" + ",".join(reversed(stats))])
        return outfile, self.take_log()

    def check(self, shards, split, methods, extra=()):
        extra = list(extra)
        runs = self.map_shards(shards, split, extra)
        for method in methods:
            with self.owner.subTest(shards=shards, split=split, method=method, options=extra):
                outfile, log = self.reduce(runs, split, method)
                single_out, single_log = self.single(method, extra)
                assert_same(self.owner, outfile, single_out, "OutFile")
                assert_same(self.owner, log, single_log, "log")


class MapReduceMatchesOneRun(unittest.TestCase):

    def run_inputs(self, files, names, cases):
        case = MapReduceCase(self, files, names)
        for name, shards in shardings(names, len(files[BIG])).items():
            for split, methods, extra in cases:
                with self.subTest(sharding=name):
                    case.check(shards, split, methods, extra)

    def test_crafted_inputs(self):
        files, names = crafted_inputs()
        self.run_inputs(files, names, [(1, "YyZ", ()), (2, "YZ", ()), (4, "y", ())])

    def test_generated_inputs(self):
        files, names = generated_inputs()
        self.run_inputs(files, names, [(1, "Yy", ()), (4, "Z", ())])

    def test_files_per_block(self):
        files, names = crafted_inputs()
        self.run_inputs(files, names, [(1, "YZ", ["--files-per-block"]),
                                       (2, "Y", ["--files-per-block"])])

    def test_lists_without_windows(self):
        # A list of no entries has the one shard 0-0; a list of empty files
        # is mapped as any other. OutFile is empty, the log that of a run.
        inputs = [
            ("a list of no entries", {}, [], [["0-0"]]),
            ("a list of empty files", {"e1": b"", "e2": b""}, ["e1", "e2", "e1"],
             [["0-2"], ["0", "1-2"], ["0", "1", "2"]]),
        ]
        for what, files, names, ways in inputs:
            case = MapReduceCase(self, files, names)
            for shards in ways:
                with self.subTest(what, shards=shards):
                    for split, methods, extra in [(1, "YZ", ()), (2, "Y", ()), (1, "Y", ["--files-per-block"])]:
                        case.check(shards, split, methods, extra)
                    self.assertEqual(case.singles[("Y", ())][0], b"")

    def test_count_saturates_across_shards(self):
        # 10,000,100 windows of one block: the count stops at the limit,
        # with the first shard alone below it.
        size = 10000100 + 47
        case = MapReduceCase(self, {"zeros": bytes(size)}, ["zeros"])
        case.check(["0:0-6000000", "0:6000000-%d" % size], 1, "Y")
        self.assertTrue(case.singles[("Y", ())][0].startswith(b"9,999,999\t"))

# The answer files of a reduce, their options and their names.
ANSWERS = ["--summary=s.json", "--histogram=h.txt", "--top=%d", "--top-file=t.txt"]
FILES_ANSWERS = ["--files-per-block", "--files-histogram=f.txt", "--top-by=files"]
ANSWER_FILES = ("s.json", "h.txt", "t.txt", "f.txt")
SUMMED_MEMBERS = ("windows", "distinct", "singletons", "repeated_windows", "saturated",
                  "lines_written", "lines_filtered", "shared")
# The members every unit's summary has as the run's: the input and the options.
WHOLE_RUN_MEMBERS = ("version", "files", "bytes", "min_count", "max_count", "min_files")
SUMMARY_OWN = re.compile(rb'^  "(arguments|seconds)": .*$', re.M)


def masked_summary(data):
    return SUMMARY_OWN.sub(lambda m: b'  "%s": masked' % m.group(1), data)


def summed_rows(texts):
    """Histograms (or files histograms) put together, row by row."""
    rows = {}
    for text in texts:
        for line in text.splitlines():
            key, blocks = line.split(b" ")
            rows[int(key)] = rows.get(int(key), 0) + int(blocks)
    return b"".join(b"%d %d\n" % (key, rows[key]) for key in sorted(rows))


def merged_top(texts, length, by_files):
    """Top lists put together: in their rank order, cut to length."""
    def rank(line):
        fields = line.split(b"\t")
        count, files = int(fields[0]), int(fields[1]) if by_files else 0
        return (-files, -count, fields[-2])
    lines = [line + b"\n" for text in texts for line in text.splitlines()]
    return b"".join(sorted(lines, key=rank)[:length])


def merged_summary(summaries):
    """The summaries of the reduces put together as a single run's, its
    arguments and seconds aside: counts summed, the whole-run members as
    each has them, the figures of a pass cut among reduces summed."""
    first = summaries[0]
    merged = {name: first[name] for name in WHOLE_RUN_MEMBERS if name in first}
    for summary in summaries:
        differing = [name for name in merged if summary[name] != merged[name]]
        assert not differing, "the reduces' summaries differ in %s" % differing
    merged["passes"] = sorted({p for summary in summaries for p in summary["passes"]})
    for name in SUMMED_MEMBERS:
        if name in first:
            merged[name] = sum(summary[name] for summary in summaries)
    merged["dedup_ratio"] = round(merged["windows"] / merged["distinct"], 6) if merged["distinct"] else 0
    if "files_histogram" in first:
        rows = {}
        for summary in summaries:
            for files, blocks in summary["files_histogram"]:
                rows[files] = rows.get(files, 0) + blocks
        merged["files_histogram"] = [[files, rows[files]] for files in sorted(rows)]
    figures = {}
    for summary in summaries:
        for figure in summary["pass_figures"]:
            had = figures.setdefault(figure["pass"], {"pass": figure["pass"], "windows": 0,
                                                      "distinct": 0, "arena_bytes": 0})
            for name in ("windows", "distinct", "arena_bytes"):
                had[name] += figure[name]
    merged["pass_figures"] = [figures[p] for p in sorted(figures)]
    return merged


class ReduceAnswers(unittest.TestCase):
    """The answer files of reduces (--summary, --histogram, --top,
    --files-histogram, --top-by): one reduce over every unit writes a
    single run's files, byte for byte (the summary's arguments and seconds
    aside); reduces over groups of units write files that put together
    are the single run's, for whole passes and for passes cut in two."""

    TOP = 25
    CASES = [
        # (what, slot split, TreeMethod, options besides the answers')
        ("counts, whole passes", 1, "Y", []),
        ("counts, passes cut in two", 2, "Z", []),
        ("counts filtered, passes cut in two", 2, "Y", ["--min-count=2", "--max-count=40"]),
        ("files, whole passes", 1, "Y", FILES_ANSWERS),
        ("files, passes cut in two", 2, "Z", FILES_ANSWERS + ["--min-files=2"]),
    ]

    @classmethod
    def setUpClass(cls):
        cls.files, cls.names = crafted_inputs()

    def answers(self, case, args):
        """The answer files a tool run over args writes, by name."""
        case.tool(args)
        found = {}
        for name in ANSWER_FILES:
            path = os.path.join(case.ws.path, name)
            if os.path.exists(path):
                found[name] = case.ws_read(name)
                os.remove(path)
        return found

    def test_reduce_answers_put_together_are_one_runs(self):
        for what, split, method, extra in self.CASES:
            with self.subTest(what):
                case = MapReduceCase(self, self.files, self.names)
                answers = [option % self.TOP if "%d" in option else option for option in ANSWERS]
                options = answers + extra
                positional = ["list", "out", "1023", method]
                single = self.answers(case, options + positional)
                counts_files = "--files-per-block" in extra
                self.assertEqual(sorted(single), sorted(ANSWER_FILES if counts_files else ANSWER_FILES[:3]))
                runs = case.map_shards(shardings(self.names, len(self.files[BIG]))["three shards"],
                                       split, ["--files-per-block"] if counts_files else [])
                reduce = ["--reduce=" + runs, "--slot-split=%d" % split]
                # One reduce over every unit: the single run's files.
                whole = self.answers(case, reduce + ["--units=0-%d" % (UNIT_PASSES * split - 1)]
                                     + options + positional)
                self.assertEqual(sorted(whole), sorted(single))
                for name in single:
                    mask = masked_summary if name == "s.json" else (lambda data: data)
                    assert_same(self, mask(whole[name]), mask(single[name]), name)
                # Reduces over groups of units, a pass cut among two of them.
                parts = [self.answers(case, reduce + ["--units=%d-%d" % group] + options + positional)
                         for group in unit_groups(split)]
                summaries = [json.loads(part["s.json"]) for part in parts]
                expected = json.loads(single["s.json"])
                for member in ("arguments", "seconds"):
                    del expected[member]
                self.assertEqual(merged_summary(summaries), expected)
                assert_same(self, summed_rows(part["h.txt"] for part in parts), single["h.txt"],
                            "histograms summed")
                assert_same(self, merged_top([part["t.txt"] for part in parts], self.TOP,
                                             counts_files), single["t.txt"], "top lists merged")
                if counts_files:
                    assert_same(self, summed_rows(part["f.txt"] for part in parts),
                                single["f.txt"], "files histograms summed")

    def test_refused_answers(self):
        case = MapReduceCase(self, self.files, self.names)
        counting = case.map_shards(["0-4"], 1, ["--files-per-block"])
        for what, args, words in [
                ("a map gives no answers", ["--map=m.run", "--shard=0-4", "--summary=s.json", "list"],
                 "not taken with '--map'"),
                ("runs that count files, answers without --files-per-block",
                 ["--reduce=" + counting, "--units=0-31", "--summary=s.json", "list", "kept.out", "Y"],
                 "need '--files-per-block'"),
                ("a result file that is a run file",
                 ["--reduce=" + counting, "--units=0-31", "--files-per-block",
                  "--histogram=" + counting, "list", "kept.out", "Y"], "is a run file of '--reduce'")]:
            with self.subTest(what):
                case.ws.write("kept.out", b"kept")
                outcome = run_tool(args, case.ws.path, options=[])
                self.assertEqual(outcome.exit_code, 1)
                self.assertIn(words, outcome.stderr.decode())
                self.assertEqual(outcome.read("kept.out"), b"kept")
                self.assertTrue(os.path.exists(os.path.join(case.ws.path, counting)))


class Refusals(unittest.TestCase):
    """What each task refuses: one line on standard error, exit 1, and
    OutFile as it was."""

    @classmethod
    def setUpClass(cls):
        cls.ws = Workspace(cls)
        files, names = crafted_inputs()
        cls.ws.write_all(files)
        cls.ws.write("list", make_list(names))
        cls.ws.write("empty.lst", b"")
        cls.ws.write("e0", b"")
        cls.ws.write("empties.lst", make_list(["e0"]))
        for i, shard in enumerate(["0-1", "2-4"]):
            run_tool(["--map=r%d.run" % i, "--shard=" + shard, "list"], cls.ws.path, options=[])
        run_tool(["--map=k2.run", "--shard=0-4", "--slot-split=2", "list"], cls.ws.path, options=[])
        with open(os.path.join(cls.ws.path, "r1.run"), "rb") as f:
            whole = f.read()
        cls.ws.write("short.run", whole[:len(whole) - 1])
        cls.ws.write("headless.run", whole[:60])
        damaged = bytearray(whole)
        damaged[-1] ^= 1
        cls.ws.write("damaged.run", bytes(damaged))

    CASES = [
        # (what, arguments, words of the standard-error line)
        ("truncated run file", ["--reduce=r0.run,short.run", "--units=0-31"], "truncated"),
        ("run file cut in its header", ["--reduce=r0.run,headless.run", "--units=0-31"], "truncated"),
        ("foreign file", ["--reduce=r0.run,list", "--units=0-31"], "not a run file"),
        ("shards swapped", ["--reduce=r1.run,r0.run", "--units=0-31"], "list's start"),
        ("a shard missing", ["--reduce=r0.run", "--units=0-31"], "list's end"),
        ("a shard twice", ["--reduce=r0.run,r0.run,r1.run", "--units=0-31"], "where the one before"),
        ("runs of two splits", ["--reduce=r0.run,k2.run", "--units=0-31"], "slot split"),
        ("split not the runs'", ["--reduce=k2.run", "--slot-split=4", "--units=0-3"], "slot split"),
        ("units past the runs'", ["--reduce=r0.run,r1.run", "--units=0-32"], "0 to 31"),
        ("units reversed", ["--reduce=r0.run,r1.run", "--units=5-4"], "invalid units"),
        ("no units", ["--reduce=r0.run,r1.run"], "--units"),
    ]

    def test_reduce_refusals(self):
        for what, args, words in self.CASES:
            with self.subTest(what):
                self.ws.write("kept.out", b"kept")
                outcome = run_tool(args + ["list", "kept.out", "Y"], self.ws.path, options=[])
                self.assertEqual(outcome.exit_code, 1)
                self.assertIn(words, outcome.stderr.decode())
                self.assertEqual(outcome.read("kept.out"), b"kept")

    def test_damaged_section_ends_the_reduce_at_its_unit(self):
        # A section is checked when its unit's turn comes: the units
        # before it are in OutFile, as the passes before a failed one are.
        outcome = run_tool(["--reduce=r0.run,damaged.run", "--units=30-31", "list", "d.out", "Y"],
                           self.ws.path, options=[])
        self.assertEqual(outcome.exit_code, 1)
        self.assertIn("damaged.run: run file is damaged (a unit's section)", outcome.stderr.decode())
        whole = run_tool(["--reduce=r0.run,r1.run", "--units=30-30", "list", "w.out", "Y"],
                         self.ws.path, options=[])
        self.assertEqual(whole.exit_code, 0)
        self.assertEqual(outcome.read("d.out"), whole.read("w.out"))

    MAP_CASES = [
        ("no shard", ["--map=x.run", "list"], "--shard"),
        ("bad shard", ["--map=x.run", "--shard=2:9-9", "list"], "invalid shard"),
        ("entry past the list", ["--map=x.run", "--shard=3-5", "list"], "past the list's end"),
        ("range past the file", ["--map=x.run", "--shard=0:3000-4000", "list"], "holds no byte"),
        ("bad split", ["--map=x.run", "--shard=0", "--slot-split=3", "list"], "slot split"),
        ("run file is an input", ["--map=a", "--shard=0", "list"], "OutFile"),
        ("0-1 of a list of no entries", ["--map=x.run", "--shard=0-1", "empty.lst"], "past the list's end"),
        ("1 of a list of no entries", ["--map=x.run", "--shard=1", "empty.lst"], "past the list's end"),
        ("a range of a list of no entries", ["--map=x.run", "--shard=0:0-5", "empty.lst"], "past the list's end"),
        ("a range of an empty file", ["--map=x.run", "--shard=0:0-5", "empties.lst"], "holds no byte"),
    ]

    def test_map_refusals(self):
        for what, args, words in self.MAP_CASES:
            with self.subTest(what):
                outcome = run_tool(args, self.ws.path, options=[])
                self.assertEqual(outcome.exit_code, 1)
                self.assertIn(words, outcome.stderr.decode())

    GUARD_CASES = [
        # (what, OutFile, TreeMethod, how it is made ready, the line on
        # standard error; a run refuses it with the same lines, or None
        # for an OutFile a run takes)
        ("a run file", "r1.run", "Y", None,
         "quillfinch: r1.run: input file is OutFile r1.run; name another OutFile", False),
        ("the first run file, linked", "r.lnk", "Y", ("symlink", "r0.run"),
         "quillfinch: r0.run: input file is OutFile r.lnk; name another OutFile", False),
        ("the list", "list", "Y", None,
         "quillfinch: list: OutFile is the list file; name another OutFile", True),
        ("the list, hard linked", "l.out", "Y", ("link", "list"),
         "quillfinch: l.out: OutFile is the list file; name another OutFile", True),
        ("an input", "b", "Y", None, "quillfinch: b: input file is OutFile b; name another OutFile", True),
        ("the log", LOG_NAME, "Y", None,
         "quillfinch: Quillfinch.LOG: OutFile is the log Quillfinch.LOG; name another OutFile", True),
        ("the swap file", SWAP_NAME, "Z", None,
         "quillfinch: Quillfinch_64bit.swp: OutFile is the swap file Quillfinch_64bit.swp; "
         "name another OutFile", True),
        ("a FIFO", "f.out", "Y", ("fifo",), "quillfinch: f.out: is a FIFO or socket, not a file", True),
        ("held by another run", "held.out", "Y", ("hold",), "quillfinch: held.out: in use by another run", True),
    ]

    def test_reduce_takes_out_file_as_a_run_does(self):
        for what, out, method, ready, line, run_refuses in self.GUARD_CASES:
            with self.subTest(what):
                path = os.path.join(self.ws.path, out)
                held = None
                made = ready is None and not os.path.exists(path)
                if made:
                    self.ws.write(out, b"kept")
                elif ready is not None and ready[0] in ("symlink", "link"):
                    if ready[0] == "symlink":
                        os.symlink(ready[1], path)
                    else:
                        os.link(os.path.join(self.ws.path, ready[1]), path)
                elif ready is not None and ready[0] == "fifo":
                    os.mkfifo(path)
                elif ready is not None and ready[0] == "hold":
                    self.ws.write(out, b"kept")
                    held = open(path, "rb")
                    fcntl.flock(held, fcntl.LOCK_EX)
                try:
                    before = None if ready == ("fifo",) else outcome_bytes(path)
                    reduce = run_tool(["--reduce=r0.run,r1.run", "--units=0-31", "list", out, "1023", method],
                                      self.ws.path, options=[])
                    self.assertEqual(reduce.exit_code, 1)
                    self.assertEqual(reduce.stderr.decode().splitlines(), [line])
                    if before is not None:
                        self.assertEqual(outcome_bytes(path), before, "OutFile as it was")
                    if run_refuses:
                        single = run_tool(["list", out, "1023", method], self.ws.path, options=[])
                        self.assertEqual(single.exit_code, 1)
                        self.assertEqual(single.stderr, reduce.stderr)
                        self.assertEqual(single.console, reduce.console)
                finally:
                    if held is not None:
                        held.close()
                    if ready is not None or made:
                        os.remove(path)

    def test_pass_log_needs_every_unit(self):
        log = os.path.join(self.ws.path, LOG_NAME)
        if os.path.exists(log):
            os.remove(log)  # the other cases' reduces of whole passes
        run_tool(["--reduce=k2.run", "--units=0-2", "--stats=part.stats", "list", "p.out", "Y"],
                 self.ws.path, options=[])
        outcome = run_tool(["--pass-log=part.stats"], self.ws.path, options=[])
        self.assertEqual(outcome.exit_code, 1)
        self.assertIn("pass #2 lacks units", outcome.stderr.decode())
        self.assertIsNone(outcome.read(LOG_NAME))


class ReduceArenaFull(unittest.TestCase):
    """A unit whose arena fills says, on standard error, how many of its
    occurrences it stored of how many, and the BufferSize to use; that
    BufferSize holds the unit. Random bytes listed twice: every block
    occurs twice, once new and once again, so the unit's occurrences are
    twice its lines."""

    LINE = re.compile(r"\Aquillfinch: unit 0 of (\d+) \(pass #1, range 1 of (\d+)\): storage arena of "
                      r"1,023 KB full after ([\d,]+) of the unit's ([\d,]+) occurrences; rerun with "
                      r"--buffer-size=auto, or a BufferSize of about (\d+) KB\n\Z")

    def test_advice_names_the_units_occurrences_and_holds_it(self):
        ws = Workspace(self)
        ws.write("r.bin", pseudo_random_bytes(400_000, "arena full"))
        ws.write("list", make_list(["r.bin", "r.bin"]))
        for split in (1, 2):
            with self.subTest(split=split):
                run = "k%d.run" % split
                run_tool(["--map=" + run, "--shard=0-1", "--slot-split=%d" % split, "list"], ws.path,
                         options=[])
                full = run_tool(["--reduce=" + run, "--units=0-0", "list", "u.out", "1023", "Y"],
                                ws.path, options=[])
                self.assertEqual(full.exit_code, 1)
                found = self.LINE.match(full.stderr.decode())
                self.assertIsNotNone(found, full.stderr)
                units, ranges, stored, occurrences, advised = found.groups()
                self.assertEqual((int(units), int(ranges)), (UNIT_PASSES * split, split))
                stored, occurrences = int(stored.replace(",", "")), int(occurrences.replace(",", ""))
                self.assertLess(0, stored)
                self.assertLess(stored, occurrences)
                held = run_tool(["--reduce=" + run, "--units=0-0", "--stats=u.stats", "list", "u.out", advised, "Y"],
                                ws.path, options=[])
                self.assertEqual(held.exit_code, 0, held.stderr)
                self.assertIn(" lines=%d " % (occurrences // 2), held.read("u.stats").decode())
                self.assertEqual(occurrences % 2, 0)


class PassLogOfAPassThatOneArenaCannotHold(unittest.TestCase):
    """Each unit of a pass cut into slot ranges has an arena of the full
    BufferSize, so the units may all fit where one run's single arena for
    the pass fills. The pass log then forms no report: it names the pass
    and leaves the log as it was. At the smallest BufferSize with which
    the single run holds the pass, the same units give its report."""

    REFUSAL = re.compile(r"\Aquillfinch: pass #1: its units' LEAFs take \d+ bytes, more than one "
                         r"arena of BufferSize \d+ KB holds \(\d+\); one run fails in this pass: "
                         r"run it alone \(--passes=1\) for its report\n\Z")

    def test_refused_where_one_run_fails(self):
        ws = Workspace(self)
        ws.write("a", pseudo_random_bytes(300_000, "one arena"))
        ws.write("b", b"".join(b"line of text number %d with words\n" % (i % 50) for i in range(3000)))
        ws.write("list", make_list(["a", "b"]))
        split = 4
        def holds(buffer_kb):
            single = run_tool(["--passes=1", "list", "one.out", str(buffer_kb), "Y"], ws.path)
            os.remove(os.path.join(ws.path, LOG_NAME))
            return single.exit_code == 0
        low, high = 1023, 8192  # the single run fails at low, holds at high
        self.assertFalse(holds(low), "the single run's arena should fill")
        self.assertTrue(holds(high))
        while high - low > 1:
            middle = (low + high) // 2
            if holds(middle):
                high = middle
            else:
                low = middle
        run_tool(["--map=k.run", "--shard=0-1", "--slot-split=%d" % split, "list"], ws.path, options=[])
        for buffer_kb, refused in ((str(low), True), (str(high), False)):
            with self.subTest(buffer_kb=buffer_kb):
                reduce = run_tool(["--reduce=k.run", "--units=0-%d" % (split - 1), "--stats=u.stats",
                                   "list", "u.out", buffer_kb, "Y"], ws.path, options=[])
                self.assertEqual(reduce.exit_code, 0, reduce.stderr)
                logged = run_tool(["--pass-log=u.stats"], ws.path, options=[])
                if refused:
                    self.assertEqual(logged.exit_code, 1)
                    self.assertRegex(logged.stderr.decode(), self.REFUSAL)
                    self.assertIsNone(logged.read(LOG_NAME))
                    continue
                self.assertEqual(logged.exit_code, 0, logged.stderr)
                formed = logged.read(LOG_NAME)
                os.remove(os.path.join(ws.path, LOG_NAME))
                one = run_tool(["--passes=1", "list", "one.out", buffer_kb, "Y"], ws.path)
                self.assertEqual(one.exit_code, 0, one.stderr)
                assert_same(self, formed, one.read(LOG_NAME), "pass report")


def outcome_bytes(path):
    """The bytes of the file at path (through a link), or None."""
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


if __name__ == "__main__":
    unittest.main()

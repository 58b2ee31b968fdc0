"""What the suites of a run's answers share (test_answers and
test_answer_files): the result options and files, the answers worked out
from the input bytes alone (a plain count of every window: summary,
histogram, top blocks), a run with options in a fresh workspace checked
against the model's console and log, and the cases of inputs the suites
run over."""

import collections
import json
import unittest

import e2e_support as support
import reference_model as model


COUNT_LIMIT = model.COUNT_CAP
ALL_PASSES = list(range(1, model.PASSES + 1))
ZERO_PASS = 30  # the block of 48 zero bytes falls in pass 30
ZERO_PHRASE = "0" * model.PHRASE_CHARS
RESULT_OPTIONS = ["--summary=summary.json", "--histogram=histogram.txt", "--top=5",
                  "--top-file=top.txt"]
RESULT_FILES = ("summary.json", "histogram.txt", "top.txt")
# Members whose values depend on the command line or the clock only.
VOLATILE = ("arguments", "seconds")
# Long cases that are about one pass, not about passes at once: the suite's
# run with options such as --threads=4 leaves them to the plain run.
one_pass_matter = unittest.skipIf(support.OPTIONS, "about one pass; run without options")


# ---------------------------------------------------------------- expected answers

def block_text(block):
    """A block as the top file writes it for people to read."""
    out = []
    for byte in block:
        if byte == 0x5C:
            out.append("\\\\")
        elif byte == 0x0A:
            out.append("\\n")
        elif byte == 0x0D:
            out.append("\\r")
        elif byte == 0x09:
            out.append("\\t")
        elif 0x20 <= byte <= 0x7E:
            out.append(chr(byte))
        else:
            out.append("\\x%02X" % byte)
    return "".join(out)


class Expected:
    """The answers of a run over the named files (a name listed twice is
    read twice) for the given passes, from a plain count of the windows."""

    def __init__(self, files, names, passes=ALL_PASSES, top=5):
        counts = collections.Counter()
        self.files = len(names)
        self.bytes = sum(len(files[name]) for name in names)
        for name in names:
            data = files[name]
            counts.update(data[i:i + model.BB] for i in range(len(data) - model.BB + 1))
        chosen = set(passes)
        self.blocks = {}
        self.pass_windows = collections.Counter()
        self.pass_distinct = collections.Counter()
        for block, count in counts.items():
            number = (model.phrase_hash_slot(model.phrase_of(block)) >> model.PASS_SHIFT) + 1
            if number not in chosen:
                continue
            self.blocks[block] = count
            self.pass_windows[number] += count
            self.pass_distinct[number] += 1
        self.passes = sorted(chosen)
        self.top = top

    def printed(self, block):
        return min(self.blocks[block], COUNT_LIMIT)

    @property
    def windows(self):
        return sum(self.blocks.values())

    def summary(self, min_count=1, max_count=COUNT_LIMIT):
        distinct = len(self.blocks)
        kept = sum(min_count <= self.printed(b) <= max_count for b in self.blocks)
        return {
            "version": None,
            "passes": self.passes,
            "files": self.files,
            "bytes": self.bytes,
            "windows": self.windows,
            "distinct": distinct,
            "singletons": sum(c == 1 for c in self.blocks.values()),
            "repeated_windows": self.windows - distinct,
            "dedup_ratio": round(self.windows / distinct, 6) if distinct else 0.0,
            "saturated": sum(self.printed(b) == COUNT_LIMIT for b in self.blocks),
            "lines_written": kept,
            "lines_filtered": distinct - kept,
            "min_count": min_count,
            "max_count": max_count,
        }

    def histogram(self):
        rows = collections.Counter(self.printed(b) for b in self.blocks)
        return "".join("%d %d\n" % (count, rows[count]) for count in sorted(rows)).encode()

    def top_lines(self):
        ranked = sorted(self.blocks, key=lambda b: (-self.printed(b), model.phrase_of(b)))
        return "".join("%d\t%s\t%s\n" % (self.printed(b), model.phrase_of(b).decode(),
                                         block_text(b))
                       for b in ranked[:self.top]).encode()


def run_with(testcase, files, list_bytes, options, args):
    """Runs the tool with options before the positional args in a fresh
    workspace, and the model over the same positional args."""
    ws = support.Workspace(testcase)
    ws.write_all(files)
    ws.write("list", list_bytes)
    outcome = ws.run(options + args)
    return outcome, model.simulate(list_bytes, files, model.resolve_options(args))


def assert_console_and_log(testcase, outcome, expected):
    """Exit code, log and masked console equal the model's."""
    testcase.assertEqual(outcome.exit_code, expected.exit_code)
    support.assert_same(testcase, outcome.log(), expected.log, "log")
    support.assert_same(testcase, support.mask_console(outcome.console),
                        support.mask_console(expected.console), "console (masked)")


def summary_of(outcome, name="summary.json"):
    data = outcome.read(name)
    return None if data is None else json.loads(data.decode("utf-8"))


def comparable(summary):
    """The members of a summary that two runs of the same answer share."""
    return {k: v for k, v in summary.items() if k not in VOLATILE and k != "pass_figures"}


# ---------------------------------------------------------------- inputs

def text_files():
    """Text with lines that repeat within and across files."""
    line = b"Repeated lines give repeated blocks; the counts show how often.\n"
    return {"a.txt": line * 6 + b"a line of its own, long enough to hold one window or more\n",
            "b.txt": b"preamble\n" + line * 3,
            "c.txt": b"short\n"}


def tie_files():
    """Four distinct blocks, each seen exactly three times, and some once."""
    blocks = [bytes([65 + k]) * 20 + bytes(range(k, k + 28)) for k in range(4)]
    data = b"|".join(blocks * 3)
    return {"ties.bin": data}


def raw_files():
    """Bytes of every value, backslashes, tabs and line ends among them."""
    data = bytes(range(256)) * 2 + b"\\\t\r\n" * 30 + support.pseudo_random_bytes(300, "raw")
    return {"raw.bin": data, "raw2.bin": data[100:]}


CASES = [
    # name, files, list names
    ("text", text_files(), ["a.txt", "b.txt", "c.txt"]),
    ("a file listed twice", text_files(), ["a.txt", "b.txt", "a.txt"]),
    ("ties", tie_files(), ["ties.bin"]),
    ("non-printable bytes", raw_files(), ["raw.bin", "raw2.bin"]),
    ("files shorter than a window", {"s1": b"x" * 47, "s2": b""}, ["s1", "s2"]),
    ("an empty list", {}, []),
]

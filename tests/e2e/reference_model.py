"""An independent executable model of Quillfinch, used as the oracle of the
end-to-end tests.

Given the bytes of the list file, the input files it may name, BufferSize and
the TreeMethod letter, `simulate` produces what one run of the tool leaves
behind: the exact OutFile bytes (trees in ascending slot order, every tree
shaken right-first in post-order), the exact text the run appends to the log,
the console text (durations written as 1 second and rates as counts, so that
it is only meaningful after masking, see e2e_support.mask_console), the exit
code and, in swap mode, the exact bytes of the swap file left on disk.

The B-trees of order 3 are modelled LEAF by LEAF in the order the arena hands
them out, with the exact split rules, the stale third child of an inner
split, the stale bytes of an emptied second key slot, the attempt count
arithmetic of the search and the LEAF-by-LEAF arena-full test.

The model is in three parts: model_facts.py (the tool's sizes, limits,
messages, number formats, arguments, hashing and list file), model_store.py
(one pass's hash table, arena, B-trees and their shaking) and this file,
the run itself.  The tests import this file alone: it gives them the names
they use of the other two.
"""

import bisect
import gc

from model_facts import (ARENA_FULL, BANNER, BB, COUNT_CAP, FLUSH_LINES, HASH_BLOCK_BYTES,
                         HASH_FACTOR, HASH_SEED, MASK32, MASK64, MEMORY_OVERHEAD, PASSES,
                         PASS_SHIFT, PERIODIC_MASK, PHRASE_CHARS, REJECTED_LETTER,
                         SLOTS_PER_FLUSH_LINE, SLOT_BITS, SPIN, SWAP_OVERHEAD, SWAP_SIGNATURE,
                         grouped, padded_grouped, parse_list, phrase_hash_slot, phrase_of,
                         resolve_options, windows_of)
from model_store import ArenaFull, PassStore


# ---------------------------------------------------------------- a run

# The 1,024 sweep lines of a pass, with every rate written as 0: rates are
# durations' business and get masked.
_SWEEP_LINES = "".join(
    "Flushing UNsorted phrases: %s%%; Shaking trees performance: %sP/s\r"
    % (padded_grouped((100 * i * SLOTS_PER_FLUSH_LINE) >> SLOT_BITS)[23:], padded_grouped(0)[16:])
    for i in range(FLUSH_LINES))


class PassReport:
    """Per-pass numbers, for tests that want to pick inputs by them."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


class RunResult:
    def __init__(self):
        self.console = []
        self.log = []
        self.outfile = bytearray()
        self.exit_code = None
        self.swap_image = None
        self.passes = []          # PassReport of every finished pass
        self.failed_pass = None   # pass index of an arena-full failure
        self.failure_site = None  # where the refused LEAF was to go

    def finish(self, code):
        self.exit_code = code
        self.console = "".join(self.console)
        self.log = "".join(self.log)
        self.outfile = bytes(self.outfile)
        return self


def _as_bytes(name):
    return name if isinstance(name, bytes) else name.encode("utf-8")


def simulate(list_bytes, files, options, list_name="list"):
    """One run with an accepted argument count.

    list_bytes: the list file's content, or None when it cannot be opened.
    files: mapping name -> content of every input file that can be opened.
    options: Options (resolve_options of the arguments).
    """
    # Hundreds of thousands of LEAF objects and no cycles: the cyclic
    # collector would only rescan them over and over.
    collecting = gc.isenabled()
    gc.disable()
    try:
        return _simulate(list_bytes, files, options, list_name)
    finally:
        if collecting:
            gc.enable()


def _simulate(list_bytes, files, options, list_name):
    files = {_as_bytes(k): v for k, v in files.items()}
    res = RunResult()
    con, log = res.console, res.log
    con.append(BANNER)
    if list_bytes is None:
        con.append("Pass #1 of 32:\n")
        con.append("Quillfinch: Can't open file %s \n" % list_name)
        return res.finish(1)

    # The inputs every pass reads: names up to the first one that cannot be
    # opened (the same in every pass, so a missing one stops pass 1).
    names = parse_list(list_bytes)
    opened, missing = [], None
    base = 0
    for name in names:
        if name not in files:
            missing = name
            break
        fw = windows_of(files[name])
        opened.append((fw, base))
        base += fw.count
    total_phrases = base
    byte_total = sum(fw.size for fw, _ in opened)

    total_kb = 0
    total_distinct = 0
    kb = options.buffer_kb if options.letter else None
    for p in range(PASSES):
        con.append("Pass #%d of %d:\n" % (p + 1, PASSES))
        con.append("Size of input file with files for Quillfinching: %d\n"
                   % (len(list_bytes) & MASK32))
        if options.letter is None:
            con.append(REJECTED_LETTER)
            return res.finish(1)
        con.append("Allocating HASH memory %s bytes ... OK\n" % grouped(HASH_BLOCK_BYTES))
        if options.swap:
            con.append("Allocating/ZEROing %s bytes swap file ... OK\n"
                       % grouped(kb * 1024 + SWAP_OVERHEAD))
        else:
            con.append("Allocating memory %dMB ... OK\n"
                       % ((((kb * 1024 + MEMORY_OVERHEAD) >> 20) + 1) & MASK32))
        log.append("Quillfinch report:\n")

        store = PassStore(options)
        failed_at = None
        try:
            put = store.put
            for fw, start in opened:
                hx, slots = fw.hex, fw.slots
                for k in fw.by_pass[p]:
                    failed_at = start + k
                    put(failed_at, slots[k], hx[2 * k:2 * k + PHRASE_CHARS])
            failed_at = None
        except ArenaFull:
            pass

        # Console of the reading phase, up to a failure.
        spin = 0
        marks = store.new_marks
        for fw, start in opened:
            con.append("Size of Input TEXTual file: %s\n" % grouped(fw.size))
            first = (start + PERIODIC_MASK) & ~PERIODIC_MASK
            end = start + fw.count
            if failed_at is not None:
                end = min(end, failed_at + 1)
            for g in range(first, end, PERIODIC_MASK + 1):
                done = ((g - start + BB - 1) * 64) // fw.size
                con.append("%s; %sP/s; Phrase count: %s of them %s distinct; Done: %d/64\r"
                           % (SPIN[spin % 4], padded_grouped(g)[16:], grouped(g),
                              grouped(bisect.bisect_left(marks, g)), done))
                spin += 1
            if failed_at is not None and failed_at < start + fw.count:
                con.append("\n" + ARENA_FULL)
                log.append("Word count: %s of them %s distinct\n"
                           % (grouped(failed_at + 1), grouped(store.distinct)))
                arena = kb * 1024 + (SWAP_OVERHEAD if options.swap else MEMORY_OVERHEAD)
                log.append("Allocated memory: %s bytes\n" % grouped(arena))
                log.append("Total Attempts to Find/Put WORDs into B-trees order 3: %s\n"
                           % grouped(store.attempts))
                log.append("Used value for third parameter in KB: %d\n" % kb)
                log.append(ARENA_FULL + "\n")
                res.failed_pass = p
                res.failure_site = store.failure_site
                if options.swap:
                    res.swap_image = store.swap_image()
                return res.finish(1)
            count = start + fw.count
            con.append("%s; %sP/s; Phrase count: %s of them %s distinct; Done: 64/64\n"
                       % (SPIN[spin % 4], padded_grouped(count)[16:], grouped(count),
                          grouped(bisect.bisect_left(marks, count))))
            spin += 1
        if missing is not None:
            con.append("Quillfinch: Can't open file %s \n" % missing.decode("latin-1"))
            return res.finish(1)

        con.append("Bytes per second performance: %sB/s\n" % grouped(byte_total))
        con.append("Phrases per second performance: %sP/s\n" % grouped(total_phrases))
        con.append("Time for putting phrases into trees: 1 second(s)\n")

        lines, (trees, leaves, highest, shaken) = store.shake(options.counted)
        res.outfile += b"".join(lines)
        con.append(_SWEEP_LINES)
        con.append("Flushing UNsorted phrases: %s%%; Shaking trees performance: %sP/s\n"
                   % (padded_grouped(100)[23:], padded_grouped(shaken)[16:]))
        con.append("Time for shaking phrases from trees: 1 second(s)\n")

        used = store.used_length()
        need = ((used + 1) >> 10) + 1
        log.append("Number Of Hash Collisions(Distinct WORDs - Number Of Trees): %s\n"
                   % grouped((store.distinct - trees) & MASK32))
        log.append("Number Of Trees(GREATER THE BETTER): %s\n" % grouped(trees))
        log.append("Number Of LEAFs(littler THE BETTER) not counting ROOT LEAFs: %s\n"
                   % grouped((leaves - trees) & MASK64))
        log.append("Highest Tree not counting ROOT Level i.e. CORONA levels(littler THE BETTER): %s\n"
                   % grouped(highest - 1 if highest else 0))
        log.append("Used value for third parameter in KB: %s\n" % grouped(kb))
        log.append("Use next time as third parameter: %s\n" % grouped(need))
        log.append("Total Attempts to Find/Put WORDs into B-trees order 3: %s\n"
                   % grouped(store.attempts))
        con.append("Quillfinch: Current pass done.\n")
        total_kb = (total_kb + need) & MASK32
        total_distinct = (total_distinct + store.distinct) & MASK32
        res.passes.append(PassReport(index=p, distinct=store.distinct, trees=trees,
                                     leaves=leaves, highest=highest,
                                     attempts=store.attempts, used=used, need=need,
                                     phrases=total_phrases, bytes=byte_total,
                                     shaken=shaken))
        if options.swap and p == PASSES - 1:
            res.swap_image = store.swap_image()

    con.append("\nTotal memory needed for one pass: %sKB\n" % grouped(total_kb))
    con.append("Total distinct phrases: %s\n" % grouped(total_distinct))
    con.append("Total time: 1 second(s)\n")
    con.append("Total performance: %sP/s i.e. phrases per second\n" % grouped(total_phrases))
    con.append("Quillfinch: Done.\n")
    return res.finish(0)

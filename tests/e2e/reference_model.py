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

A run with --files-per-block (Options.files, from resolve_command) also
counts, for every distinct block, the distinct input files that hold it,
by identity (device and inode, given as `identities`): its lines carry the
files after the count, its LEAFs are the wider files record, and its kept
range may ask for the fewest files.  The answers of such a run (the files
spectrum, the summary's members about files and the top blocks ranked by
files) come from the input bytes alone: block_files and the routines
after it.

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
                         COUNTED_LINE, FILES_CAP, FILES_LEAF_SIZE, FILES_LINE,
                         FILES_SWAP_SIGNATURE, LEAF_SIZE, grouped, padded_grouped, parse_list,
                         phrase_hash_slot, phrase_of, resolve_command, resolve_options,
                         windows_of)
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


def simulate(list_bytes, files, options, list_name="list", identities=None):
    """One run with an accepted argument count.

    list_bytes: the list file's content, or None when it cannot be opened.
    files: mapping name -> content of every input file that can be opened.
    options: Options (resolve_options of the arguments, or resolve_command
    of the whole command line).
    identities: mapping name -> identity of the file (anything comparable,
    such as (st_dev, st_ino)); by default every name is a file of its own.
    """
    # Hundreds of thousands of LEAF objects and no cycles: the cyclic
    # collector would only rescan them over and over.
    collecting = gc.isenabled()
    gc.disable()
    try:
        return _simulate(list_bytes, files, options, list_name, identities)
    finally:
        if collecting:
            gc.enable()


def _identities_by_bytes(identities):
    return None if identities is None else {_as_bytes(k): v for k, v in identities.items()}


def identity_of(identities, name):
    """The identity of the file listed as name (bytes), from identities
    keyed by bytes (or None: every name a file of its own)."""
    return name if identities is None else identities[name]


def _simulate(list_bytes, files, options, list_name, identities):
    files = {_as_bytes(k): v for k, v in files.items()}
    identities = _identities_by_bytes(identities)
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
        # The file's ordinal is the place of its listing, from 1.
        opened.append((fw, base, (len(opened) + 1, identity_of(identities, name))))
        base += fw.count
    total_phrases = base
    byte_total = sum(fw.size for fw, _, _ in opened)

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
            for fw, start, file in opened:
                hx, slots = fw.hex, fw.slots
                if not options.files:
                    file = None
                for k in fw.by_pass[p]:
                    failed_at = start + k
                    put(failed_at, slots[k], hx[2 * k:2 * k + PHRASE_CHARS], file)
            failed_at = None
        except ArenaFull:
            pass

        # Console of the reading phase, up to a failure.
        spin = 0
        marks = store.new_marks
        for fw, start, _ in opened:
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


# ---------------------------------------------------------------- files per block

def line_length(options):
    """The length of one OutFile line of a counted run of these options."""
    return FILES_LINE if options.files else COUNTED_LINE


def block_files(files, names, identities=None):
    """Every distinct block of the named files (a name listed twice read
    twice) -> (occurrences, files that hold it, at most FILES_CAP), counted
    from the bytes: a block's files are the distinct identities of the
    files it occurs in."""
    files = {_as_bytes(k): v for k, v in files.items()}
    identities = _identities_by_bytes(identities)
    counts, holders = {}, {}
    for name in names:
        name = _as_bytes(name)
        data = files[name]
        identity = identity_of(identities, name)
        for k in range(len(data) - BB + 1):
            block = data[k:k + BB]
            counts[block] = counts.get(block, 0) + 1
            holders.setdefault(block, set()).add(identity)
    return {block: (count, min(len(holders[block]), FILES_CAP))
            for block, count in counts.items()}


def files_spectrum(files_of):
    """[files, blocks] rows, ascending by files, of an iterable of the files
    of every block."""
    rows = {}
    for files in files_of:
        rows[files] = rows.get(files, 0) + 1
    return [[files, rows[files]] for files in sorted(rows)]


def files_histogram_text(files_of):
    """The --files-histogram file: "FILES BLOCKS" LF per row."""
    return "".join("%d %d\n" % (f, b) for f, b in files_spectrum(files_of)).encode("ascii")


def shared_blocks(files_of):
    """The summary's "shared": blocks held by at least two files."""
    return sum(1 for files in files_of if files >= 2)


def ranks_by_files(printed, files, block):
    """Sort key of --top-by=files: more files, then higher printed count,
    then the lower phrase."""
    return (-files, -printed, phrase_of(block))

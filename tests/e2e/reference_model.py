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
"""

import bisect
import gc
import pathlib
import struct

BB = 48
PHRASE_CHARS = 2 * BB
PASSES = 32
SLOT_BITS = 24
PASS_SHIFT = 19
SPIN = ("|", "/", "-", "\\")
COUNT_CAP = 9_999_999
LEAF_SIZE = 226
SWAP_SIGNATURE = b"QUILLFINCHISH\x1a"
SWAP_OVERHEAD = 14
MEMORY_OVERHEAD = 79
HASH_BLOCK_BYTES = 134_217_793
PERIODIC_MASK = (1 << 18) - 1
FLUSH_LINES = 1024
SLOTS_PER_FLUSH_LINE = 16_384
MASK32 = 0xFFFFFFFF
MASK64 = (1 << 64) - 1

HASH_SEED = 0x811C9DC5
HASH_FACTOR = 709_607

# The seven banner lines every run starts with, as the golden file that the
# unit and golden tests compare the tool's own banner with holds them.
GOLDEN_DIR = pathlib.Path(__file__).resolve().parent.parent / "golden"
BANNER = (GOLDEN_DIR / "banner.stdout.exact").read_bytes().decode("latin-1")

REJECTED_LETTER = "Quillfinch: In this particular revision 'x' option is disabled.\n"
ARENA_FULL = "Quillfinch: Failure! Increment 'Memory for each Letter' parameter(third one)!\n"


# ---------------------------------------------------------------- numbers

def grouped(value):
    """Plain decimal with a comma between groups of three digits."""
    return f"{value:,}"


def padded_grouped(value):
    """The 26-character field: 20 zero-padded digits grouped by commas."""
    digits = f"{value:020d}"
    return ",".join([digits[:2]] + [digits[i:i + 3] for i in range(2, 20, 3)])


def c_atoi(text):
    """The standard string-to-integer conversion of the C library."""
    i = 0
    while i < len(text) and text[i] in " \t\n\v\f\r":
        i += 1
    sign = 1
    if i < len(text) and text[i] in "+-":
        sign = -1 if text[i] == "-" else 1
        i += 1
    value = 0
    while i < len(text) and "0" <= text[i] <= "9":
        value = value * 10 + ord(text[i]) - 48
        i += 1
    return sign * value


# ---------------------------------------------------------------- options

class Options:
    def __init__(self, buffer_kb, letter):
        self.buffer_kb = buffer_kb
        self.letter = letter          # one of Y y Z z, or None when rejected

    @property
    def swap(self):
        return self.letter in ("Z", "z")

    @property
    def counted(self):
        return self.letter in ("Y", "Z")


def resolve_options(args):
    """Arguments after the program name -> Options, or None for the help screen."""
    n = len(args)
    if n not in (2, 3, 4, 5):
        return None
    if n == 2:
        tree_method, buffer_kb = "X", 1023
    else:
        tree_method, buffer_kb = args[-1][:1], c_atoi(args[2])
    if buffer_kb <= 1023:
        buffer_kb = 1023
    letter = tree_method if tree_method in ("Y", "y", "Z", "z") else None
    return Options(buffer_kb, letter)


# ---------------------------------------------------------------- hashing

def phrase_of(block):
    """The 96-character phrase of a 48-byte block, as bytes."""
    return block.hex().upper().encode("ascii")


def phrase_hash_slot(phrase):
    """Slot index (24 bits) of one 96-character phrase (bytes)."""
    words = struct.unpack("<24I", phrase)
    h = HASH_SEED
    for i in range(0, 24, 2):
        a, b = words[i], words[i + 1]
        h = ((h ^ ((((a << 5) | (a >> 27)) & MASK32) ^ b)) * HASH_FACTOR) & MASK32
    h ^= h >> 16
    return h & 0xFFFFFF


class FileWindows:
    """Every window of one file content: its hex text and per-pass positions."""

    def __init__(self, data):
        self.size = len(data)
        self.hex = data.hex().upper().encode("ascii")
        self.count = max(0, self.size - (BB - 1))
        self.slots = self._slots()
        by_pass = [[] for _ in range(PASSES)]
        for k, slot in enumerate(self.slots):
            by_pass[slot >> PASS_SHIFT].append(k)
        self.by_pass = by_pass

    def text(self, k):
        return self.hex[2 * k:2 * k + PHRASE_CHARS]

    def _slots(self):
        n = self.count
        if n == 0:
            return []
        hx = self.hex
        # 32-bit little-endian words of the hex text starting at even and at
        # odd character pairs; window k starts at character 2k.
        even = struct.unpack("<%dI" % (len(hx) // 4), hx[:len(hx) // 4 * 4])
        odd_len = (len(hx) - 2) // 4
        odd = struct.unpack("<%dI" % odd_len, hx[2:2 + odd_len * 4])

        def mixes(words):
            # mix[j] = rotl(word[j], 5) ^ word[j + 1]: the value a group adds.
            return [((((a << 5) | (a >> 27)) & MASK32) ^ b)
                    for a, b in zip(words, words[1:])]

        slots = [0] * n
        # Windows 0, 2, 4, ... read the even words, 1, 3, 5, ... the odd ones;
        # window 2j (or 2j + 1) mixes in word pairs j, j + 2, ..., j + 22.
        for first, words in ((0, even), (1, odd)):
            mix = mixes(words)
            count = len(range(first, n, 2))
            h = [HASH_SEED] * count
            for step in range(0, 24, 2):
                h = [((v ^ x) * HASH_FACTOR) & MASK32
                     for v, x in zip(h, mix[step:step + count])]
            slots[first::2] = [(v ^ (v >> 16)) & 0xFFFFFF for v in h]
        return slots


_WINDOW_CACHE = {}


def windows_of(data):
    cached = _WINDOW_CACHE.get(data)
    if cached is None:
        if len(_WINDOW_CACHE) > 64:
            _WINDOW_CACHE.clear()
        cached = _WINDOW_CACHE[data] = FileWindows(data)
    return cached


# ---------------------------------------------------------------- list file

def parse_list(list_bytes):
    """The names the reader processes, in order (bytes)."""
    names, name, length = [], bytearray(), 0
    for byte in list_bytes:
        if byte == 0x0A:
            if 0 < length <= 255:
                names.append(bytes(name))
            name, length = bytearray(), 0
        elif byte == 0x0D:
            continue
        else:
            if length < 255:
                name.append(byte)
            length += 1
    return names


# ---------------------------------------------------------------- the store

_NO_TEXT = bytes(PHRASE_CHARS)


class Leaf:
    __slots__ = ("c0", "c1", "c2", "k1t", "k1c", "k2t", "k2c", "k2e")

    def __init__(self, k1t=bytes(PHRASE_CHARS)):
        # A LEAF as the zero-filled arena holds it, but for key 1's text.
        self.c0 = self.c1 = self.c2 = 0
        self.k1t = k1t
        self.k1c = 0
        self.k2t = _NO_TEXT
        self.k2c = 0
        self.k2e = True


class ArenaFull(Exception):
    pass


class ModelAmbiguity(Exception):
    """The outcome depends on the memory block's alignment, which is not fixed."""


class PassStore:
    """The hash table and the arena of one pass; LEAF i (from 1) is nodes[i]."""

    def __init__(self, options):
        self.options = options
        self.nodes = [None]
        self.roots = {}
        self.distinct = 0
        self.attempts = 0
        self.new_marks = []       # phrase index of every distinct-count increment
        self.fewest, self.most = self._capacity()
        self.failure_site = None  # "root", "bottom split", "inner split", "new root"

    # -- arena
    def _capacity(self):
        """(fewest, most) LEAFs the arena can take; they differ only when the
        answer depends on where the memory block happens to start."""
        kb = self.options.buffer_kb

        def taken_before_full(room):
            # LEAF n + 1 is refused when room - 226 n <= 226.
            return max(0, -(-(room - LEAF_SIZE) // LEAF_SIZE))

        if self.options.swap:
            n = taken_before_full(kb * 1024)
            return n, n
        size = kb * 1024 + MEMORY_OVERHEAD
        # The arena starts 1 to 64 bytes into the block.
        return taken_before_full(size - 64), taken_before_full(size - 1)

    def _take(self, site):
        n = len(self.nodes) - 1
        if n >= self.fewest:
            if n < self.most:
                raise ModelAmbiguity("arena capacity depends on alignment")
            self.failure_site = site
            raise ArenaFull()
        self.nodes.append(Leaf())
        return n + 1

    def used_length(self):
        used = LEAF_SIZE * (len(self.nodes) - 1)
        return used + SWAP_OVERHEAD if self.options.swap else used

    # -- one phrase of this pass
    def put(self, g, slot, phrase):
        root = self.roots.get(slot)
        nodes = self.nodes
        if root is None:
            if len(nodes) - 1 >= self.fewest:
                self._take("root")        # refused
            nodes.append(Leaf(phrase))
            self.roots[slot] = len(nodes) - 1
            self.distinct += 1
            self.new_marks.append(g)
            return
        stack = []
        cur = root
        while True:
            leaf = nodes[cur]
            if leaf.k1t > phrase:
                stack.append((cur, 0))
                nxt = leaf.c0
                self.attempts += 1
            elif leaf.k1t == phrase:
                if leaf.k1c < COUNT_CAP:
                    leaf.k1c += 1
                return
            elif leaf.k2e:
                stack.append((cur, 8))
                nxt = leaf.c1
                self.attempts += 1
            elif leaf.k2t > phrase:
                stack.append((cur, 8))
                nxt = leaf.c1
                self.attempts += 2
            elif leaf.k2t < phrase:
                stack.append((cur, 16))
                nxt = leaf.c2
                self.attempts += 2
            else:
                self.attempts += 1
                if leaf.k2c < COUNT_CAP:
                    leaf.k2c += 1
                return
            if nxt == 0:
                self.attempts -= 1
                self._insert(g, slot, phrase, stack)
                return
            cur = nxt

    def _insert(self, g, slot, phrase, stack):
        nodes = self.nodes
        lower, pos = stack.pop()
        leaf = nodes[lower]
        self.distinct += 1
        self.new_marks.append(g)
        if leaf.k2e:
            if pos == 0:
                leaf.k2t, leaf.k2c, leaf.k2e = leaf.k1t, leaf.k1c, False
                leaf.k1t, leaf.k1c = phrase, 0
            else:
                leaf.k2t, leaf.k2c, leaf.k2e = phrase, 0, False
            return
        right = self._take("bottom split")
        r = nodes[right]
        old1, old2 = (leaf.k1t, leaf.k1c), (leaf.k2t, leaf.k2c)
        new = (phrase, 0)
        if pos == 0:
            keep, promoted, moved = new, old1, old2
        elif pos == 8:
            keep, promoted, moved = old1, new, old2
        else:
            keep, promoted, moved = old1, old2, new
        leaf.k1t, leaf.k1c = keep
        leaf.k2e = True           # only the first byte: text and count stay
        r.k1t, r.k1c = moved
        split = lower
        while stack:
            parent, pos = stack.pop()
            p = nodes[parent]
            if p.k2e:
                if pos == 0:
                    p.k2t, p.k2c, p.k2e = p.k1t, p.k1c, False
                    p.k1t, p.k1c = promoted
                    p.c2 = p.c1
                    p.c1 = right
                else:
                    p.k2t, p.k2c, p.k2e = promoted[0], promoted[1], False
                    p.c2 = right
                return
            incoming, incoming_right = promoted, right
            right = self._take("inner split")
            r = nodes[right]
            old1, old2 = (p.k1t, p.k1c), (p.k2t, p.k2c)
            c0, c1, c2 = p.c0, p.c1, p.c2
            if pos == 0:
                p.k1t, p.k1c = incoming
                p.c0, p.c1 = c0, incoming_right
                promoted = old1
                r.k1t, r.k1c = old2
                r.c0, r.c1 = c1, c2
            elif pos == 8:
                promoted = incoming
                r.k1t, r.k1c = old2
                r.c0, r.c1 = incoming_right, c2
            else:
                promoted = old2
                r.k1t, r.k1c = incoming
                r.c0, r.c1 = c2, incoming_right
            p.k2e = True          # third child stays as it was: stale
            split = parent
        top = self._take("new root")
        t = nodes[top]
        t.k1t, t.k1c = promoted
        t.c0 = split
        t.c1 = right
        self.roots[slot] = top

    # -- shaking
    def shake(self, counted):
        """Every tree in ascending slot order; returns (lines, stats)."""
        nodes = self.nodes
        out = []
        trees = leaves = highest = shaken = 0
        for slot in sorted(self.roots):
            trees += 1
            cur = self.roots[slot]
            leaf = nodes[cur]
            if not (leaf.c0 or leaf.c1 or leaf.c2):
                # A lone ROOT LEAF: descended, then written at depth 1.
                if highest < 1:
                    highest = 1
                out.append(phrase_line(leaf.k1t, leaf.k1c, counted))
                shaken += 2
                if not leaf.k2e:
                    out.append(phrase_line(leaf.k2t, leaf.k2c, counted))
                    shaken += 2
                leaves += 1
                continue
            path = []
            descending = True
            while True:
                if descending:
                    path.append(cur)
                    leaf = nodes[cur]
                    if leaf.k2e:
                        leaf.c2 = 0
                    if leaf.c2:
                        cur, leaf.c2 = leaf.c2, 0
                    elif leaf.c1:
                        cur, leaf.c1 = leaf.c1, 0
                    elif leaf.c0:
                        cur, leaf.c0 = leaf.c0, 0
                    else:
                        descending = False
                    continue
                depth = len(path)
                if depth > highest:
                    highest = depth
                if depth == 0:
                    break
                cur = path.pop()
                leaf = nodes[cur]
                if leaf.c0 or leaf.c1 or leaf.c2:
                    descending = True
                    continue
                out.append(phrase_line(leaf.k1t, leaf.k1c, counted))
                shaken += 2
                if not leaf.k2e:
                    out.append(phrase_line(leaf.k2t, leaf.k2c, counted))
                    shaken += 2
                leaves += 1
        return out, (trees, leaves, highest, shaken)

    # -- swap file
    def swap_image(self):
        size = self.options.buffer_kb * 1024 + SWAP_OVERHEAD
        image = bytearray(size)
        image[:len(SWAP_SIGNATURE)] = SWAP_SIGNATURE

        def offset(i):
            return SWAP_OVERHEAD + LEAF_SIZE * (i - 1) if i else 0

        for i in range(1, len(self.nodes)):
            leaf = self.nodes[i]
            slot2 = leaf.k2t + b"\0" + struct.pack("<I", leaf.k2c)
            if leaf.k2e:
                slot2 = b"\0" + slot2[1:]
            record = (struct.pack("<3Q", offset(leaf.c0), offset(leaf.c1), offset(leaf.c2))
                      + leaf.k1t + b"\0" + struct.pack("<I", leaf.k1c) + slot2)
            start = offset(i)
            image[start:start + LEAF_SIZE] = record
        return bytes(image)


_COUNT_FIELDS = {}


def phrase_line(text, stored, counted):
    if not counted:
        return text + b"\r\n"
    field = _COUNT_FIELDS.get(stored)
    if field is None:
        shown = stored + 1 if stored < COUNT_CAP else stored
        field = _COUNT_FIELDS[stored] = padded_grouped(shown)[17:].encode("ascii") + b"\t"
    return field + text + b"\r\n"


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

"""The facts of the model of Quillfinch (see reference_model.py): the tool's
fixed sizes, limits and messages, its number formats, how its arguments
resolve into Options, the hashing that gives each 48-byte window its pass
and slot (FileWindows, cached per file content), and the names a list file
yields.  Nothing here depends on the other parts of the model.

Two widths of record: the counted one of every run (226-byte LEAF, key
slot text NUL count) and the files record of a run with --files-per-block
(242-byte LEAF, key slot text NUL count last-file files), whose OutFile
lines carry the files that hold each block after the count.
"""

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
FILES_LEAF_SIZE = 242
SWAP_SIGNATURE = b"QUILLFINCHISH\x1a"
FILES_SWAP_SIGNATURE = b"QUILLFINCHISF\x1a"
FILES_CAP = COUNT_CAP
COUNTED_LINE = 108
FILES_LINE = 118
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
        # The options before InFile that change OutFile: --files-per-block
        # and the kept range (--min-count, --max-count, --min-files).
        self.files = False
        self.min_count = 1
        self.max_count = COUNT_CAP
        self.min_files = 1

    @property
    def leaf_size(self):
        return FILES_LEAF_SIZE if self.files else LEAF_SIZE

    @property
    def signature(self):
        return FILES_SWAP_SIGNATURE if self.files else SWAP_SIGNATURE

    def keeps(self, count, files):
        """Whether OutFile keeps the line of a block of this printed count
        and these files."""
        return self.min_count <= count <= self.max_count and files >= self.min_files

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


def resolve_command(argv):
    """The whole command line after the program name (options before the
    positional arguments, all given as --name=value) -> Options. Options the
    model has no part in (--threads, --passes, result files) are passed over:
    they do not change OutFile."""
    at = 0
    while at < len(argv) and argv[at].startswith("--"):
        at += 1
    options = resolve_options(argv[at:])
    if options is None:
        return None
    for option in argv[:at]:
        name, _, value = option.partition("=")
        if name == "--files-per-block":
            options.files = True
        elif name == "--min-count":
            options.min_count = int(value)
        elif name == "--max-count":
            options.max_count = int(value)
        elif name == "--min-files":
            options.min_files = int(value)
    return options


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



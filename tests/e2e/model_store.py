"""The store of one pass in the model of Quillfinch (see reference_model.py).

PassStore holds a pass's hash table and arena and inserts phrases into the
B-trees of order 3 LEAF by LEAF, in the order the arena hands them out,
with the exact split rules, the stale third child of an inner split, the
stale bytes of an emptied second key slot, the attempt count arithmetic of
the search and the LEAF-by-LEAF arena-full test (ArenaFull, or
ModelAmbiguity where the outcome would depend on the memory block's
alignment).  It shakes the trees right-first in post-order into OutFile
lines (phrase_line) and gives the swap file's bytes (swap_image).

In the files record (Options.files) every key also holds the files that
hold its block and the ordinal of the last of them (the place, from 1, of
its first listing): a phrase adds its file when the file's identity is not
yet among the key's, kept as a set beside the store; the numbers travel
with the key as its count does, stale copies included.
"""

import struct

from model_facts import (COUNT_CAP, FILES_CAP, MEMORY_OVERHEAD, PHRASE_CHARS, SWAP_OVERHEAD,
                         padded_grouped)


# ---------------------------------------------------------------- the store

_NO_TEXT = bytes(PHRASE_CHARS)
_NO_FILES = (0, 0)   # (last-file ordinal, files) of a zero-filled key slot


class Leaf:
    __slots__ = ("c0", "c1", "c2", "k1t", "k1c", "k1x", "k2t", "k2c", "k2x", "k2e")

    def __init__(self, k1t=bytes(PHRASE_CHARS), k1x=_NO_FILES):
        # A LEAF as the zero-filled arena holds it, but for key 1's text
        # (and, in the files record, its file fields).
        self.c0 = self.c1 = self.c2 = 0
        self.k1t = k1t
        self.k1c = 0
        self.k1x = k1x
        self.k2t = _NO_TEXT
        self.k2c = 0
        self.k2x = _NO_FILES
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
        self.leaf_size = options.leaf_size
        self.holders = {}         # files record: phrase -> identities of its files

    # -- arena
    def _capacity(self):
        """(fewest, most) LEAFs the arena can take; they differ only when the
        answer depends on where the memory block happens to start."""
        kb = self.options.buffer_kb
        leaf_size = self.options.leaf_size

        def taken_before_full(room):
            # LEAF n + 1 is refused when room - size n <= size.
            return max(0, -(-(room - leaf_size) // leaf_size))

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
        used = self.leaf_size * (len(self.nodes) - 1)
        return used + SWAP_OVERHEAD if self.options.swap else used

    # -- the files of a key (files record)
    def _new_files(self, phrase, file):
        """The file fields of a new key met first in file (ordinal, identity)."""
        if file is None:
            return _NO_FILES
        self.holders[phrase] = {file[1]}
        return (file[0], 1)

    def _met_again(self, phrase, fields, file):
        """The file fields of a key met again in file: one more file when its
        identity is new to the key, the fields as they were otherwise."""
        if file is None:
            return fields
        held = self.holders[phrase]
        if file[1] in held:
            return fields
        held.add(file[1])
        return (file[0], min(fields[1] + 1, FILES_CAP))

    # -- one phrase of this pass
    def put(self, g, slot, phrase, file=None):
        """Stores or counts phrase; file is (ordinal, identity) of the file it
        was read from in the files record, None in the counted one."""
        root = self.roots.get(slot)
        nodes = self.nodes
        if root is None:
            if len(nodes) - 1 >= self.fewest:
                self._take("root")        # refused
            nodes.append(Leaf(phrase, self._new_files(phrase, file)))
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
                leaf.k1x = self._met_again(phrase, leaf.k1x, file)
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
                leaf.k2x = self._met_again(phrase, leaf.k2x, file)
                return
            if nxt == 0:
                self.attempts -= 1
                self._insert(g, slot, phrase, stack, file)
                return
            cur = nxt

    def _insert(self, g, slot, phrase, stack, file):
        # A key moves as (text, count, file fields).
        nodes = self.nodes
        lower, pos = stack.pop()
        leaf = nodes[lower]
        self.distinct += 1
        self.new_marks.append(g)
        new = (phrase, 0, self._new_files(phrase, file))
        if leaf.k2e:
            if pos == 0:
                leaf.k2t, leaf.k2c, leaf.k2x, leaf.k2e = leaf.k1t, leaf.k1c, leaf.k1x, False
                leaf.k1t, leaf.k1c, leaf.k1x = new
            else:
                (leaf.k2t, leaf.k2c, leaf.k2x), leaf.k2e = new, False
            return
        right = self._take("bottom split")
        r = nodes[right]
        old1, old2 = (leaf.k1t, leaf.k1c, leaf.k1x), (leaf.k2t, leaf.k2c, leaf.k2x)
        if pos == 0:
            keep, promoted, moved = new, old1, old2
        elif pos == 8:
            keep, promoted, moved = old1, new, old2
        else:
            keep, promoted, moved = old1, old2, new
        leaf.k1t, leaf.k1c, leaf.k1x = keep
        leaf.k2e = True           # only the first byte: the rest of the slot stays
        r.k1t, r.k1c, r.k1x = moved
        split = lower
        while stack:
            parent, pos = stack.pop()
            p = nodes[parent]
            if p.k2e:
                if pos == 0:
                    p.k2t, p.k2c, p.k2x, p.k2e = p.k1t, p.k1c, p.k1x, False
                    p.k1t, p.k1c, p.k1x = promoted
                    p.c2 = p.c1
                    p.c1 = right
                else:
                    (p.k2t, p.k2c, p.k2x), p.k2e = promoted, False
                    p.c2 = right
                return
            incoming, incoming_right = promoted, right
            right = self._take("inner split")
            r = nodes[right]
            old1, old2 = (p.k1t, p.k1c, p.k1x), (p.k2t, p.k2c, p.k2x)
            c0, c1, c2 = p.c0, p.c1, p.c2
            if pos == 0:
                p.k1t, p.k1c, p.k1x = incoming
                p.c0, p.c1 = c0, incoming_right
                promoted = old1
                r.k1t, r.k1c, r.k1x = old2
                r.c0, r.c1 = c1, c2
            elif pos == 8:
                promoted = incoming
                r.k1t, r.k1c, r.k1x = old2
                r.c0, r.c1 = incoming_right, c2
            else:
                promoted = old2
                r.k1t, r.k1c, r.k1x = incoming
                r.c0, r.c1 = c2, incoming_right
            p.k2e = True          # third child stays as it was: stale
            split = parent
        top = self._take("new root")
        t = nodes[top]
        t.k1t, t.k1c, t.k1x = promoted
        t.c0 = split
        t.c1 = right
        self.roots[slot] = top

    # -- shaking
    def shake(self, counted):
        """Every tree in ascending slot order; returns (lines, stats). The
        lines are those OutFile keeps (Options.keeps); the stats count every
        key."""
        options = self.options
        files = options.files
        nodes = self.nodes
        out = []
        trees = leaves = highest = shaken = 0

        every = options.keeps(1, 1) and options.keeps(COUNT_CAP, 1)

        def write_key(text, stored, fields):
            if every and not files:
                out.append(phrase_line(text, stored, counted))
                return
            shown = stored + 1 if stored < COUNT_CAP else stored
            if options.keeps(shown, fields[1] if files else 1):
                out.append(phrase_line(text, stored, counted, fields[1] if files else None))

        def write_leaf(leaf):
            """The leaf's lines, its first key and its second unless empty;
            returns the shake count they add."""
            write_key(leaf.k1t, leaf.k1c, leaf.k1x)
            if leaf.k2e:
                return 2
            write_key(leaf.k2t, leaf.k2c, leaf.k2x)
            return 4

        for slot in sorted(self.roots):
            trees += 1
            cur = self.roots[slot]
            leaf = nodes[cur]
            if not (leaf.c0 or leaf.c1 or leaf.c2):
                # A lone ROOT LEAF: descended, then written at depth 1.
                if highest < 1:
                    highest = 1
                shaken += write_leaf(leaf)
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
                shaken += write_leaf(leaf)
                leaves += 1
        return out, (trees, leaves, highest, shaken)

    # -- swap file
    def swap_image(self):
        size = self.options.buffer_kb * 1024 + SWAP_OVERHEAD
        leaf_size = self.leaf_size
        files = self.options.files
        image = bytearray(size)
        signature = self.options.signature
        image[:len(signature)] = signature

        def offset(i):
            return SWAP_OVERHEAD + leaf_size * (i - 1) if i else 0

        def key_slot(text, count, fields):
            slot = text + b"\0" + struct.pack("<I", count)
            return slot + struct.pack("<2I", *fields) if files else slot

        for i in range(1, len(self.nodes)):
            leaf = self.nodes[i]
            slot2 = key_slot(leaf.k2t, leaf.k2c, leaf.k2x)
            if leaf.k2e:
                slot2 = b"\0" + slot2[1:]
            record = (struct.pack("<3Q", offset(leaf.c0), offset(leaf.c1), offset(leaf.c2))
                      + key_slot(leaf.k1t, leaf.k1c, leaf.k1x) + slot2)
            assert len(record) == leaf_size
            start = offset(i)
            image[start:start + leaf_size] = record
        return bytes(image)


_COUNT_FIELDS = {}


def _number_field(value):
    """A count or files field as OutFile writes it: "d,ddd,ddd" and a TAB."""
    field = _COUNT_FIELDS.get(value)
    if field is None:
        field = _COUNT_FIELDS[value] = padded_grouped(value)[17:].encode("ascii") + b"\t"
    return field


def phrase_line(text, stored, counted, files=None):
    """The OutFile line of a key: the phrase alone (digitless), after its
    printed count (counted), or after its count and its files (files form)."""
    if not counted:
        return text + b"\r\n"
    shown = stored + 1 if stored < COUNT_CAP else stored
    if files is None:
        return _number_field(shown) + text + b"\r\n"
    return _number_field(shown) + _number_field(files) + text + b"\r\n"


"""The store of one pass in the model of Quillfinch (see reference_model.py).

PassStore holds a pass's hash table and arena and inserts phrases into the
B-trees of order 3 LEAF by LEAF, in the order the arena hands them out,
with the exact split rules, the stale third child of an inner split, the
stale bytes of an emptied second key slot, the attempt count arithmetic of
the search and the LEAF-by-LEAF arena-full test (ArenaFull, or
ModelAmbiguity where the outcome would depend on the memory block's
alignment).  It shakes the trees right-first in post-order into OutFile
lines (phrase_line) and gives the swap file's bytes (swap_image).
"""

import struct

from model_facts import (COUNT_CAP, LEAF_SIZE, MEMORY_OVERHEAD, PHRASE_CHARS, SWAP_OVERHEAD,
                         SWAP_SIGNATURE, padded_grouped)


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

        def write_leaf(leaf):
            """The leaf's lines, its first key and its second unless empty;
            returns the shake count they add."""
            out.append(phrase_line(leaf.k1t, leaf.k1c, counted))
            if leaf.k2e:
                return 2
            out.append(phrase_line(leaf.k2t, leaf.k2c, counted))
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


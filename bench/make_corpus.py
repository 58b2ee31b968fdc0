#!/usr/bin/env python3
"""Build a deterministic benchmark corpus for Quillfinch and its peers.

A corpus is a folder holding some files and a list file ``corpus.lst``
that names them (one name per line, LF-ended, relative to the folder).
The files are kept under ``files/`` and ``sources.txt`` records where each
copied file came from.

Kinds:

  text        C headers under /usr/include, regular files only, taken in
              sorted path order (symlinks are not followed, hard-linked
              duplicates and unreadable files are skipped), copied whole
              until the size is reached; the last file is truncated.
  bin         ELF files (shared libraries and programs) from /usr/lib and
              /usr/bin, each tree in sorted path order, taken alternately
              from the two trees, otherwise as for text.
  random      bytes from Python's seeded Mersenne Twister, split over a few
              large files (--files).
  repetitive  a few short seeded patterns, each repeated many times in a
              row, with an occasional changed byte, over a few files.

Same machine and same arguments give the same bytes.  Sizes accept the
suffixes K, M and G (powers of 1024).

Example:
  python3 bench/make_corpus.py --kind text --size 8M --out corpora/text8
"""

import argparse
import os
import random
import re
import shutil
import stat
import sys

WINDOW = 48
LIST_NAME = "corpus.lst"
FILES_DIR = "files"
CHUNK = 1 << 24  # bytes generated or copied at a time


def parse_size(text):
    """Turn '8M', '200K', '1G' or '12345' into a byte count."""
    m = re.fullmatch(r"\s*(\d+)\s*([KMGkmg]?)[Bb]?\s*", text)
    if not m:
        raise argparse.ArgumentTypeError("bad size: %r" % text)
    mult = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}[m.group(2).upper()]
    return int(m.group(1)) * mult


def windows_of(n):
    return max(0, n - (WINDOW - 1))


def sorted_regular_files(root):
    """Yield (path, st) for the regular files under root, in sorted path order.

    Symlinked directories are not entered and symlinked files are skipped,
    so nothing is visited twice through a link; hard links to a file
    already yielded are skipped as well.
    """
    paths = []
    for dirpath, dirnames, filenames in os.walk(root, followlinks=False):
        for name in filenames:
            paths.append(os.path.join(dirpath, name))
    paths.sort(key=os.fsencode)
    seen = set()
    for path in paths:
        try:
            st = os.lstat(path)
        except OSError:
            continue
        if not stat.S_ISREG(st.st_mode) or st.st_size == 0:
            continue
        key = (st.st_dev, st.st_ino)
        if key in seen:
            continue
        seen.add(key)
        if not os.access(path, os.R_OK):
            continue
        yield path, st


def elf_files(root):
    """Sorted regular files under root that start with the ELF magic."""
    for path, st in sorted_regular_files(root):
        try:
            with open(path, "rb") as f:
                if f.read(4) != b"\x7fELF":
                    continue
        except OSError:
            continue
        yield path, st


def alternate(*iterables):
    """Take one item from each iterable in turn until all are used up."""
    iters = [iter(it) for it in iterables]
    while iters:
        for it in list(iters):
            try:
                yield next(it)
            except StopIteration:
                iters.remove(it)


def safe_name(index, path):
    base = re.sub(r"[^A-Za-z0-9._+-]", "_", os.path.basename(path))[:60]
    return "%06d_%s" % (index, base or "file")


def copy_files(sources, size, out):
    """Copy whole source files into out/files until size bytes are copied."""
    names, origins, total = [], [], 0
    for path, st in sources:
        if total >= size:
            break
        want = min(st.st_size, size - total)
        name = os.path.join(FILES_DIR, safe_name(len(names), path))
        got = 0
        try:
            with open(path, "rb") as src, open(os.path.join(out, name), "wb") as dst:
                while got < want:
                    buf = src.read(min(CHUNK, want - got))
                    if not buf:
                        break
                    dst.write(buf)
                    got += len(buf)
        except OSError:
            # Unreadable after all: drop the partial copy.
            if os.path.exists(os.path.join(out, name)):
                os.remove(os.path.join(out, name))
            continue
        if got == 0:
            os.remove(os.path.join(out, name))
            continue
        names.append(name)
        origins.append(path)
        total += got
    return names, origins


def split_sizes(size, parts):
    parts = max(1, parts)
    base = size // parts
    sizes = [base] * parts
    sizes[-1] += size - base * parts
    return [s for s in sizes if s > 0]


def gen_random(size, out, files, seed):
    rng = random.Random(seed)
    names = []
    for i, part in enumerate(split_sizes(size, files)):
        name = os.path.join(FILES_DIR, "random_%02d.bin" % i)
        with open(os.path.join(out, name), "wb") as f:
            left = part
            while left:
                n = min(CHUNK, left)
                f.write(rng.randbytes(n))
                left -= n
        names.append(name)
    return names, ["random seed %d" % seed] * len(names)


def gen_repetitive(size, out, files, seed):
    rng = random.Random(seed)
    # A few short patterns of different lengths.
    patterns = [rng.randbytes(rng.randint(5, 40)) for _ in range(4)]
    names = []
    for i, part in enumerate(split_sizes(size, files)):
        name = os.path.join(FILES_DIR, "repetitive_%02d.bin" % i)
        with open(os.path.join(out, name), "wb") as f:
            left = part
            while left:
                # One run: a pattern repeated many times, one byte changed.
                run = bytearray(rng.choice(patterns) * rng.randint(20, 400))
                pos = rng.randrange(len(run))
                run[pos] = (run[pos] + rng.randint(1, 255)) & 0xFF
                run = run[:left]
                f.write(run)
                left -= len(run)
        names.append(name)
    return names, ["repetitive seed %d" % seed] * len(names)


def prepare_out(out, force):
    if os.path.exists(out):
        if not os.path.isdir(out):
            sys.exit("make_corpus: %s exists and is not a folder" % out)
        if os.listdir(out):
            if not force:
                sys.exit("make_corpus: %s is not empty (use --force to rebuild)" % out)
            if not os.path.exists(os.path.join(out, LIST_NAME)):
                sys.exit("make_corpus: %s does not look like a corpus; not clearing it" % out)
            shutil.rmtree(out)
    os.makedirs(os.path.join(out, FILES_DIR))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--kind", required=True, choices=["text", "bin", "random", "repetitive"])
    ap.add_argument("--size", required=True, type=parse_size, help="total bytes, e.g. 200K, 8M, 1G")
    ap.add_argument("--out", required=True, help="corpus folder to create")
    ap.add_argument("--seed", type=int, default=1, help="seed for random/repetitive (default 1)")
    ap.add_argument("--files", type=int, default=4, help="file count for random/repetitive (default 4)")
    ap.add_argument("--force", action="store_true", help="replace an existing corpus folder")
    args = ap.parse_args()

    out = args.out
    prepare_out(out, args.force)

    if args.kind == "text":
        names, origins = copy_files(sorted_regular_files("/usr/include"), args.size, out)
    elif args.kind == "bin":
        sources = alternate(elf_files("/usr/lib"), elf_files("/usr/bin"))
        names, origins = copy_files(sources, args.size, out)
    elif args.kind == "random":
        names, origins = gen_random(args.size, out, args.files, args.seed)
    else:
        names, origins = gen_repetitive(args.size, out, args.files, args.seed)

    with open(os.path.join(out, LIST_NAME), "wb") as f:
        for name in names:
            f.write(os.fsencode(name) + b"\n")
    with open(os.path.join(out, "sources.txt"), "w") as f:
        for name, origin in zip(names, origins):
            f.write("%s\t%s\n" % (name, origin))

    sizes = [os.path.getsize(os.path.join(out, n)) for n in names]
    total = sum(sizes)
    windows = sum(windows_of(n) for n in sizes)
    print("corpus %s: kind %s, %d files, %d bytes, %d windows"
          % (out, args.kind, len(names), total, windows))
    if total < args.size:
        print("make_corpus: warning: sources ran out at %d of %d bytes" % (total, args.size),
              file=sys.stderr)


if __name__ == "__main__":
    main()

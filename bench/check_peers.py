#!/usr/bin/env python3
"""Check that the benchmark peers (and, optionally, quillfinch) give the
right output on edge cases and agree with each other on small corpora.

Edge cases have hand-written expected output: a 47-byte file gives
nothing, a 48-byte file gives one window, windows never join two files,
counts are formatted "d,ddd,ddd", CR in the list file is dropped, a final
name without LF is ignored, absolute names work, and (with --with-cap)
counts above 9,999,999 are capped.  The small corpora (text, bin, random,
repetitive; 200K each by default) are built with make_corpus.py and every
tool must give the same multiset of lines.  The engine peers (DuckDB, chDB;
installed by bench/setup.sh) are checked with one thread and with all
cores; a quillfinch that takes --threads is checked with --threads=0 too.

Examples:
  python3 bench/check_peers.py
  python3 bench/check_peers.py --quillfinch build/quillfinch --with-cap
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import node_peers

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
PEERS_DIR = os.path.join(BENCH_DIR, "peers")
LIST = "corpus.lst"


def line(count, block):
    d = "%07d" % min(count, 9999999)
    return ("%s,%s,%s\t%s\r\n" % (d[0], d[1:4], d[4:7], block.hex().upper())).encode()


def make_case(root, name, files, list_bytes=None):
    """files: list of (file name, bytes).  The list file names them all,
    LF-ended, unless list_bytes gives it verbatim."""
    folder = os.path.join(root, name)
    os.makedirs(folder)
    for fname, data in files:
        with open(os.path.join(folder, fname), "wb") as f:
            f.write(data)
    if list_bytes is None:
        list_bytes = b"".join(fname.encode() + b"\n" for fname, _ in files)
    with open(os.path.join(folder, LIST), "wb") as f:
        f.write(list_bytes)
    return folder


def edge_cases(root, with_cap):
    """Yield (name, folder, expected sorted lines)."""
    seq48 = bytes(range(48))
    yield ("47 bytes give nothing", make_case(root, "short47", [("a", bytes(47))]), [])
    yield ("48 bytes give one window", make_case(root, "exact48", [("a", seq48)]),
           [b"0,000,001\t000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"
            b"202122232425262728292A2B2C2D2E2F\r\n"])
    yield ("49 bytes give two windows", make_case(root, "over49", [("a", seq48 + b"\xff")]),
           sorted([line(1, seq48), line(1, seq48[1:] + b"\xff")]))
    yield ("two 47-byte files do not join",
           make_case(root, "nojoin", [("a", seq48[:47]), ("b", seq48[1:])]), [])
    yield ("windows stop at file ends",
           make_case(root, "ends", [("a", seq48), ("b", b"\xab" * 48)]),
           sorted([line(1, seq48), line(1, b"\xab" * 48)]))
    yield ("same window in two files counts 2",
           make_case(root, "twice", [("a", seq48), ("b", seq48)]), [line(2, seq48)])
    allb = bytes(range(256))
    yield ("all byte values, upper-case hex",
           make_case(root, "allbytes", [("a", allb)]),
           sorted(line(1, allb[i:i + 48]) for i in range(256 - 47)))
    yield ("count 12,345", make_case(root, "count12345", [("z", bytes(12345 + 47))]),
           [b"0,012,345\t" + b"0" * 96 + b"\r\n"])
    yield ("empty list", make_case(root, "emptylist", [], b""), [])
    yield ("empty and tiny files", make_case(root, "emptyfiles", [("e", b""), ("t", b"x")]), [])
    yield ("CR dropped, empty line skipped, last name without LF ignored",
           make_case(root, "listrules", [("a", seq48), ("b", b"\x01" * 50), ("c", b"\x02" * 48)],
                     b"a\r\n\nb\r\nc"),
           sorted([line(1, seq48), line(3, b"\x01" * 48)]))
    # A period of 251 bytes gives 251 distinct windows, and a window lost or
    # doubled where a peer cuts a file changes a count: at the blocks some
    # peers read a file in (1 MiB), and at the pieces the node peers cut it
    # into (64, 256 or 1,024 windows).
    for title, folder_name, sizes in (
            ("windows across 1 MiB read blocks", "blocks",
             [2 * 1048576 + 5, 1048576 + 47, 1048576 + 48]),
            ("windows across piece edges", "pieces",
             [w + 47 + d for w in (64, 256, 1024) for d in (-1, 0, 1)] + [3 * 256 + 47])):
        counts = [0] * 251
        for n in sizes:
            for r in range(251):
                counts[r] += len(range(r, n - 47, 251))
        periodic = bytes(range(251)) * (max(sizes) // 251 + 1)
        yield (title,
               make_case(root, folder_name, [("p%d" % k, periodic[:n]) for k, n in enumerate(sizes)]),
               sorted(line(counts[r], periodic[r:r + 48]) for r in range(251) if counts[r]))
    folder = make_case(root, "absolute", [("a", seq48)], b"")
    with open(os.path.join(folder, LIST), "wb") as f:
        f.write(os.fsencode(os.path.join(folder, "a")) + b"\n")
    yield ("absolute name", folder, [line(1, seq48)])
    if with_cap:
        yield ("count capped at 9,999,999",
               make_case(root, "cap", [("z", bytes(10000000 + 47)), ("y", b"\x01" * (9999999 + 47))]),
               sorted([b"9,999,999\t" + b"0" * 96 + b"\r\n",
                       b"9,999,999\t" + b"01" * 48 + b"\r\n"]))


def build_tools(root, quillfinch):
    """Return a list of (name, function(folder, out_path) -> argv, cwd)."""
    tools = []
    exe = os.path.join(root, "hashmap_peer")
    subprocess.run([os.environ.get("CXX", "g++"), "-O2", "-std=c++17", "-o", exe,
                    os.path.join(PEERS_DIR, "hashmap_peer.cpp")], check=True)
    tools.append(("hashmap", lambda out: [exe, LIST, out]))
    tools.append(("counter", lambda out: [sys.executable, os.path.join(PEERS_DIR, "counter_peer.py"),
                                          LIST, out]))
    tools.append(("sortuniq", lambda out: ["sh", os.path.join(PEERS_DIR, "sortuniq_peer.sh"), LIST, out]))
    for engine in node_peers.ENGINES:
        why = node_peers.why_unavailable(engine)
        if why:
            print("%s peer not checked: %s" % (engine, why))
            continue
        for n in (1, 0):
            tools.append(("%s-%s" % (engine, node_peers.threads_name(n)),
                          lambda out, engine=engine, n=n: node_peers.argv(engine, n, LIST, out)))
    if quillfinch:
        q = os.path.abspath(quillfinch)
        for tree in ("Y", "Z"):
            tools.append(("quillfinch " + tree,
                          lambda out, tree=tree: [q, LIST, out, "__BUFFER__", tree]))
        probe = subprocess.run([q, "--version"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if probe.returncode == 0 and probe.stdout.startswith(b"quillfinch "):
            tools.append(("quillfinch Y --threads=0",
                          lambda out: [q, "--threads=0", LIST, out, "__BUFFER__", "Y"]))
        else:
            print("quillfinch takes no options yet: --threads not checked")
    return tools


def windows_in(folder):
    total = 0
    with open(os.path.join(folder, LIST), "rb") as f:
        for name in f.read().split(b"\n")[:-1]:
            name = name.replace(b"\r", b"")
            path = os.path.join(os.fsencode(folder), name)
            if name and os.path.isfile(path):
                total += max(0, os.path.getsize(path) - 47)
    return total


def run_tool(argv_for, folder, out, buffer_kb):
    argv = [buffer_kb if a == "__BUFFER__" else a for a in argv_for(out)]
    # The case folder is the working folder (the list names are relative
    # to it); quillfinch's log and swap file land there too.
    proc = subprocess.run(argv, cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if proc.returncode != 0:
        return None, "exit %d: %s" % (proc.returncode, proc.stderr.decode(errors="replace")[-300:])
    with open(out, "rb") as f:
        data = f.read()
    return sorted(data.splitlines(keepends=True)), None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="\n".join(__doc__.splitlines()[1:]))
    ap.add_argument("--quillfinch", help="also check this quillfinch executable (modes Y and Z)")
    ap.add_argument("--with-cap", action="store_true",
                    help="add the count-cap case (two files of about 10 MB; takes a minute)")
    ap.add_argument("--size", default="200K", help="size of each small corpus (default 200K)")
    ap.add_argument("--no-corpora", action="store_true", help="edge cases only")
    args = ap.parse_args()

    root = tempfile.mkdtemp(prefix="quillfinch_check_")
    failures = passed = 0
    try:
        tools = build_tools(root, args.quillfinch)
        print("tools: " + ", ".join(name for name, _ in tools))
        cases = list(edge_cases(os.path.join(root, "edge"), args.with_cap))
        if not args.no_corpora:
            for kind in ("text", "bin", "random", "repetitive"):
                folder = os.path.join(root, "corpus_" + kind)
                subprocess.run([sys.executable, os.path.join(BENCH_DIR, "make_corpus.py"),
                                "--kind", kind, "--size", args.size, "--out", folder],
                               check=True, stdout=subprocess.DEVNULL)
                cases.append(("%s corpus, %s: all tools agree" % (kind, args.size), folder, None))
        for title, folder, expected in cases:
            buffer_kb = str(int(226 * windows_in(folder) / 32 * 1.5 / 1024) + 2048)
            results = {}
            for name, argv_for in tools:
                out = os.path.join(root, "out.txt")
                got, err = run_tool(argv_for, folder, out, buffer_kb)
                results[name] = got if err is None else err
            if expected is None:
                expected = results["hashmap"]
            bad = [n for n, got in results.items() if got != expected]
            if bad:
                failures += 1
                print("FAIL  %s" % title)
                for n in bad:
                    got = results[n]
                    if isinstance(got, str):
                        print("      %s: %s" % (n, got))
                    else:
                        print("      %s: %d lines, expected %d; first: %r"
                              % (n, len(got), len(expected), got[:1]))
            else:
                passed += 1
                print("ok    %s (%d lines)" % (title, len(expected)))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

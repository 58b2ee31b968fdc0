#!/usr/bin/env python3
"""Count every distinct 48-byte window of a group of files with collections.Counter.

Usage: counter_peer.py InFile OutFile

InFile names the input files, one per line, each ended by LF; CR characters
are dropped, empty lines are skipped and a final name without LF is ignored.
Windows never span two files.  OutFile gets one line per distinct window, in
no particular order: the count as "d,ddd,ddd" (capped at 9,999,999), a TAB,
the window as 96 upper-case hex characters, then CR LF.
"""

import argparse
import collections
import sys

WINDOW = 48
CAP = 9999999


def read_list(path):
    with open(path, "rb") as f:
        data = f.read()
    lines = data.split(b"\n")[:-1]  # the part after the last LF is ignored
    return [line.replace(b"\r", b"") for line in lines if line.replace(b"\r", b"")]


def count_windows(names):
    counts = collections.Counter()
    for name in names:
        with open(name, "rb") as f:
            data = f.read()
        counts.update(data[i:i + WINDOW] for i in range(len(data) - WINDOW + 1))
    return counts


def format_count(n):
    d = "%07d" % min(n, CAP)
    return "%s,%s,%s" % (d[0], d[1:4], d[4:7])


def write_output(path, counts):
    with open(path, "w", encoding="ascii", newline="") as out:
        batch = []
        for key, n in counts.items():
            batch.append("%s\t%s\r\n" % (format_count(n), key.hex().upper()))
            if len(batch) >= 65536:
                out.write("".join(batch))
                batch.clear()
        out.write("".join(batch))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("infile", help="list file naming the input files")
    ap.add_argument("outfile", help="output file to write")
    args = ap.parse_args()
    try:
        names = read_list(args.infile)
        counts = count_windows(names)
    except OSError as e:
        sys.exit("counter_peer: %s" % e)
    write_output(args.outfile, counts)


if __name__ == "__main__":
    main()

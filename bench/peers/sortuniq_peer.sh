#!/bin/sh
# sortuniq_peer: count every distinct 48-byte window of a group of files
# with the classic shell pipeline  sort | uniq -c.
#
# Usage: sortuniq_peer.sh InFile OutFile
#
# A small python3 step writes every window of every listed file as one line
# of 96 upper-case hex characters (windows never span two files); then
# `LC_ALL=C sort | uniq -c` does the counting, and awk rewrites each line as
#   "d,ddd,ddd" count (capped at 9,999,999), TAB, the hex, CR LF.
# InFile is read as the other peers read it: LF-ended names, CR dropped,
# empty lines skipped, a final name without LF ignored.
set -eu

if [ "$#" -ne 2 ]; then
    echo "usage: sortuniq_peer.sh InFile OutFile" >&2
    exit 2
fi
in=$1
out=$2

emit_windows() {
    python3 -c '
import sys
W = 48
with open(sys.argv[1], "rb") as f:
    lines = f.read().split(b"\n")[:-1]
names = [l.replace(b"\r", b"") for l in lines if l.replace(b"\r", b"")]
out = sys.stdout.buffer
for name in names:
    with open(name, "rb") as f:
        h = f.read().hex().upper().encode()
    count = len(h) // 2 - W + 1
    step = 1 << 16
    for start in range(0, max(count, 0), step):
        stop = min(start + step, count)
        out.write(b"\n".join(h[2 * i:2 * i + 2 * W] for i in range(start, stop)) + b"\n")
' "$1"
}

# set -e does not see failures inside a pipeline, so the emitter leaves a
# mark when it fails.
status=$(mktemp)
trap 'rm -f "$status"' EXIT
{ emit_windows "$in" || echo fail >"$status"; } \
    | LC_ALL=C sort \
    | LC_ALL=C uniq -c \
    | LC_ALL=C awk '{
        c = $1 + 0
        if (c > 9999999) c = 9999999
        d = sprintf("%07d", c)
        printf "%s,%s,%s\t%s\r\n", substr(d, 1, 1), substr(d, 2, 3), substr(d, 5, 3), $2
    }' >"$out"
if [ -s "$status" ]; then
    echo "sortuniq_peer: reading the input files failed" >&2
    exit 1
fi

"""Counts the blocks of the files a list names through the installed
module: python3 count.py LIST OUTFILE, and prints the count histogram's
first rows and the most frequent block."""

import sys

import quillfinch

summary = quillfinch.count(sys.argv[1], sys.argv[2], threads=0)
print(f"quillfinch {quillfinch.__version__}: {summary.distinct} distinct blocks of {summary.windows}")
for occurrences, blocks in sorted(summary.histogram.items())[:5]:
    print(f"{blocks} blocks seen {occurrences} times")
if summary.top:
    print("most frequent:", summary.top[0][0], summary.top[0][1])

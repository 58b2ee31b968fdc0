"""The plan of a map-reduce run: the list's entries cut into shards for
the map tasks, and the units of the passes shared out among the reduce
tasks.

Shards. The input is taken as one stream of B bytes, the entries of the
list one after the other, and cut at every B / N bytes for N map tasks. A
file of more than B / N bytes is shards of its own: byte ranges
FIRST:FROM-TO cut where the cuts fall within it, so that every window
(the 48 bytes ending at a byte of the range) is formed by exactly one map,
which reads from FROM - 47. A cut that falls within a smaller file moves to
that file's nearer edge, so the shards between large files are runs of
whole entries, FIRST-LAST. The shards follow each other from the list's
start to its end, as the reduce requires; there are at most N of them
when no file is larger than B / N, and a few more when one is (the edges
of a large file are cuts too). A cut within half a share of a large
file's edge is dropped, so that no range is a sliver.

Units. A pass cut into K slot ranges is K units (unit u: pass u / K,
range u % K); K is the least power of two with 32 K at least the reduce
tasks R. With K = 1 the tasks take runs of whole passes, as pass-split's
tasks do. With K > 1 every pass gets R / 32 tasks (the first ones one
more) and its K units are shared among them, so that no task holds units
of two passes: a pass whose reduce fails is then the tasks of that pass
alone, and OutFile holds whole passes whatever happens.

Defaults. Without --map-tasks a run has four shards a worker, since
shards of equal bytes hold unequal numbers of distinct blocks, which a
map's time follows, and never a shard of more than MAX_SHARD_BYTES: a map
holds its shard's streams and index in memory, some 80 bytes a byte of
text, so the shards of a large input stay within a machine's memory
however few the workers. Without --reduce-tasks a run has two reduces a
worker, each of whole passes, while that is at most 32; then one unit a
task (32 K, K the least power of two with 32 K at least the workers). A
reduce of several passes takes them one after the other in one arena,
whose pages are cleared once, and two a worker even out their loads; on 4
workers 8 reduces took 0.91 times the time of 32 and 0.84 times that of 4.

Nothing here imports Dask.
"""

from dataclasses import dataclass
from typing import List, Optional, Sequence

from .common import PASS_COUNT, pass_groups

WINDOW_REACH = 47          # bytes before a range that its first window needs
MAX_SLOT_SPLIT = 64        # the most slot ranges a pass is cut into
MAX_REDUCE_TASKS = PASS_COUNT * MAX_SLOT_SPLIT
MAX_MAP_TASKS = 65536
MAPS_PER_WORKER = 4        # the default shards a worker
MAX_SHARD_BYTES = 32 << 20  # the most input a default shard holds
REDUCES_PER_WORKER = 2     # the default reduces a worker, while of whole passes


@dataclass
class Shard:
    """One map task's part of the list: entries first to last (whole), or
    bytes start up to end of entry first (ranged)."""
    first: int
    last: int
    start: Optional[int] = None
    end: Optional[int] = None

    def text(self) -> str:
        """The shard as the tool's --shard takes it."""
        if self.start is not None and self.end is not None:
            return "%d:%d-%d" % (self.first, self.start, self.end)
        return str(self.first) if self.first == self.last else "%d-%d" % (self.first,
                                                                          self.last)

    def bytes_read(self, sizes: Sequence[int]) -> int:
        """The bytes of input the map of the shard reads."""
        if self.start is None or self.end is None:
            return sum(sizes[self.first:self.last + 1])
        return min(self.end, sizes[self.first]) - max(0, self.start - WINDOW_REACH)


def plan_shards(sizes: Sequence[int], count: int) -> List[Shard]:
    """The shards of a list whose entries have sizes, for count map tasks
    (see the design summary). A list without entries has no shard."""
    if not sizes:
        return []
    total = sum(sizes)
    share = total / count if total else 0.0
    targets = [k * share for k in range(1, count)] if total else []
    shards: List[Shard] = []
    group: List[int] = []       # whole entries not yet made a shard
    position = 0                # bytes of the entries before this one
    upcoming = 0                # the next target not yet placed

    def close() -> None:
        if group:
            shards.append(Shard(group[0], group[-1]))
            group.clear()

    for entry, size in enumerate(sizes):
        end = position + size
        if share and size > share:
            close()
            cuts: List[int] = []
            while upcoming < len(targets) and targets[upcoming] < end:
                offset = int(round(targets[upcoming] - position))
                # No sliver of less than half a share at either edge.
                if share / 2 <= offset <= size - share / 2 and (not cuts or offset > cuts[-1]):
                    cuts.append(offset)
                upcoming += 1
            edges = [0] + cuts + [size]
            shards.extend(Shard(entry, entry, edges[i], edges[i + 1])
                          for i in range(len(edges) - 1))
        else:
            after = False
            while upcoming < len(targets) and targets[upcoming] <= end:
                if targets[upcoming] - position < end - targets[upcoming] and group:
                    close()           # nearer this file's start
                else:
                    after = True      # nearer its end
                upcoming += 1
            group.append(entry)
            if after:
                close()
        position = end
    close()
    return shards


def slot_split_for(reduce_tasks: int) -> int:
    """K: the least power of two with PASS_COUNT * K at least reduce_tasks."""
    split = 1
    while PASS_COUNT * split < reduce_tasks:
        split *= 2
    return split


@dataclass
class ReduceTask:
    """One reduce task: units first to last, of split units a pass."""
    index: int
    first: int
    last: int
    split: int

    def passes(self) -> List[int]:
        """The passes (from 1) whose units the task holds."""
        return list(range(self.first // self.split + 1, self.last // self.split + 2))

    def completes(self) -> List[int]:
        """The passes (from 1) the task holds the last unit of."""
        return [p for p in self.passes() if (p * self.split) - 1 <= self.last]

    def units_text(self) -> str:
        return "%d-%d" % (self.first, self.last)

    def label(self) -> str:
        """The task as the console names it."""
        passes = self.passes()
        if self.split == 1:
            return "reduce of " + (("pass %d" % passes[0]) if len(passes) == 1
                                   else "passes %d-%d" % (passes[0], passes[-1]))
        first, last = self.first % self.split + 1, self.last % self.split + 1
        ranges = "range %d" % first if first == last else "ranges %d-%d" % (first, last)
        return "reduce of pass %d, %s of %d" % (passes[0], ranges, self.split)


def reduce_tasks(count: int) -> List[ReduceTask]:
    """The reduce tasks of a run of count of them (see the design summary)."""
    split = slot_split_for(count)
    tasks: List[ReduceTask] = []
    if split == 1:
        for group in pass_groups(count):
            tasks.append(ReduceTask(len(tasks), group[0] - 1, group[-1] - 1, 1))
        return tasks
    per_pass, extra = divmod(count, PASS_COUNT)
    for pass_index in range(PASS_COUNT):
        shares = per_pass + (1 if pass_index < extra else 0)
        size, longer = divmod(split, shares)
        unit = pass_index * split
        for n in range(shares):
            length = size + (1 if n < longer else 0)
            tasks.append(ReduceTask(len(tasks), unit, unit + length - 1, split))
            unit += length
    return tasks


def default_map_tasks(workers: int, total: int) -> int:
    """The map tasks of a run on workers over total bytes of input, without
    --map-tasks (see the design summary)."""
    by_size = -(-total // MAX_SHARD_BYTES)
    return min(max(MAPS_PER_WORKER * max(workers, 1), by_size), MAX_MAP_TASKS)


def default_reduce_tasks(workers: int) -> int:
    """The reduce tasks of a run on workers, without --reduce-tasks: two a
    worker of whole passes while that makes at most PASS_COUNT, else
    PASS_COUNT times K, K the least power of two with PASS_COUNT * K at
    least the workers: one unit a task, and a task for every worker."""
    workers = min(max(workers, 1), MAX_REDUCE_TASKS)
    if REDUCES_PER_WORKER * workers <= PASS_COUNT:
        return REDUCES_PER_WORKER * workers
    return PASS_COUNT * slot_split_for(workers)

#!/usr/bin/env bash
# Coverage-guided fuzzing of the two parsers of outside input: the list file
# parser and the command line. Builds each target with libFuzzer and the
# address and undefined-behaviour sanitizers, runs it for FUZZ_SECONDS
# (default 60) and copies every crashing input into regressions/<target>/,
# where the replay tests pick it up. Not part of the default test run.
#
# Environment: FUZZ_SECONDS  seconds per target (default 60)
#              FUZZ_WORK     scratch directory for builds, corpora, artifacts
#                            (default: a quillfinch-fuzz directory in TMPDIR)
#              CXX           compiler with libFuzzer (default clang++)
#              FUZZ_JOBS     parallel jobs of the libraries' build (default 4)
# Arguments:   target names to run (default: list_parser run_options)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
seconds="${FUZZ_SECONDS:-60}"
work="${FUZZ_WORK:-${TMPDIR:-/tmp}/quillfinch-fuzz}"
cxx="${CXX:-clang++}"
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(list_parser run_options)

sanitizers="address,undefined"
flags=(-fsanitize=fuzzer,$sanitizers -fno-sanitize-recover=undefined
       -std=c++17 -O1 -g -Wall -Wextra -I"$root/src")

mkdir -p "$work/build"
# The product libraries, built by the project's own build (which writes the
# version header and embeds the help texts) with the fuzzer's
# instrumentation and the same sanitizers.
cmake -S "$root" -B "$work/cmake" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,$sanitizers -fno-sanitize-recover=undefined -O1 -g" \
  -DQUILLFINCH_TESTS=OFF >/dev/null
cmake --build "$work/cmake" -j"${FUZZ_JOBS:-4}" --target quillfinch_cli >/dev/null
library=("$work/cmake/libquillfinch_cli.a" "$work/cmake/libquillfinch_engine.a" -lpthread)

declare -A max_len=([list_parser]=2048 [run_options]=256)
found=0
for target in "${targets[@]}"; do
  binary="$work/build/${target}_fuzz"
  echo "== building $target"
  "$cxx" "${flags[@]}" "$here/${target}_fuzz.cpp" "${library[@]}" -o "$binary"

  corpus="$work/corpus/$target"
  artifacts="$work/artifacts/$target"
  regressions="$here/regressions/$target"
  mkdir -p "$corpus" "$artifacts" "$regressions"

  echo "== fuzzing $target for ${seconds}s"
  status=0
  "$binary" "$corpus" "$regressions" \
    -max_total_time="$seconds" -max_len="${max_len[$target]:-4096}" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" 2>&1 | tee "$work/$target.log" | grep -E 'INITED|DONE|pulse|ERROR|SUMMARY|deadly|stat::' || true
  status=${PIPESTATUS[0]}

  for crash in "$artifacts"/crash-* "$artifacts"/leak-* "$artifacts"/timeout-* "$artifacts"/oom-*; do
    [ -e "$crash" ] || continue
    cp "$crash" "$regressions/"
    echo "!! $target: kept $(basename "$crash") in regressions/$target/"
    found=1
  done
  if [ "$status" -ne 0 ]; then
    echo "!! $target: fuzzer exited with status $status, log in $work/$target.log"
    found=1
  fi
done
exit "$found"

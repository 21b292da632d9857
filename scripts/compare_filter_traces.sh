#!/usr/bin/env bash
# Compares the output filter of this tree with that of another checkout, call by call, over
# reproducible random streams (scripts/filter_trace.cpp). Both trees need the default preset's
# tarvik_parsing target built.
#
#   scripts/compare_filter_traces.sh OTHER_TREE [SEED] [COUNT]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
other=$(cd "$1" && pwd)
seed=${2:-1}
count=${3:-20000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for tree in "$here" "$other"; do
  name=$( [ "$tree" = "$here" ] && echo this || echo other )
  lib="$tree/build/default/src"
  # Headers are included as tarvik/<layer>/... (older trees: <layer>/...); a tarvik link to
  # the tree's src/ serves both spellings.
  mkdir -p "$work/$name-include"
  ln -s "$tree/src" "$work/$name-include/tarvik"
  g++ -std=c++20 -O2 -o "$work/$name" "$here/scripts/filter_trace.cpp" -I"$work/$name-include" -I"$tree/src" -I"$here/tests/cpp/parsing" \
    "$lib/parsing/libtarvik_parsing.a" "$lib/text/libtarvik_text.a" "$lib/log/libtarvik_log.a"
  "$work/$name" "$seed" "$count" > "$work/$name.txt"
done
if cmp -s "$work/this.txt" "$work/other.txt"; then
  echo "same output on $count streams (seed $seed, $(wc -l < "$work/this.txt") lines)"
else
  # diff stops early when head closes the pipe; that is not a failure of this script.
  diff "$work/other.txt" "$work/this.txt" | head -20 || true
  line=$(cmp "$work/other.txt" "$work/this.txt" | sed -n 's/.*line \([0-9]*\).*/\1/p')
  echo "first difference at line $line; its stream:"
  head -n "$line" "$work/this.txt" | grep -n '^stream' | tail -1
  exit 1
fi

#!/usr/bin/env bash
# Runs every fuzz program of a fuzz build for a bounded time, each starting
# from its seed corpus and its regression inputs, with its dictionary
# (fuzz/<program>.dict) where it has one. New corpus entries and any
# finding stay in the build folder. Prints the executions of each program;
# fails only when a program reports a finding (a crash, a sanitizer report, a
# leak, a failed property, an input that hangs).
#   fuzz/run_fuzz.sh <build folder> [seconds per program]
set -uo pipefail

build=${1:?usage: run_fuzz.sh <build folder> [seconds]}
seconds=${2:-60}
source_dir=$(cd "$(dirname "$0")" && pwd)
findings="$build/fuzz-findings"
mkdir -p "$findings"

status=0
ran=0
for program in "$build"/fuzz/fuzz_*; do
  [ -f "$program" ] && [ -x "$program" ] || continue
  name=$(basename "$program")
  work="$build/fuzz-corpus/$name"
  mkdir -p "$work"
  inputs=("$work")
  for folder in "$source_dir/corpus/$name" "$source_dir/regressions/$name"; do
    [ -d "$folder" ] && inputs+=("$folder")
  done
  options=()
  [ -f "$source_dir/$name.dict" ] && options+=("-dict=$source_dir/$name.dict")
  log="$findings/$name.log"
  ran=$((ran + 1))
  if "$program" -max_total_time="$seconds" -timeout=10 -artifact_prefix="$findings/$name-" \
       "${options[@]}" "${inputs[@]}" >"$log" 2>&1; then
    runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -1)
    echo "$name: ${runs:-?} executions in ${seconds} s, no finding"
  else
    echo "$name: FINDING, the input is in $findings/$name-*; the end of $log:"
    tail -n 40 "$log"
    status=1
  fi
done
if [ "$ran" -eq 0 ]; then
  echo "no fuzz program in $build/fuzz" >&2
  exit 1
fi
exit $status

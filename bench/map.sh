#!/bin/sh
# Times `glintbeacon map` on its default grid and on a fine one, with one
# worker and with one per processor, and prints the median wall time of
# each case against its target.
# Usage: map.sh TOOL [REPETITIONS]
set -eu
tool=$1
reps=${2:-5}
cfg=$(dirname "$0")/../profiles/default/system/etc/flashled_calc_parameters.cfg
cores=$(nproc)
# The scratch phones live under TMPDIR: tmpfs where there is one, as for `make bench`.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  TMPDIR=/dev/shm
fi
export TMPDIR
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

fine="--v-from 3000 --v-to 4500 --v-step 1 --t-from -20 --t-to 60 --t-step 1"

now() { date +%s%N; }

# case NAME CELLS WORKERS TARGET_S REPS ARGS...: the median of REPS runs.
case_run() {
  name=$1 cells=$2 workers=$3 target=$4 n=$5
  shift 5
  : >"$out/times"
  i=0
  while [ "$i" -lt "$n" ]; do
    start=$(now)
    # shellcheck disable=SC2086
    "$tool" map --config "$cfg" "$@" >"$out/stdout" 2>"$out/stderr" || { cat "$out/stderr"; exit 1; }
    end=$(now)
    echo $(((end - start) / 1000)) >>"$out/times"
    i=$((i + 1))
  done
  sort -n "$out/times" | awk -v name="$name" -v cells="$cells" -v workers="$workers" -v target="$target" '
    { t[NR] = $1 / 1e6 }
    END {
      median = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
      verdict = target == "-" ? "-" : (median < target ? "under " target " s, met" : "under " target " s, missed")
      printf "%-34s %8d %8s %9.3f s %9.3f s   %s\n", name, cells, workers, median, t[1], verdict
    }'
}

echo "glintbeacon map on $cores processors, scratch phones under $TMPDIR, $reps runs per case (1 worker: 3)"
printf "%-34s %8s %8s %11s %11s   %s\n" "case" "cells" "workers" "median" "fastest" "target"
case_run "default grid" 108 auto 1 "$reps"
case_run "default grid, one worker" 108 1 - "$reps" --jobs 1
# shellcheck disable=SC2086
case_run "fine grid, flash 100 ms" 121581 "$cores" 4 "$reps" $fine --duration 100 --jobs "$cores"
# shellcheck disable=SC2086
case_run "fine grid, flash 700 ms" 121581 "$cores" - "$reps" $fine --duration 700 --jobs "$cores"
# shellcheck disable=SC2086
case_run "fine grid with --csv and --svg" 121581 "$cores" - "$reps" $fine --duration 100 --jobs "$cores" \
  --csv "$out/map.csv" --svg "$out/map.svg"
# shellcheck disable=SC2086
case_run "fine grid, one worker" 121581 1 - 3 $fine --duration 100 --jobs 1

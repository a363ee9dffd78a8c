#!/bin/sh
# Times `glintbeacon margin --units` on the default grid (90 cells): 1000
# units with one worker per processor (the target: under 10 s), with fewer
# workers, and the torch's longer lights; prints the median wall time of
# each case and the machine's load, which others' work shares.
# Usage: margin_units.sh TOOL [REPETITIONS]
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

now() { date +%s%N; }

# case NAME UNITS WORKERS TARGET_S REPS ARGS...: the median of REPS runs.
case_run() {
  name=$1 units=$2 workers=$3 target=$4 n=$5
  shift 5
  : >"$out/times"
  i=0
  while [ "$i" -lt "$n" ]; do
    start=$(now)
    # A unit that browns out exits 1: the default calibration's fallback
    # browns the coldest, emptiest cells out.
    status=0
    "$tool" margin --config "$cfg" --units "$units" "$@" >"$out/stdout" 2>"$out/stderr" || status=$?
    end=$(now)
    [ "$status" -le 1 ] || { cat "$out/stderr"; exit 1; }
    echo $(((end - start) / 1000)) >>"$out/times"
    i=$((i + 1))
  done
  sort -n "$out/times" | awk -v name="$name" -v units="$units" -v workers="$workers" -v target="$target" '
    { t[NR] = $1 / 1e6 }
    END {
      median = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
      verdict = target == "-" ? "-" : (median < target ? "under " target " s, met" : "under " target " s, missed")
      printf "%-34s %7d %8s %9.3f s %9.3f s   %s\n", name, units, workers, median, t[1], verdict
    }'
}

echo "glintbeacon margin --units on $cores processors, scratch phones under $TMPDIR, $reps runs per case"
echo "load before: $(uptime)"
printf "%-34s %7s %8s %11s %11s   %s\n" "case" "units" "workers" "median" "fastest" "target"
case_run "default grid, flash" 1000 "$cores" 10 "$reps" --jobs "$cores"
case_run "default grid, flash, 4 workers" 1000 4 - "$reps" --jobs 4
case_run "default grid, torch 3000 ms" 1000 "$cores" - "$reps" --jobs "$cores" --mode torch
case_run "default grid, flash, --csv --svg" 1000 "$cores" - "$reps" --jobs "$cores" \
  --csv "$out/u.csv" --svg "$out/u.svg"
case_run "default grid, flash, one worker" 1000 1 - 1 --jobs 1
echo "load after: $(uptime)"

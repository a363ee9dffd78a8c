#!/bin/sh
# Times `glintbeacon sim run` on the example scenarios (the ten-minute torch
# against its target of one second), prints the median wall time of each
# case, and checks that every repetition of a case wrote the same bytes
# (standard output, CSV and SVG).
# Usage: scenario.sh TOOL [REPETITIONS]
set -eu
tool=$1
reps=${2:-7}
scenarios=$(dirname "$0")/../docs/scenarios
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  TMPDIR=/dev/shm
fi
export TMPDIR
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

now() { date +%s%N; }

# case NAME TARGET_S SCENARIO ARGS...: the median of the runs, and whether
# they all wrote the same.
case_run() {
  name=$1 target=$2 file=$3
  shift 3
  : >"$out/times"
  : >"$out/sums"
  i=0
  while [ "$i" -lt "$reps" ]; do
    rm -f "$out/trace.csv" "$out/timeline.svg"
    start=$(now)
    status=0
    "$tool" sim run "$scenarios/$file" "$@" --csv "$out/trace.csv" --svg "$out/timeline.svg" \
      >"$out/stdout" 2>"$out/stderr" || status=$?
    end=$(now)
    [ "$status" -le 1 ] || { cat "$out/stderr"; exit 1; }
    echo $(((end - start) / 1000)) >>"$out/times"
    cat "$out/stdout" "$out/stderr" "$out/trace.csv" "$out/timeline.svg" | md5sum >>"$out/sums"
    i=$((i + 1))
  done
  rows=$(($(wc -l <"$out/trace.csv") - 1))
  same=$(sort -u "$out/sums" | wc -l)
  sort -n "$out/times" | awk -v name="$name" -v target="$target" -v rows="$rows" -v same="$same" -v status="$status" '
    { t[NR] = $1 / 1e6 }
    END {
      median = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
      verdict = target == "-" ? "-" : (median < target ? "under " target " s, met" : "under " target " s, missed")
      printf "%-40s %7d %6d %9.3f s %9.3f s   %-20s %s\n", name, rows, status, median, t[1], verdict,
             same == 1 ? "identical" : "DIFFER"
    }'
}

echo "glintbeacon sim run, $reps runs per case, files under $TMPDIR"
printf "%-40s %7s %6s %11s %11s   %-20s %s\n" "case" "rows" "exit" "median" "fastest" "target" "outputs"
case_run "torch held ten minutes" 1 torch-ten-minutes.txt --soc 4.5 --temp -10
case_run "torch held ten minutes, warm and full" 1 torch-ten-minutes.txt --soc 90
case_run "torch held ten minutes, 10 ms trace" - torch-ten-minutes.txt --soc 4.5 --temp -10 --step 10
case_run "ten-shot burst, cold and nearly empty" - burst.txt --soc 8.5 --temp -10
case_run "video recording, cold phone" - video.txt --profile cold

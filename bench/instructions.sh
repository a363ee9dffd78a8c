#!/bin/sh
# Counts the user-space instructions of one flash request, one worst-case
# limit model evaluation and one calibration load with callgrind.
# Usage: instructions.sh BUILD_DIR
set -eu
prog=$1/bench/glintbeacon_instructions
rounds=20
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
count() { # function name
  valgrind --tool=callgrind --callgrind-out-file="$out/$1" --toggle-collect="$1" "$prog" "$rounds" >"$out/log" 2>&1 || { cat "$out/log"; exit 1; }
  total=$(sed -n 's/^summary: *//p;s/^totals: *//p' "$out/$1" | head -n 1)
  echo $((total / rounds))
}
request=$(count measure_request)
model=$(count measure_model_both_searches)
load=$(count measure_load)
trigger=$(count measure_trigger)
trigger_floor=$(count measure_trigger_floor)
torch_on=$(count measure_torch_on)
verdict() { [ "$1" -le "$2" ] && echo met || echo missed; }
printf '%-40s %7s instructions  target <= 4000 (%s)\n' "flash availability request" "$request" "$(verdict "$request" 4000)"
printf '%-40s %7s instructions  target <= 2000 (%s)\n' "limit model, both searches running" "$model" "$(verdict "$model" 2000)"
printf '%-40s %7s instructions  no target yet\n' "calibration load (calcparam_init)" "$load"
printf '%-40s %7s instructions  (floor of plain open/write/close: %s)\n' "flash trigger" "$trigger" "$trigger_floor"
printf '%-40s %7s instructions  (a property read and three writes)\n' "torch turn-on" "$torch_on"

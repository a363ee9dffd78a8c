#!/bin/sh
# End-to-end tests of the glintbeacon tool against simulated phones.
# Usage: test_tool.sh TOOL [EMULATOR...]
set -u
tool_path=$1
shift
emulator="$*"
gb() { $emulator "$tool_path" "$@"; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0

check() { # name, then a shell condition
  name=$1
  shift
  if eval "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $name"
  fi
}

phone=$work/phone
gb sim create "$phone" >/dev/null
check "sim create lays out the phone" '[ -f "$phone/system/etc/flashled_calc_parameters.cfg" ] && [ -d "$phone/properties" ]'

out=$(gb --root "$phone" shot --duration 95); rc=$?
check "shot exits 0" '[ $rc -eq 0 ]'
check "shot sets the timer for 100 ms" 'echo "$out" | grep -q "flash_set_duration .*-> 0   flash_timer=9$"'
check "shot writes currents, strobe, mode in order" 'echo "$out" | grep -Eq "flash_trigger .*-> 0   current1=[0-9]+   current2=[0-9]+   strobe=0   mode=1$"'
check "shot stops the flash" 'echo "$out" | grep -q "flash_stop .*-> 0   mode=0$"'
check "driver files hold plain values afterwards" '[ "$(cat "$phone/sys/class/misc/pmi8994-flash/device/mode")" = 0 ]'

out=$(gb --root "$phone" avail flash --duration 100)
check "avail computes" 'echo "$out" | grep -q "source  *computed"'
gb --root "$phone" sim set --fault 16 >/dev/null
out=$(gb --root "$phone" avail torch --duration 5000)
check "avail falls back on a fault flag" 'echo "$out" | grep -q "current  *100.000 mA (100000 uA)" && echo "$out" | grep -q "fault flag is set"'
check "avail torch caps the duration" 'echo "$out" | grep -q "duration used   3000 ms (asked 5000 ms)"'
gb --root "$phone" sim set --fault 0 --voltage-uv 3300000 >/dev/null
out=$(gb --root "$phone" avail flash --duration 100)
check "avail falls back below the battery floor" 'echo "$out" | grep -q "battery affords no current"'
gb --root "$phone" sim set --voltage-uv 3800000 >/dev/null

gb --root "$phone" force-off on >/dev/null
gb --root "$phone" torch on >"$work/out" 2>"$work/err"; rc=$?
check "force-off outlives the process and refuses the torch" '[ $rc -ne 0 ] && grep -q "result 2" "$work/err"'
gb --root "$phone" force-off off >/dev/null
check "torch lights after force-off is cleared" 'gb --root "$phone" torch on >/dev/null'

out=$(printf 'torch on --current 50000\nstatus\n' | gb --root "$phone" shell)
check "shell keeps the remembered current between lines" 'echo "$out" | grep -q "torch current   50.000 mA (50000 uA)"'

out=$(gb --root "$phone" --json avail flash --duration 100)
check "--json prints one parseable object" 'echo "$out" | python3 -c "import json,sys; d=json.load(sys.stdin); assert d[\"ok\"] and d[\"current_ua\"] > 0 and d[\"duration_ms\"] == 100"'

gb --root "$work/none" status >/dev/null 2>"$work/err"; rc=$?
check "missing root is a clear error" '[ $rc -ne 0 ] && grep -q "no simulated phone at" "$work/err"'
gb --root "$phone" bogus >/dev/null 2>&1; rc=$?
check "unknown command fails" '[ $rc -ne 0 ]'
gb --root "$phone" avail flash --duration abc >/dev/null 2>&1; rc=$?
check "bad number fails" '[ $rc -ne 0 ]'
broken=$work/broken
gb sim create "$broken" >/dev/null
sed -i '/^eff_h/d' "$broken/system/etc/flashled_calc_parameters.cfg"
gb --root "$broken" avail flash --duration 100 >/dev/null 2>"$work/err"; rc=$?
check "invalid calibration fails with the result code" '[ $rc -ne 0 ] && grep -q "result -1" "$work/err"'
out=$(gb --root "$broken" status)
check "status says the calibration is not valid" 'echo "$out" | grep -q "calibration     not valid"'
for p in cold nearly-empty charging hot fault unknown-battery; do
  gb sim create "$work/$p" --profile "$p" >/dev/null
  check "profile $p" 'gb --root "$work/$p" avail flash --duration 100 >/dev/null'
done

# ---- check-config: one case per problem, on the default calibration
default_cfg=$phone/system/etc/flashled_calc_parameters.cfg
out=$(gb check-config "$default_cfg"); rc=$?
check "the default calibration is clean" '[ $rc -eq 0 ] && echo "$out" | grep -q "loads it as valid; 0 errors, 0 warnings"'
grep -v '^#' "$default_cfg" | grep -v '^$' > "$work/clean.cfg"
# case: sed expression | severity of the finding | its text | exit status
while IFS='|' read -r expr severity text want; do
  [ -z "$expr" ] && continue
  sed "$expr" "$work/clean.cfg" > "$work/case.cfg"
  out=$(gb check-config "$work/case.cfg" 2>/dev/null); rc=$?
  gb check-config --strict "$work/case.cfg" >/dev/null 2>&1; strict_rc=$?
  check "check-config: $text" 'echo "$out" | grep -q ": $severity: .*$text" && [ $rc -eq $want ] && [ $strict_rc -eq 1 ]'
done <<'CASES'
s/^ratio_vdrop_normal = .*/ratio_vdrop_normal = 300/|error|held as 44|1
s/^t_ref = .*/t_ref = -5/|error|held as 251|1
s/^eff_l = .*/eff_l = 0120/|warning|is octal|0
s/^c_redeye = .*/c_redeye = 0x50/|warning|is hexadecimal|0
s/^c_alien = .*/c_alien = 50\nc_alien = 40/|warning|given 2 times|0
s/^c_alien = .*/c_alien = 50\nc_aliens = 40/|warning|unknown key 'c_aliens'|0
s/^eff_h = .*/ eff_h = 85/|warning|starts with a space|1
s/^eff_h = .*/ eff_h = 85/|error|required key eff_h is missing|1
s/^eff_h = .*/eff_h = 85\r/|warning|carriage return|0
s/^eff_h = .*/eff_h = 85\n\r/|error|has no value|1
s/^eff_h = .*/eff_h = 85\n\tc_redeye = 80/|warning|tab character|0
s/^eff_h = .*/eff_h = abc/|error|is not a number|1
s/^eff_h = .*/eff_h = 85 trailing words/|warning|text after the value|0
s/^eff_h = .*/eff_h = 150/|warning|not a plausible percentage|0
s/^v_batt_min = .*/v_batt_min = 1000/|warning|outside a battery's range|0
s/^max_if_flash = .*/max_if_flash = 3000000/|warning|above the flash ceiling|0
s/^if_flash_critical = .*/if_flash_critical = 1600000/|warning|above max_if_flash|0
CASES
sed 's/^eff_l = .*/eff_l = 0120/' "$work/clean.cfg" > "$work/case.cfg"
out=$(gb --json check-config "$work/case.cfg")
check "check-config --json" 'echo "$out" | python3 -c "import json,sys; d=json.load(sys.stdin); assert d[\"valid\"] and d[\"errors\"] == 0 and d[\"warnings\"] == 1 and d[\"findings\"][0][\"severity\"] == \"warning\""'

# ---- map: the grid equals single availability requests
gb map --config "$default_cfg" --duration 100 --v-from 3400 --v-to 4000 --v-step 300 --t-from -10 --t-to 50 --t-step 30 \
  --csv "$work/map.csv" --svg "$work/map.svg" >"$work/map.txt"; rc=$?
check "map exits 0 and prints the table" '[ $rc -eq 0 ] && grep -q "T\\\\V mV" "$work/map.txt"'
check "map CSV holds the grid" '[ $(tail -n +2 "$work/map.csv" | wc -l) -eq 9 ]'
check "map SVG parses with one cell per grid point" 'python3 -c "
import sys, xml.etree.ElementTree as ET
cells = [r for r in ET.parse(sys.argv[1]).getroot().iter(\"{http://www.w3.org/2000/svg}rect\") if r.get(\"class\") == \"cell\"]
assert len(cells) == 9, len(cells)
" "$work/map.svg"'
for point in "-10,3400" "20,3700" "50,4000"; do
  t=${point%,*}; v=${point#*,}
  want=$(grep "^$t,$v," "$work/map.csv" | cut -d, -f3)
  gb sim create "$work/point" >/dev/null
  gb --root "$work/point" sim set --voltage-uv "${v}000" --temp-tenths "${t}0" >/dev/null
  got=$(gb --root "$work/point" --json avail flash --duration 100 | python3 -c "import json,sys; print(json.load(sys.stdin)['current_ua'])")
  check "map at $t C, $v mV equals avail ($want uA)" '[ -n "$want" ] && [ "$got" = "$want" ]'
  rm -rf "$work/point"
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

#!/bin/sh
# End-to-end tests of the glintbeacon tool against simulated phones.
# Usage: test_tool.sh TOOL
set -u
tool=$1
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
"$tool" sim create "$phone" >/dev/null
check "sim create lays out the phone" '[ -f "$phone/system/etc/flashled_calc_parameters.cfg" ] && [ -d "$phone/properties" ]'

out=$("$tool" --root "$phone" shot --duration 95); rc=$?
check "shot exits 0" '[ $rc -eq 0 ]'
check "shot sets the timer for 100 ms" 'echo "$out" | grep -q "flash_set_duration .*-> 0   flash_timer=9$"'
check "shot writes currents, strobe, mode in order" 'echo "$out" | grep -Eq "flash_trigger .*-> 0   current1=[0-9]+   current2=[0-9]+   strobe=0   mode=1$"'
check "shot stops the flash" 'echo "$out" | grep -q "flash_stop .*-> 0   mode=0$"'
check "driver files hold plain values afterwards" '[ "$(cat "$phone/sys/class/misc/pmi8994-flash/device/mode")" = 0 ]'

out=$("$tool" --root "$phone" avail flash --duration 100)
check "avail computes" 'echo "$out" | grep -q "source  *computed"'
"$tool" --root "$phone" sim set --fault 16 >/dev/null
out=$("$tool" --root "$phone" avail torch --duration 5000)
check "avail falls back on a fault flag" 'echo "$out" | grep -q "current  *100.000 mA (100000 uA)" && echo "$out" | grep -q "fault flag is set"'
check "avail torch caps the duration" 'echo "$out" | grep -q "duration used   3000 ms (asked 5000 ms)"'
"$tool" --root "$phone" sim set --fault 0 --voltage-uv 3300000 >/dev/null
out=$("$tool" --root "$phone" avail flash --duration 100)
check "avail falls back below the battery floor" 'echo "$out" | grep -q "battery affords no current"'
"$tool" --root "$phone" sim set --voltage-uv 3800000 >/dev/null

"$tool" --root "$phone" force-off on >/dev/null
"$tool" --root "$phone" torch on >"$work/out" 2>"$work/err"; rc=$?
check "force-off outlives the process and refuses the torch" '[ $rc -ne 0 ] && grep -q "result 2" "$work/err"'
"$tool" --root "$phone" force-off off >/dev/null
check "torch lights after force-off is cleared" '"$tool" --root "$phone" torch on >/dev/null'

out=$(printf 'torch on --current 50000\nstatus\n' | "$tool" --root "$phone" shell)
check "shell keeps the remembered current between lines" 'echo "$out" | grep -q "torch current   50.000 mA (50000 uA)"'

out=$("$tool" --root "$phone" --json avail flash --duration 100)
check "--json prints one parseable object" 'echo "$out" | python3 -c "import json,sys; d=json.load(sys.stdin); assert d[\"ok\"] and d[\"current_ua\"] > 0 and d[\"duration_ms\"] == 100"'

"$tool" --root "$work/none" status >/dev/null 2>"$work/err"; rc=$?
check "missing root is a clear error" '[ $rc -ne 0 ] && grep -q "no simulated phone at" "$work/err"'
"$tool" --root "$phone" bogus >/dev/null 2>&1; rc=$?
check "unknown command fails" '[ $rc -ne 0 ]'
"$tool" --root "$phone" avail flash --duration abc >/dev/null 2>&1; rc=$?
check "bad number fails" '[ $rc -ne 0 ]'
broken=$work/broken
"$tool" sim create "$broken" >/dev/null
sed -i '/^eff_h/d' "$broken/system/etc/flashled_calc_parameters.cfg"
"$tool" --root "$broken" avail flash --duration 100 >/dev/null 2>"$work/err"; rc=$?
check "invalid calibration fails with the result code" '[ $rc -ne 0 ] && grep -q "result -1" "$work/err"'
out=$("$tool" --root "$broken" status)
check "status says the calibration is not valid" 'echo "$out" | grep -q "calibration     not valid"'
for p in cold nearly-empty charging hot fault unknown-battery; do
  "$tool" sim create "$work/$p" --profile "$p" >/dev/null
  check "profile $p" '"$tool" --root "$work/$p" avail flash --duration 100 >/dev/null'
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

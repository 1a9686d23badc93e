#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# make run's script against stand-ins for the demo device and Kestrel: whichever ends first, it
# ends cleanly with Kestrel's exit status, and no device is left running.
#   run_demo_test.sh RUN_DEMO_SCRIPT
set -euo pipefail
run_demo=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir -p "$work/build/tools/kestrel-demo-device" "$work/build/kestrel/app"
# The device prints its path, records its pid and plays until it is stopped.
cat >"$work/build/tools/kestrel-demo-device/kestrel-demo-device" <<'DEVICE'
#!/usr/bin/env bash
echo "$$" >"$WORK/device.pid"
echo /dev/pts/demo
exec sleep 600
DEVICE
# Kestrel acts out the case named by $CASE, then ends with status 3.
cat >"$work/build/kestrel/app/kestrel" <<'KESTREL'
#!/usr/bin/env bash
echo "$TTYLINE_COM1 $*" >"$WORK/kestrel.args"
case $CASE in
    device-dies-first)
        kill "$(cat "$WORK/device.pid")"
        while kill -0 "$(cat "$WORK/device.pid")" 2>/dev/null; do sleep 0.05; done
        sleep 0.2 ;;
    kestrel-ends-first) ;;
esac
exit 3
KESTREL
chmod +x "$work/build/tools/kestrel-demo-device/kestrel-demo-device" "$work/build/kestrel/app/kestrel"

for case in device-dies-first kestrel-ends-first; do
    rm -f "$work/device.pid" "$work/kestrel.args"
    status=0
    WORK=$work CASE=$case timeout 60 "$run_demo" "$work/build" rig.kses \
        >"$work/out" 2>"$work/err" || status=$?
    [ "$status" -eq 3 ] || fail "$case: status $status, not Kestrel's 3"
    [ ! -s "$work/err" ] || fail "$case: wrote to standard error: $(cat "$work/err")"
    [ "$(cat "$work/kestrel.args" 2>/dev/null)" = "/dev/pts/demo rig.kses" ] ||
        fail "$case: Kestrel was not started on the device with the arguments"
    pid=$(cat "$work/device.pid" 2>/dev/null || echo 0)
    ! kill -0 "$pid" 2>/dev/null || { fail "$case: the device still runs"; kill "$pid"; }
done
[ $failures -eq 0 ] && echo "run-demo ends cleanly whichever ends first"
exit $((failures != 0))

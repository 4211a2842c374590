#!/usr/bin/env bash
# End-to-end suite: the real kora-ctl, kora-devsim and kora-control-center (under Xvfb,
# window.sh) on the real ports 9001/9002, in a private network of namespaces (netbed.sh) with
# two device subnets and no default route.
# Usage: run.sh BUILD_BIN_DIR. Needs root; without it, says so and exits 77 (skipped).
set -u

bin=${1:?usage: run.sh BUILD_BIN_DIR}
here=$(cd "$(dirname "$0")" && pwd)

if [ "$(id -u)" -ne 0 ]; then
    echo "e2e: SKIPPED: creating network namespaces and veth pairs needs root" \
        "(running as uid $(id -u)); CI runs this suite as root"
    exit 77
fi
bin=$(cd "$bin" && pwd) || exit 1
for program in "$bin/kora-ctl" "$bin/kora-devsim"; do
    if [ ! -x "$program" ]; then
        echo "e2e: $program is not built"
        exit 1
    fi
done
for tool in ip unshare timeout python3; do
    if ! command -v "$tool" >/dev/null; then
        echo "e2e: $tool is missing (scripts/setup installs it)"
        exit 1
    fi
done

# shellcheck source=netbed.sh
source "$here/netbed.sh"
# shellcheck source=window.sh
source "$here/window.sh"
work=$(mktemp -d)
cleanup() {
    window_down
    bed_down
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

passed=0
failed=0
r=""  # what the last check said
pass() {
    echo "ok - $*"
    passed=$((passed + 1))
    r=""
}
fail() {
    echo "not ok - $1"
    shift
    for detail in "$@"; do [ -n "$detail" ] && echo "#   $detail"; done
    failed=$((failed + 1))
    r=""
}
check() { python3 "$here/check.py" "$@"; }

# ctl NAME BOUND_S ARGS...: runs kora-ctl in the control namespace; its output lands in
# $work/NAME.out and $work/NAME.err, its exit status in $status. A run that outlives its
# bound is killed (status 124 or 137).
ctl() {
    local name=$1 bound=$2
    shift 2
    in_ctl timeout -k 5 "$bound" "$bin/kora-ctl" "$@" >"$work/$name.out" 2>"$work/$name.err"
    status=$?
}
show() {
    echo "exit $status; out: $(head -c 400 "$work/$1.out"); err: $(head -c 400 "$work/$1.err")"
}
log_lines() { wc -l <"$work/$1.log"; }

# --- the network and the devices -------------------------------------------------------
if ! bed_up; then
    echo "e2e: could not build the test network"
    exit 1
fi
bed_add_device_addresses 1 10 2 || exit 1  # 10.231.1.10 tx, .11 rx
bed_add_device_addresses 2 10 3 || exit 1  # 10.231.2.10 tx, .11 and .12 rx
bed_start_sim 1 --tx 1 --rx 1 --first-address 10.231.1.10 --log "$work/dev1.log" \
    --reboot-downtime 2000 --fault 10.231.1.11:reject-piece=2:241 >"$work/sim1.out" 2>&1
bed_start_sim 2 --tx 1 --rx 2 --first-address 10.231.2.10 --log "$work/dev2.log" \
    --reboot-downtime 2000 --upgrading-time 1500 >"$work/sim2.out" 2>&1
for n in 1 2; do
    for _ in $(seq 100); do
        grep -q serving "$work/sim$n.out" 2>/dev/null && break
        sleep 0.1
    done
    if ! grep -q serving "$work/sim$n.out"; then
        echo "e2e: kora-devsim $n did not start: $(cat "$work/sim$n.out")"
        exit 1
    fi
done

routes=""
for ns in "$ns_ctl" "$ns_dev1" "$ns_dev2"; do
    routes+=$(ip -n "$ns" route show default)
done
resolved=$(in_ctl getent hosts "$ctl_hostname" | awk '{print $1}')
if [ -z "$routes" ] && [ "$resolved" = 10.231.1.1 ]; then
    pass "no default route anywhere; the host name resolves to 10.231.1.1 in the control namespace"
else
    fail "network set-up" "default routes: '$routes'" "host name resolves to '$resolved'"
fi

# --- scan ------------------------------------------------------------------------------
ctl scan 30 --verbose scan --seconds 1 --json
if [ $status -eq 0 ] &&
    r=$(check scan "$work/scan.out" tx:10.231.1.10 rx:10.231.1.11 tx:10.231.2.10 \
        rx:10.231.2.11 rx:10.231.2.12 --and hosts "$work/dev1.log" udp 10.231.1.1 \
        --and hosts "$work/dev2.log" udp 10.231.2.1); then
    pass "scan --json finds exactly the five simulated devices of both subnets; each" \
        "subnet's devices got queries naming the control side's address on that subnet"
else
    fail "scan --json" "$(show scan)" "$r"
fi
if grep -q "system IP 10.231.1.1" "$work/scan.err"; then
    pass "SystemIp is the control namespace's first address (from its host name)"
else
    fail "SystemIp" "$(grep 'system IP' "$work/scan.err")"
fi

# --- info: kind learnt by a scan, read order on the wire ----------------------------------
skip=$(log_lines dev2)
ctl info 30 info 10.231.2.10 --json
if [ $status -eq 0 ] &&
    r=$(check codes "$work/dev2.log" "$skip" 10.231.2.10 31 21 25 19 23 265 265 265 267 \
        269 27 271 --and field "$work/info.out" deviceName '"KORA-TX-001"' \
        --and field "$work/info.out" ipAddress '"10.231.2.10"' \
        --and hosts "$work/dev2.log" tcp 10.231.2.1); then
    pass "info reads a transmitter in the Tx Setup page's order, answered on its own subnet"
else
    fail "info" "$(show info)" "$r"
fi

# --- set, then info shows the change ---------------------------------------------------
ctl set 30 set 10.231.1.10 --kind tx groupId=42 "deviceName=E2E Tx é" uartBaudrate=9600
ctl info2 30 info 10.231.1.10 --kind tx --json
if [ $status -eq 0 ] && r=$(check field "$work/info2.out" groupId 42 \
    --and field "$work/info2.out" deviceName '"E2E Tx é"' \
    --and field "$work/info2.out" uartBaudrate 9600) &&
    grep -q "written: uartBaudrate, groupId, deviceName" "$work/set.out"; then
    pass "set writes the changed rows and info shows them"
else
    fail "set then info" "$(show set)" "$(show info2)" "$r"
fi

# --- status, once and watched ----------------------------------------------------------
ctl status 30 status 10.231.2.11 --kind rx --json
if [ $status -eq 0 ] && r=$(check field "$work/status.out" lanStatus 1 \
    --and field "$work/status.out" videoLockMode 1); then
    pass "status of a receiver"
else
    fail "status" "$(show status)" "$r"
fi
# A watch that ignored SIGINT would be killed 5 s later (status 137).
in_ctl timeout -k 5 --preserve-status -s INT 4.5 \
    "$bin/kora-ctl" status 10.231.1.10 --kind tx --json --watch \
    >"$work/watch.out" 2>"$work/watch.err"
status=$?
if [ $status -eq 0 ] && r=$(check lines "$work/watch.out" 2); then
    pass "status --watch prints a line a second and ends at once on SIGINT"
else
    fail "status --watch" "$(show watch)" "$r"
fi

# --- reboot --wait ---------------------------------------------------------------------
skip=$(log_lines dev1)
ctl reboot 150 reboot 10.231.1.11 --kind rx --wait
if [ $status -eq 0 ] && grep -q "link up" "$work/reboot.out" &&
    r=$(check has-code "$work/dev1.log" "$skip" 10.231.1.11 240); then
    pass "reboot --wait returns once the receiver reports its link up again"
else
    fail "reboot --wait" "$(show reboot)" "$r"
fi

# --- upgrade: a receiver's firmware, then one whose second piece is rejected --------------
head -c 100000 /dev/zero | tr '\0' 'k' >"$work/rx.pkg"  # 13 pieces
skip=$(log_lines dev2)
ctl upgrade 60 upgrade 10.231.2.12 --kind rx --file "$work/rx.pkg"
if [ $status -eq 0 ] &&
    grep -q "^10.231.2.12: Firmware Upgrade Is Success!$" "$work/upgrade.out" &&
    r=$(check has-code "$work/dev2.log" "$skip" 10.231.2.12 39); then
    pass "upgrade loads a receiver's firmware and exits 0 on the receiver's success"
else
    fail "upgrade" "$(show upgrade)" "$r"
fi
skip=$(log_lines dev1)
ctl rejected 60 upgrade 10.231.1.11 --kind rx --file "$work/rx.pkg"
if [ $status -eq 1 ] && grep -q "10.231.1.11: Invalid Firmware Size!" "$work/rejected.err" &&
    r=$(check codes "$work/dev1.log" "$skip" 10.231.1.11 37 37); then
    pass "upgrade of a receiver that rejects a piece exits 1 with the rejection's message"
else
    fail "upgrade with a rejected piece" "$(show rejected)" "$r"
fi

# --- a device that does not answer -----------------------------------------------------
start=$SECONDS
ctl dead 40 info 10.231.2.99 --kind tx
if [ $status -eq 1 ] && grep -q "does not answer" "$work/dead.err" &&
    [ "$(wc -l <"$work/dead.err")" -eq 1 ]; then
    pass "info of an address without a device fails (exit 1) in $((SECONDS - start)) s"
else
    fail "no device at the address" "$(show dead)"
fi
ctl unknown 40 status 10.231.1.99
if [ $status -eq 1 ] && grep -q "answered a one-second scan" "$work/unknown.err"; then
    pass "without --kind, an address no device answers for is reported as not found"
else
    fail "not found by the scan" "$(show unknown)"
fi

# --- the window ------------------------------------------------------------------------
window_cases

echo "e2e: $passed passed, $failed failed"
[ $failed -eq 0 ]

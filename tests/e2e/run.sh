#!/usr/bin/env bash
# End-to-end suite: the real kora-ctl, kora-devsim and kora-control-center (under Xvfb,
# window.sh) on the real ports 9001/9002, in a private network of namespaces (netbed.sh) with
# two device subnets and no default route; then, after the window cases, a device subnet
# behind a router and a control interface with two subnets; then a subnet that loses packets
# (loss.sh). Prometheus scrapes the monitor (prometheus.sh). Last, kora-ctl serve's web page
# in headless Chromium (browser.sh).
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
# shellcheck source=loss.sh
source "$here/loss.sh"
# shellcheck source=twin.sh
source "$here/twin.sh"
# shellcheck source=prometheus.sh
source "$here/prometheus.sh"
# shellcheck source=browser.sh
source "$here/browser.sh"
work=$(mktemp -d)
cleanup() {
    browser_down
    prometheus_down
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
# Each simulator numbers its devices from its own first number, so that no two devices of the
# bed share a MAC address.
bed_start_sim 1 --tx 1 --rx 1 --first-number 11 --first-address 10.231.1.10 \
    --log "$work/dev1.log" \
    --reboot-downtime 2000 --fault 10.231.1.11:reject-piece=2:241 >"$work/sim1.out" 2>&1
bed_start_sim 2 --tx 1 --rx 2 --first-address 10.231.2.10 --log "$work/dev2.log" \
    --reboot-downtime 2000 --upgrading-time 1500 >"$work/sim2.out" 2>&1
# wait_serving N: waits until kora-devsim N says it serves; ends the suite when it does not.
wait_serving() {
    for _ in $(seq 100); do
        grep -q serving "$work/sim$1.out" 2>/dev/null && return
        sleep 0.1
    done
    echo "e2e: kora-devsim $1 did not start: $(cat "$work/sim$1.out")"
    exit 1
}
wait_serving 1
wait_serving 2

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

# --- a subnet behind a router, and one control interface with two subnets -----------------
# Added after the window cases, which expect the devices of the first two subnets only.
if ! bed_add_routed_subnet || ! bed_add_two_subnet_link; then
    echo "e2e: could not add the routed subnet and the two-subnet link"
    exit 1
fi
bed_add_device_addresses 3 10 3 || exit 1  # 10.231.3.10 tx, .11 (silent) and .12 rx
bed_add_device_addresses 4 254 1 || exit 1 # 10.231.4.254 tx
bed_add_device_address 4 10.231.5.1 || exit 1  # rx, the next address of the same simulator
bed_start_sim 3 --tx 1 --rx 2 --first-number 31 --first-address 10.231.3.10 \
    --log "$work/dev3.log" \
    --fault 10.231.3.11:no-reply >"$work/sim3.out" 2>&1
bed_start_sim 4 --tx 1 --rx 1 --first-number 41 --first-address 10.231.4.254 \
    --log "$work/dev4.log" \
    >"$work/sim4.out" 2>&1
wait_serving 3
wait_serving 4

routes=""
for ns in "$ns_ctl" "$ns_dev1" "$ns_dev2" "$ns_router" "$ns_dev3" "$ns_dev4"; do
    routes+=$(ip -n "$ns" route show default)
done
forwarding=$(ip netns exec "$ns_router" sysctl -n net.ipv4.ip_forward)
if [ -z "$routes" ] && [ "$forwarding" = 1 ] &&
    ip -n "$ns_ctl" route show 10.231.3.0/24 | grep -q "via 10.231.30.2"; then
    pass "routed subnet: the control namespace reaches 10.231.3.0/24 through the router;" \
        "still no default route anywhere"
else
    fail "routed subnet set-up" "default routes: '$routes'" "ip_forward: $forwarding"
fi

direct="tx:10.231.1.10 rx:10.231.1.11 tx:10.231.2.10 rx:10.231.2.11 rx:10.231.2.12"
direct+=" tx:10.231.4.254 rx:10.231.5.1"
routed="tx:10.231.3.10 rx:10.231.3.11 rx:10.231.3.12"
ctl plain 30 scan --seconds 1 --json
# shellcheck disable=SC2086 # the device lists split into arguments
if [ $status -eq 0 ] && r=$(check scan "$work/plain.out" $direct) &&
    [ ! -s "$work/dev3.log" ]; then
    pass "a plain scan finds the devices of every directly attached subnet and none behind" \
        "the router, which never got a query"
else
    fail "plain scan beside a routed subnet" "$(show plain)" "$r" \
        "routed log: $(head -c 300 "$work/dev3.log")"
fi
if r=$(check names "$work/dev4.log" udp 10.231.4.1 10.231.5.200); then
    pass "a scan queries every IPv4 address of an interface: c4's devices got queries" \
        "naming each of its two addresses"
else
    fail "queries on both addresses of one interface" "$r"
fi

ctl targeted 60 scan --seconds 1 --json --target 10.231.3.0/24
# shellcheck disable=SC2086
if [ $status -eq 0 ] && r=$(check scan "$work/targeted.out" $direct $routed); then
    pass "scan --target 10.231.3.0/24 also finds the devices behind the router (their" \
        "replies come back through it)"
else
    fail "scan --target a routed subnet" "$(show targeted)" "$r"
fi

# The kinds come from one scan that asks each address directly; the silent receiver costs
# one reply wait (about 10 s), beside the other reads.
start=$SECONDS
ctl several 60 info 10.231.1.11 10.231.3.10 10.231.2.10 10.231.3.11 10.231.5.1 --json
took=$((SECONDS - start))
if [ $status -eq 1 ] && r=$(check length "$work/several.out" 5 \
    --and item "$work/several.out" 0 ipAddress '"10.231.1.11"' \
    --and item "$work/several.out" 1 ipAddress '"10.231.3.10"' \
    --and item "$work/several.out" 1 deviceName '"KORA-TX-031"' \
    --and item "$work/several.out" 2 ipAddress '"10.231.2.10"' \
    --and item "$work/several.out" 3 address '"10.231.3.11"' \
    --and item "$work/several.out" 3 error '"does not answer (its first read failed): no reply within 10 s"' \
    --and item "$work/several.out" 4 ipAddress '"10.231.5.1"') &&
    grep -q "10.231.3.11: does not answer" "$work/several.err" &&
    [ "$(wc -l <"$work/several.err")" -eq 1 ]; then
    pass "info of five devices on four subnets, one behind the router silent: the others'" \
        "values in the order given, the silent one as failed (exit 1), in $took s"
else
    fail "info of several devices" "$(show several)" "$r"
fi

# --- site work: list, backup, plan, apply, an address change, restore ---------------------
routed_target=(--target 10.231.3.0/24)
ctl list 90 list --json "${routed_target[@]}"
# shellcheck disable=SC2086
if [ $status -eq 1 ] && r=$(check inventory "$work/list.out" $direct tx:10.231.3.10 \
    rx:10.231.3.12 silent:10.231.3.11); then
    pass "list --json finds every simulated device of both subnets, the two-subnet link and" \
        "the routed subnet with its MAC address and firmware; the silent one says why (exit 1)"
else
    fail "list --json" "$(show list)" "$r"
fi

# Every device but the silent one, by address.
site=(10.231.1.10 10.231.1.11 10.231.2.10 10.231.2.11 10.231.2.12 10.231.3.10 10.231.3.12
    10.231.4.254 10.231.5.1)
ctl backup 90 backup "${site[@]}" -o "$work/site.json"
ctl hand1 30 set 10.231.2.11 --kind rx osdMode=2
ctl hand2 30 set 10.231.3.10 --kind tx groupId=33
ctl plan 90 plan "$work/site.json" "${site[@]}"
if [ $status -eq 3 ] && [ "$(grep -c '^  ' "$work/plan.out")" -eq 2 ] &&
    grep -q "^  osdMode: 2 (Info Display Off Mode) -> " "$work/plan.out" &&
    grep -q "^  groupId: 33 -> " "$work/plan.out"; then
    pass "backup, two settings changed by hand, plan shows exactly those two (exit 3)"
else
    fail "backup then plan" "$(show backup)" "$(show plan)"
fi
skip1=$(log_lines dev1)
skip2=$(log_lines dev2)
skip3=$(log_lines dev3)
skip4=$(log_lines dev4)
ctl apply 120 apply "$work/site.json" "${site[@]}" --yes
if [ $status -eq 0 ] && r=$(check writes "$work/dev2.log" "$skip2" rx 10.231.2.11 265 \
    --and writes "$work/dev3.log" "$skip3" tx 10.231.3.10 5 \
    --and writes "$work/dev1.log" "$skip1" tx 10.231.1.10 \
    --and writes "$work/dev1.log" "$skip1" rx 10.231.1.11 \
    --and writes "$work/dev2.log" "$skip2" tx 10.231.2.10 \
    --and writes "$work/dev2.log" "$skip2" rx 10.231.2.12 \
    --and writes "$work/dev3.log" "$skip3" rx 10.231.3.12 \
    --and writes "$work/dev4.log" "$skip4" tx 10.231.4.254 \
    --and writes "$work/dev4.log" "$skip4" rx 10.231.5.1); then
    pass "apply writes exactly those two settings, nothing else to any device"
else
    fail "apply" "$(show apply)" "$r"
fi
ctl plan2 90 plan "$work/site.json" "${site[@]}"
if [ $status -eq 0 ] && [ "$(cat "$work/plan2.out")" = "nothing differs" ]; then
    pass "plan after apply shows nothing (exit 0)"
else
    fail "plan after apply" "$(show plan2)"
fi

# A saved plan: made, then one planned setting changed by hand, so apply refuses it whole;
# --partial writes the other device only; the site file then puts everything back.
ctl hand3 30 set 10.231.2.11 --kind rx osdMode=2
ctl hand4 30 set 10.231.3.10 --kind tx groupId=33
ctl saveplan 90 plan "$work/site.json" "${site[@]}" -o "$work/plan.json"
saveplan_status=$status
ctl hand5 30 set 10.231.3.10 --kind tx groupId=34
skip2=$(log_lines dev2)
skip3=$(log_lines dev3)
ctl stale 120 apply "$work/plan.json" --yes
if [ $saveplan_status -eq 3 ] && [ $status -eq 1 ] &&
    grep -q "stale: groupId was 33, now 34" "$work/stale.err" &&
    r=$(check writes "$work/dev2.log" "$skip2" rx 10.231.2.11 \
        --and writes "$work/dev3.log" "$skip3" tx 10.231.3.10); then
    pass "plan -o saves the plan (exit 3); a planned setting changed by hand since makes" \
        "apply PLAN refuse it with the setting and both values, and nothing is written"
else
    fail "stale saved plan" "$(show saveplan)" "$(show stale)" "$r"
fi
skip2=$(log_lines dev2)
skip3=$(log_lines dev3)
ctl partial 120 apply "$work/plan.json" --yes --partial
if [ $status -eq 1 ] && r=$(check writes "$work/dev2.log" "$skip2" rx 10.231.2.11 265 \
    --and writes "$work/dev3.log" "$skip3" tx 10.231.3.10); then
    pass "apply PLAN --partial writes exactly the planned row of the device that still reads" \
        "as planned, nothing to the stale one (exit 1)"
else
    fail "apply PLAN --partial" "$(show partial)" "$r"
fi
ctl putback 120 apply "$work/site.json" "${site[@]}" --yes
[ $status -eq 0 ] || fail "apply of the site file after the saved plan" "$(show putback)"

# An address change: 10.231.2.11 moves to 10.231.2.20 (an address its namespace has).
bed_add_device_address 2 10.231.2.20 || exit 1
moved_mac=$(check mac "$work/list.out" 10.231.2.11)
unit_mac=$(check mac "$work/list.out" 10.231.2.12)
python3 - "$work/site.json" "$work/moved.json" "$moved_mac" <<'EOF_PY'
import json, sys
site = json.load(open(sys.argv[1]))
for d in site["devices"]:
    if d["macAddress"] == sys.argv[3]:
        d["ipAddress"] = "10.231.2.20"
json.dump(site, open(sys.argv[2], "w"))
EOF_PY
skip2=$(log_lines dev2)
ctl move 150 apply "$work/moved.json" 10.231.2.11 --yes --target 10.231.2.20
ctl moved 30 info 10.231.2.20 --kind rx --json
if [ $status -eq 0 ] && grep -q "found again at 10.231.2.20 and read back" "$work/move.out" &&
    r=$(check writes "$work/dev2.log" "$skip2" rx 10.231.2.11 3 240 \
        --and has-code "$work/dev2.log" "$skip2" 10.231.2.20 27 \
        --and field "$work/moved.out" macAddress "\"$moved_mac\""); then
    pass "apply of a new address reboots the receiver, finds it again at 10.231.2.20 by its" \
        "MAC address and reads it back"
else
    fail "address change through apply" "$(show move)" "$(show moved)" "$r"
fi

# Restore: the moved unit's saved settings (its old address among them, free now) onto the
# other receiver, which keeps its own MAC address.
skip2=$(log_lines dev2)
ctl restore 150 restore "$work/site.json" --mac "$moved_mac" --to 10.231.2.12
ctl restored 30 info 10.231.2.11 --kind rx --json
if [ $status -eq 0 ] && r=$(check writes "$work/dev2.log" "$skip2" rx 10.231.2.12 29 3 240 \
    --and field "$work/restored.out" deviceName '"KORA-RX-001"' \
    --and field "$work/restored.out" macAddress "\"$unit_mac\""); then
    pass "restore writes the saved settings onto another receiver (name, address)," \
        "never its MAC address, and finds it again at the saved address"
else
    fail "restore" "$(show restore)" "$(show restored)" "$r"
fi

# --- monitoring: kora-ctl monitor serves every device at /metrics ------------------------
ctl now 90 list --json "${routed_target[@]}"
# The prefix execs each step, so $! is kora-ctl itself.
"${ctl_prefix[@]}" "$bin/kora-ctl" monitor --listen 127.0.0.1:9490 --status-interval 2 \
    "${routed_target[@]}" >"$work/monitor.out" 2>"$work/monitor.err" &
monitor_pid=$!
scrape() { in_ctl curl -s --max-time 5 http://127.0.0.1:9490/metrics >"$work/metrics.txt"; }
# up_of ADDRESS: the kora_device_up value served for ADDRESS (empty when not listed).
up_of() {
    sed -n "s/^kora_device_up{.*address=\"$1\".*} \([01]\)$/\1/p" "$work/metrics.txt"
}
listed_all() {
    python3 -c '
import json, re, sys
devices = json.load(open(sys.argv[1]))
metrics = open(sys.argv[2]).read()
missing = [d["address"] for d in devices
           if not re.search(r"kora_device_info\{[^}]*address=\"%s\"" % re.escape(d["address"]),
                            metrics)]
print("not served: " + " ".join(missing) if missing else "")
sys.exit(1 if missing or not devices else 0)' "$work/now.out" "$work/metrics.txt"
}
served=0
for _ in $(seq 60); do
    sleep 1
    if scrape && r=$(listed_all); then
        served=1
        break
    fi
done
if [ $served -eq 1 ] && [ "$(up_of 10.231.1.10)" = 1 ]; then
    pass "curl of /metrics lists every device that list finds, on both subnets and the" \
        "routed one, 10.231.1.10 up"
else
    fail "monitor /metrics" "$r" "$(head -c 600 "$work/metrics.txt")" "$(head -c 300 "$work/monitor.err")"
fi
# Taking subnet 1's devices away: up turns 0 after three missed status polls.
ip -n "$ns_dev1" link set d1 down
went=0
for _ in $(seq 90); do
    sleep 1
    if scrape && [ "$(up_of 10.231.1.10)" = 0 ]; then
        went=1
        break
    fi
done
if [ $went -eq 1 ] && [ "$(up_of 10.231.2.10)" = 1 ]; then
    pass "a device taken away turns kora_device_up to 0 after three missed polls; the" \
        "others stay up"
else
    fail "monitor: device taken away" "$(grep '^kora_device_up' "$work/metrics.txt")"
fi
kill -INT "$monitor_pid" 2>/dev/null
for _ in $(seq 100); do
    kill -0 "$monitor_pid" 2>/dev/null || break
    sleep 0.1
done
kill -KILL "$monitor_pid" 2>/dev/null
wait "$monitor_pid"
monitor_status=$?
if [ $monitor_status -eq 0 ]; then
    pass "monitor ends on Ctrl-C (exit 0)"
else
    fail "monitor end" "exit $monitor_status" "$(head -c 300 "$work/monitor.err")"
fi

# --- Prometheus scrapes the site program, on the shipped configuration and rules -----------
prometheus_cases

# --- the twin of the site backed up above ------------------------------------------------
twin_cases
twin_rollout_cases

# --- a link that loses a tenth of its packets each way ------------------------------------
loss_cases

# --- a site of 200 devices in the window ------------------------------------------------
site_window_cases 101

# --- the site service's web page in a browser ---------------------------------------------
browser_cases

echo "e2e: $passed passed, $failed failed"
[ $failed -eq 0 ]

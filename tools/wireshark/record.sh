#!/usr/bin/env bash
# Records the dissector's test captures from kora-devsim and kora-ctl in a private network.
#
#   tools/wireshark/record.sh BIN_DIR [OUT_DIR]
#
# BIN_DIR holds kora-devsim and kora-ctl; OUT_DIR defaults to tools/wireshark/captures. Needs
# root (network namespaces) and dumpcap. The bed: a control namespace (host 10.232.1.1 on c1)
# and a device namespace (10.232.1.2 on d1, plus the simulated devices' addresses), joined by
# a veth pair, no route anywhere else. Each capture is taken on c1 with its own simulator run,
# so its traffic is only what its kora-ctl command causes. Everything is removed on exit.
set -uo pipefail

bin=$(cd "${1:?usage: record.sh BIN_DIR [OUT_DIR]}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
out=${2:-$here/captures}
mkdir -p "$out"
out=$(cd "$out" && pwd)

id=$$
ns_ctl=kora-ws-ctl-$id
ns_dev=kora-ws-dev-$id
ctl_name=kora-ws-host
work=$(mktemp -d)
sim_pid=
cap_pid=
netns_dir_made=0

teardown() {
    [ -n "$cap_pid" ] && kill "$cap_pid" 2>/dev/null && wait "$cap_pid" 2>/dev/null
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    ip netns del "$ns_ctl" 2>/dev/null
    ip netns del "$ns_dev" 2>/dev/null
    rm -rf "/etc/netns/$ns_ctl"
    [ "$netns_dir_made" = 1 ] && rmdir /etc/netns 2>/dev/null
    rm -rf "$work"
    true
}
trap teardown EXIT
trap 'exit 1' INT TERM

fail() { echo "record: $*" >&2; exit 1; }

command -v dumpcap >/dev/null || fail "dumpcap not found (package wireshark-common)"
[ -x "$bin/kora-devsim" ] && [ -x "$bin/kora-ctl" ] || fail "no kora-devsim / kora-ctl in $bin"

ip netns add "$ns_ctl" && ip netns add "$ns_dev" || fail "cannot make namespaces"
ip -n "$ns_ctl" link set lo up
ip -n "$ns_dev" link set lo up
ip -n "$ns_ctl" link add c1 type veth peer name d1 || fail "cannot make the veth pair"
ip -n "$ns_ctl" link set d1 netns "$ns_dev"
ip -n "$ns_ctl" addr add 10.232.1.1/24 dev c1
ip -n "$ns_dev" addr add 10.232.1.2/24 dev d1
for n in 10 11 12 13 14; do
    ip -n "$ns_dev" addr add "10.232.1.$n/24" dev d1
done
ip -n "$ns_ctl" link set c1 up
ip -n "$ns_dev" link set d1 up
# kora-ctl puts the address its host name resolves to into every envelope.
if [ ! -d /etc/netns ]; then
    mkdir /etc/netns && netns_dir_made=1
fi
mkdir -p "/etc/netns/$ns_ctl"
printf '127.0.0.1\tlocalhost\n10.232.1.1\t%s\n' "$ctl_name" >"/etc/netns/$ns_ctl/hosts"

ctl() {
    ip netns exec "$ns_ctl" unshare --uts sh -c 'hostname "$0" && exec "$@"' "$ctl_name" \
        timeout -k 5 120 "$bin/kora-ctl" "$@"
}

start_sim() {
    ip netns exec "$ns_dev" "$bin/kora-devsim" --first-address 10.232.1.10 "$@" \
        >"$work/sim.out" 2>&1 &
    sim_pid=$!
    # Ready once it answers on its command port.
    for _ in $(seq 50); do
        if ip netns exec "$ns_dev" ss -Htln 'sport = :9001' | grep -q .; then
            return 0
        fi
        sleep 0.1
    done
    cat "$work/sim.out" >&2
    fail "kora-devsim did not start"
}

stop_sim() {
    kill "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
    sim_pid=
}

start_capture() {
    local file=$1
    rm -f "$file"
    ip netns exec "$ns_ctl" dumpcap -q -P -i c1 -f 'udp port 9002 or tcp port 9001' \
        -w "$file" >"$work/cap.out" 2>&1 &
    cap_pid=$!
    for _ in $(seq 50); do
        [ -s "$file" ] && return 0
        sleep 0.1
    done
    cat "$work/cap.out" >&2
    fail "dumpcap did not start"
}

stop_capture() {
    sleep 0.5  # the last segments and FINs
    kill -INT "$cap_pid" 2>/dev/null
    wait "$cap_pid" 2>/dev/null
    cap_pid=
}

# record NAME SIM_ARGS -- STEPS: one capture; STEPS is a function that runs kora-ctl.
record() {
    local name=$1
    shift
    local sim_args=()
    while [ "$1" != "--" ]; do
        sim_args+=("$1")
        shift
    done
    local steps=$2
    start_sim "${sim_args[@]}"
    start_capture "$out/$name.pcap"
    echo "record: $name"
    "$steps"
    stop_capture
    stop_sim
}

# One kora-ctl command, its output and exit status shown (a failing device is expected in
# some captures).
run() {
    ctl "$@" >"$work/ctl.out" 2>&1
    echo "  kora-ctl $* -> exit $?"
    sed 's/^/    /' "$work/ctl.out"
}

# A small firmware file: 9000 bytes, two pieces (8192 + 808).
firmware=$work/encoder.bin
python3 -c 'import sys; sys.stdout.buffer.write(bytes((i * 7) & 0xFF for i in range(9000)))' \
    >"$firmware"

# Devices: tx first, then rx, from 10.232.1.10 up.
scan_steps() { run scan --seconds 0; }
info_tx_steps() { run info 10.232.1.10; }
info_rx_steps() { run info 10.232.1.11 --kind rx; }
set_steps() {
    run set 10.232.1.10 --kind tx groupId=258 deviceName='Stage left' hdKBitrate=6000 \
        fHdDownscaleMode=1
    run set 10.232.1.11 --kind rx osdMode=2 screenMode=0
}
upgrade_steps() { run upgrade 10.232.1.10 --kind tx --type encoder --file "$firmware"; }
fault_steps() {
    run status 10.232.1.10 --kind tx
    run status 10.232.1.11 --kind tx
    run status 10.232.1.12 --kind tx
    run status 10.232.1.13 --kind rx
    run status 10.232.1.14 --kind rx
}

record scan --tx 1 --rx 1 -- scan_steps
record info-tx --tx 1 --rx 1 -- info_tx_steps
record info-rx --tx 1 --rx 1 -- info_rx_steps
record set --tx 1 --rx 1 -- set_steps
record upgrade --tx 1 --rx 1 --upgrading-time 300 -- upgrade_steps
# .10 tx: each reply cut over two connections;
# .11 tx: each reply in two writes on one connection; .12 tx: data checksum wrong;
# .13 rx: header checksum wrong; .14 rx: every command answered with a device failure.
record faults --tx 3 --rx 2 \
    --fault 10.232.1.10:split-connections=50 \
    --fault 10.232.1.11:split-writes=50 \
    --fault 10.232.1.12:bad-payload-checksum \
    --fault 10.232.1.13:bad-header-checksum \
    --fault 10.232.1.14:device-failure -- fault_steps

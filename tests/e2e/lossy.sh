#!/usr/bin/env bash
# Makes a network namespace's link lossy or slow, and mends it again. This kernel has no
# netem, so loss comes from nftables (a random share of the packets dropped on the way in and
# on the way out, loopback spared) and slowness from a token bucket (tc tbf) on every
# interface of the namespace; delay comes from the simulator's late-reply fault.
#
# Usage: lossy.sh set NAMESPACE PERCENT [RATE]   drops PERCENT % (0-100) of the packets each
#                                                way; with RATE (as tc takes it: 20mbit,
#                                                512kbit) it also limits what each interface
#                                                sends to that rate
#        lossy.sh clear NAMESPACE                removes both again (safe to call twice)
#        lossy.sh show NAMESPACE                 prints the rules and queues in place
# Needs root.
set -u

table=kora_loss

usage() {
    sed -n 's/^# Usage: //p; s/^#        //p' "$0" | sed -n '1,4p' >&2
    exit 2
}

# The namespace's interfaces other than loopback, one a line.
interfaces() {
    ip -n "$1" -o link show | awk -F': ' '{ sub(/@.*/, "", $2); if ($2 != "lo") print $2 }'
}

clear_namespace() {
    local ns=$1 dev
    ip netns exec "$ns" nft delete table inet "$table" 2>/dev/null
    for dev in $(interfaces "$ns"); do
        ip netns exec "$ns" tc qdisc del dev "$dev" root 2>/dev/null
    done
    true
}

set_namespace() {
    local ns=$1 percent=$2 rate=${3:-} dev
    if ! [[ $percent =~ ^[0-9]+$ ]] || [ "$percent" -gt 100 ]; then
        echo "lossy: PERCENT must be a whole number from 0 to 100, not '$percent'" >&2
        exit 2
    fi
    clear_namespace "$ns"
    ip netns exec "$ns" nft -f - <<EOF || exit 1
table inet $table {
    chain in {
        type filter hook input priority 0; policy accept;
        iifname != "lo" numgen random mod 100 < $percent counter drop
    }
    chain out {
        type filter hook output priority 0; policy accept;
        oifname != "lo" numgen random mod 100 < $percent counter drop
    }
}
EOF
    if [ -n "$rate" ]; then
        for dev in $(interfaces "$ns"); do
            ip netns exec "$ns" tc qdisc add dev "$dev" root tbf rate "$rate" burst 32kbit \
                latency 400ms || exit 1
        done
    fi
}

[ $# -ge 2 ] || usage
case $1 in
set)
    [ $# -ge 3 ] && [ $# -le 4 ] || usage
    set_namespace "$2" "$3" "${4:-}"
    ;;
clear)
    [ $# -eq 2 ] || usage
    clear_namespace "$2"
    ;;
show)
    [ $# -eq 2 ] || usage
    ip netns exec "$2" nft list table inet "$table" 2>/dev/null || echo "no loss rules"
    for dev in $(interfaces "$2"); do
        ip netns exec "$2" tc qdisc show dev "$dev"
    done
    ;;
*)
    usage
    ;;
esac

# The private test network of the end-to-end suite, sourced by run.sh (and by the demo,
# which names its namespaces through bed_prefix).
#
#   control namespace                 device namespace 1 (10.231.1.0/24)
#     c1  10.231.1.1/24  <-- veth -->   d1  10.231.1.2/24 + the simulators' addresses
#     c2  10.231.2.1/24  <-- veth -->   d2  10.231.2.2/24 + ...   device namespace 2
#
# No default route anywhere: every address is on a directly attached subnet. The control
# namespace's hosts file maps its own host name to its first address. Everything is made
# under names unique to this run and removed by bed_down, which is safe to call at any point.
#
# Two optional parts, which the demo leaves out:
#   bed_add_routed_subnet: device namespace 3 (10.231.3.0/24) behind a router namespace,
#     c3  10.231.30.1/24 <-- veth --> r0 10.231.30.2/24  router  r3 10.231.3.1/24
#                                     <-- veth --> d3 10.231.3.2/24 + ...  device namespace 3
#     with routes through the router both ways (still no default route);
#   bed_add_two_subnet_link: device namespace 4 on one control interface with two subnets,
#     c4  10.231.4.1/24 + 10.231.5.200/24  <-- veth -->  d4  10.231.4.2/24 + 10.231.5.201/24
# and, for a site of a few hundred devices,
#   bed_add_site_subnet: device namespace 6 (10.231.6.0/24),
#     c6  10.231.6.1/24  <-- veth -->   d6  10.231.6.2/24 + the simulators' addresses
# and, for a link that loses packets (lossy.sh makes it so),
#   bed_add_lossy_subnet: device namespace 7 (10.231.7.0/24),
#     c7  10.231.7.1/24  <-- veth -->   d7  10.231.7.2/24 + the simulators' addresses
# and, for the web page in a browser (browser.sh),
#   bed_add_browser_subnet: device namespace 8 (10.231.8.0/24),
#     c8  10.231.8.1/24  <-- veth -->   d8  10.231.8.2/24 + the simulators' addresses

bed_id=$$
bed_prefix=${bed_prefix:-kora-e2e}
ns_ctl=$bed_prefix-ctl-$bed_id
ns_dev1=$bed_prefix-dev1-$bed_id
ns_dev2=$bed_prefix-dev2-$bed_id
ns_router=$bed_prefix-rtr-$bed_id
ns_dev3=$bed_prefix-dev3-$bed_id
ns_dev4=$bed_prefix-dev4-$bed_id
ns_dev6=$bed_prefix-dev6-$bed_id
ns_dev7=$bed_prefix-dev7-$bed_id
ns_dev8=$bed_prefix-dev8-$bed_id
ctl_hostname=$bed_prefix-ctl-$bed_id
# Runs the command that follows in the control namespace under its own host name. Each step
# execs the next, so `$!` of a command started in the background is the command's own id.
ctl_prefix=(ip netns exec "$ns_ctl" unshare --uts
    sh -c 'hostname "$0" && exec "$@"' "$ctl_hostname")
sim_pids=()
netns_dir_made=0

# Device namespace N (1 to 4): its (first) subnet 10.231.N.0/24.
subnet_prefix() { echo "10.231.$1"; }

bed_up() {
    local n ns prefix
    ip netns add "$ns_ctl" || return 1
    ip -n "$ns_ctl" link set lo up || return 1
    for n in 1 2; do
        ns=$(eval echo "\$ns_dev$n")
        prefix=$(subnet_prefix "$n")
        ip netns add "$ns" || return 1
        ip -n "$ns" link set lo up || return 1
        # Create both ends in the control namespace, then move one end across.
        ip -n "$ns_ctl" link add "c$n" type veth peer name "d$n" || return 1
        ip -n "$ns_ctl" link set "d$n" netns "$ns" || return 1
        ip -n "$ns_ctl" addr add "$prefix.1/24" dev "c$n" || return 1
        ip -n "$ns" addr add "$prefix.2/24" dev "d$n" || return 1
        ip -n "$ns_ctl" link set "c$n" up || return 1
        ip -n "$ns" link set "d$n" up || return 1
    done
    bed_ensure_hosts || return 1
    if [ ! -d /etc/netns ]; then
        mkdir /etc/netns || return 1
        netns_dir_made=1
    fi
    mkdir -p "/etc/netns/$ns_ctl" || return 1
    printf '127.0.0.1\tlocalhost\n%s.1\t%s\n' "$(subnet_prefix 1)" "$ctl_hostname" \
        >"/etc/netns/$ns_ctl/hosts" || return 1
}

# veth_pair NS_A IF_A ADDRESS_A NS_B IF_B ADDRESS_B: a veth pair between two namespaces, each
# end with its address and up.
veth_pair() {
    # Create both ends in the first namespace, then move one end across.
    ip -n "$1" link add "$2" type veth peer name "$5" || return 1
    ip -n "$1" link set "$5" netns "$4" || return 1
    ip -n "$1" addr add "$3" dev "$2" || return 1
    ip -n "$4" addr add "$6" dev "$5" || return 1
    ip -n "$1" link set "$2" up || return 1
    ip -n "$4" link set "$5" up
}

new_namespace() {
    ip netns add "$1" || return 1
    ip -n "$1" link set lo up
}

# After bed_up: device namespace 3 behind the router namespace (see the top).
bed_add_routed_subnet() {
    new_namespace "$ns_router" || return 1
    new_namespace "$ns_dev3" || return 1
    veth_pair "$ns_ctl" c3 10.231.30.1/24 "$ns_router" r0 10.231.30.2/24 || return 1
    veth_pair "$ns_router" r3 10.231.3.1/24 "$ns_dev3" d3 10.231.3.2/24 || return 1
    ip netns exec "$ns_router" sysctl -qw net.ipv4.ip_forward=1 || return 1
    ip -n "$ns_ctl" route add 10.231.3.0/24 via 10.231.30.2 || return 1
    # Replies go to whichever control-side address a request names.
    ip -n "$ns_router" route add 10.231.0.0/16 via 10.231.30.1 || return 1
    ip -n "$ns_dev3" route add 10.231.0.0/16 via 10.231.3.1
}

# After bed_up: device namespace 4 on control interface c4, which has two subnets (see the
# top). The device addresses of both go on d4 with bed_add_device_addresses 4 (10.231.4.x)
# and bed_add_device_address 4 10.231.5.x.
bed_add_two_subnet_link() {
    new_namespace "$ns_dev4" || return 1
    veth_pair "$ns_ctl" c4 10.231.4.1/24 "$ns_dev4" d4 10.231.4.2/24 || return 1
    ip -n "$ns_ctl" addr add 10.231.5.200/24 dev c4 || return 1
    ip -n "$ns_dev4" addr add 10.231.5.201/24 dev d4
}

# After bed_up: device namespace 6 on control interface c6 (see the top).
bed_add_site_subnet() {
    new_namespace "$ns_dev6" || return 1
    veth_pair "$ns_ctl" c6 10.231.6.1/24 "$ns_dev6" d6 10.231.6.2/24
}

# After bed_up: device namespace 7 on control interface c7 (see the top).
bed_add_lossy_subnet() {
    new_namespace "$ns_dev7" || return 1
    veth_pair "$ns_ctl" c7 10.231.7.1/24 "$ns_dev7" d7 10.231.7.2/24
}

# After bed_up: device namespace 8 on control interface c8 (see the top).
bed_add_browser_subnet() {
    new_namespace "$ns_dev8" || return 1
    veth_pair "$ns_ctl" c8 10.231.8.1/24 "$ns_dev8" d8 10.231.8.2/24
}

# Puts one address (A.B.C.D, a /24) on device namespace N.
bed_add_device_address() {
    local ns
    ns=$(eval echo "\$ns_dev$1")
    ip -n "$ns" addr add "$2/24" dev "d$1"
}

# `ip netns exec` binds /etc/netns/NS/hosts over /etc/hosts, which a minimal root (a
# debootstrap minbase, a container) may lack: an empty one is made then and left in place,
# as another bed may be using it by the time this one goes down.
bed_ensure_hosts() {
    [ -e /etc/hosts ] && return 0
    echo "netbed: no /etc/hosts; made an empty one for the namespaces' hosts file" >&2
    : >/etc/hosts
}

# Puts `count` consecutive addresses from 10.231.N.first on device namespace N, in one batch.
bed_add_device_addresses() {
    local n=$1 first=$2 count=$3 ns prefix i
    ns=$(eval echo "\$ns_dev$n")
    prefix=$(subnet_prefix "$n")
    for ((i = 0; i < count; i++)); do
        echo "addr add $prefix.$((first + i))/24 dev d$n"
    done | ip -n "$ns" -batch -
}

# Starts kora-devsim in device namespace N on the real ports; extra arguments go to it.
bed_start_sim() {
    local n=$1
    shift
    local ns
    ns=$(eval echo "\$ns_dev$n")
    ip netns exec "$ns" "$bin/kora-devsim" "$@" &
    sim_pids+=($!)
}

# Stops every simulator started so far.
bed_stop_sims() {
    local pid
    for pid in "${sim_pids[@]}"; do
        kill "$pid" 2>/dev/null
    done
    for pid in "${sim_pids[@]}"; do
        wait "$pid" 2>/dev/null
    done
    sim_pids=()
}

# Runs a command in the control namespace under its own host name.
in_ctl() { "${ctl_prefix[@]}" "$@"; }

bed_down() {
    local ns
    bed_stop_sims
    for ns in "$ns_ctl" "$ns_dev1" "$ns_dev2" "$ns_router" "$ns_dev3" "$ns_dev4" "$ns_dev6" \
        "$ns_dev7" "$ns_dev8"; do
        ip netns del "$ns" 2>/dev/null
    done
    rm -rf "/etc/netns/$ns_ctl"
    if [ "$netns_dir_made" = 1 ]; then
        rmdir /etc/netns 2>/dev/null
    fi
    true
}

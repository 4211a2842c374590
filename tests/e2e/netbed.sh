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

bed_id=$$
bed_prefix=${bed_prefix:-kora-e2e}
ns_ctl=$bed_prefix-ctl-$bed_id
ns_dev1=$bed_prefix-dev1-$bed_id
ns_dev2=$bed_prefix-dev2-$bed_id
ctl_hostname=$bed_prefix-ctl-$bed_id
# Runs the command that follows in the control namespace under its own host name. Each step
# execs the next, so `$!` of a command started in the background is the command's own id.
ctl_prefix=(ip netns exec "$ns_ctl" unshare --uts
    sh -c 'hostname "$0" && exec "$@"' "$ctl_hostname")
sim_pids=()
netns_dir_made=0

# Device namespace N (1 or 2): its subnet 10.231.N.0/24.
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

# `ip netns exec` binds /etc/netns/NS/hosts over /etc/hosts, which a minimal root (a
# debootstrap minbase, a container) may lack: an empty one is made then and left in place,
# as another bed may be using it by the time this one goes down.
bed_ensure_hosts() {
    [ -e /etc/hosts ] && return 0
    echo "netbed: no /etc/hosts; made an empty one for the namespaces' hosts file" >&2
    : >/etc/hosts
}

# Puts `count` consecutive addresses from 10.231.N.first on device namespace N.
bed_add_device_addresses() {
    local n=$1 first=$2 count=$3 ns prefix i
    ns=$(eval echo "\$ns_dev$n")
    prefix=$(subnet_prefix "$n")
    for ((i = 0; i < count; i++)); do
        ip -n "$ns" addr add "$prefix.$((first + i))/24" dev "d$n" || return 1
    done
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

# Runs a command in the control namespace under its own host name.
in_ctl() { "${ctl_prefix[@]}" "$@"; }

bed_down() {
    local pid ns
    for pid in "${sim_pids[@]}"; do
        kill "$pid" 2>/dev/null
    done
    for pid in "${sim_pids[@]}"; do
        wait "$pid" 2>/dev/null
    done
    sim_pids=()
    for ns in "$ns_ctl" "$ns_dev1" "$ns_dev2"; do
        ip netns del "$ns" 2>/dev/null
    done
    rm -rf "/etc/netns/$ns_ctl"
    if [ "$netns_dir_made" = 1 ]; then
        rmdir /etc/netns 2>/dev/null
    fi
    true
}

#!/usr/bin/env bash
# Installs the packages into a clean Debian root (dpkg -i, then apt-get -f install for their
# dependencies) and starts the programs there, in a network namespace of their own so that
# kora-control-center finds its ports free whatever else runs on the host. The root is a
# debootstrap minbase of bookworm, made on the first run and kept as BUILD/package-root/
# minbase.tar; the packages apt-get downloads are kept in BUILD/package-root/archives/.
# Every mount is made in a mount namespace of its own and goes when the check ends.
# Usage (as root): dist/install-check.sh BUILD DEB...
set -uo pipefail
build=$1
shift
cache=$build/package-root
tarball=$cache/minbase.tar
mkdir -p "$cache/archives/partial" || exit 1

if [ ! -f "$tarball" ]; then
    echo "  making the clean root once (debootstrap --variant=minbase bookworm)"
    seed=$(mktemp -d "$cache/seed.XXXXXX") || exit 1
    started=$(date +%s)
    if ! debootstrap --variant=minbase bookworm "$seed/root" >"$cache/debootstrap.log" 2>&1; then
        tail -n 20 "$cache/debootstrap.log" | sed 's/^/  /'
        rm -rf "$seed"
        exit 1
    fi
    echo "  debootstrap took $(($(date +%s) - started)) s"
    tar -C "$seed/root" -cf "$tarball.part" . && mv "$tarball.part" "$tarball"
    rm -rf "$seed"
    [ -f "$tarball" ] || exit 1
fi

root=$(mktemp -d "$cache/root.XXXXXX") || exit 1
cleanup() {
    # The mounts went with their namespace; never remove through one that did not.
    if grep -q " $root/" /proc/self/mounts; then
        echo "  $root still has mounts; left in place"
    else
        rm -rf "$root"
    fi
}
trap cleanup EXIT
tar -C "$root" -xf "$tarball" || exit 1
mkdir -p "$root/tmp/debs" && cp "$@" "$root/tmp/debs/" || exit 1
cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null
# A minbase root has no hosts file; the programs look their host name up.
[ -e "$root/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n' >"$root/etc/hosts"

packages=()
for deb in "$@"; do
    packages+=("$(dpkg-deb -f "$deb" Package)")
done

# In the root, with the network: install.
install_packages() {
    local apt=(apt-get -q -o APT::Sandbox::User=root)
    mount -t proc proc "$root/proc" &&
        mount --bind "$cache/archives" "$root/var/cache/apt/archives" || return 1
    chroot "$root" "${apt[@]}" update >/dev/null || return 1
    # dpkg -i stops short of the dependencies it lacks; apt-get -f install brings them.
    local debs=("$root"/tmp/debs/*.deb)
    chroot "$root" dpkg -i "${debs[@]#"$root"}" >"$root/tmp/dpkg.log" 2>&1
    chroot "$root" env DEBIAN_FRONTEND=noninteractive "${apt[@]}" -f install -y \
        --no-install-recommends >"$root/tmp/apt.log" 2>&1 || {
        tail -n 20 "$root/tmp/apt.log"
        return 1
    }
    local p status
    for p in "${packages[@]}"; do
        status=$(chroot "$root" dpkg-query -W -f='${Status}' "$p" 2>&1)
        if [ "$status" != "install ok installed" ]; then
            echo "$p: $status"
            return 1
        fi
    done
}

# In the root, in a network namespace with only loopback: the programs start.
run_programs() {
    ip link set lo up || return 1
    chroot "$root" /bin/sh -c '
        fail=0
        kora-ctl --help | grep -q "^Subcommands:" || { echo "kora-ctl --help failed"; fail=1; }
        kora-devsim --help | grep -q -- "--first-address" ||
            { echo "kora-devsim --help failed"; fail=1; }
        for f in /usr/share/man/man1/kora-ctl.1.gz /usr/share/man/man1/kora-devsim.1.gz \
                 /usr/share/man/man1/kora-control-center.1.gz \
                 /usr/share/bash-completion/completions/kora-ctl \
                 /usr/share/kora-ctl/web/index.html /usr/share/kora-ctl/web/app.js \
                 /usr/share/kora-ctl/web/style.css \
                 /usr/share/applications/org.kora.ControlCenter.desktop \
                 /usr/share/icons/hicolor/256x256/apps/org.kora.ControlCenter.png; do
            [ -s "$f" ] || { echo "missing: $f"; fail=1; }
        done
        for f in /lib/systemd/system/kora-monitor.service /lib/systemd/system/kora-serve.service \
                 /etc/default/kora-ctl; do
            [ -s "$f" ] || { echo "missing: $f"; fail=1; }
        done
        grep -qx /etc/default/kora-ctl /var/lib/dpkg/info/kora-ctl.conffiles ||
            { echo "/etc/default/kora-ctl is not a conffile"; fail=1; }
        # The monitor unit'"'"'s command line with the shipped settings, expanded as systemd
        # does (the settings hold no quoted spaces), serves its metrics.
        (
            set -a
            . /etc/default/kora-ctl
            set +a
            eval "set -- $(sed -n "s/^ExecStart=//p" /lib/systemd/system/kora-monitor.service)"
            timeout -s TERM 4 "$@" >/tmp/monitor.log 2>&1
        )
        grep -q "^serving metrics at http://127.0.0.1:9490/metrics" /tmp/monitor.log || {
            echo "the monitor unit'"'"'s command line did not serve its metrics:"
            tail -n 5 /tmp/monitor.log
            fail=1
        }
        # The window runs until it is closed: still running after 5 s (timeout 124) is a
        # start; any other end is a crash or a refusal.
        QT_QPA_PLATFORM=offscreen timeout -s INT 5 kora-control-center >/tmp/gui.log 2>&1
        status=$?
        if [ $status -ne 124 ]; then
            echo "kora-control-center ended with status $status before it was stopped:"
            tail -n 20 /tmp/gui.log
            fail=1
        fi
        exit $fail'
}

export root cache
export -f install_packages run_programs
export packages_list="${packages[*]}"
unshare --mount --propagation private bash -c '
    read -r -a packages <<<"$packages_list"
    install_packages || exit 1
    unshare --net bash -c run_programs' | sed 's/^/  /'
exit "${PIPESTATUS[0]}"

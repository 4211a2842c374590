#!/usr/bin/env bash
# Checks the Debian packages that scripts/package made in BUILD/packages/: the desktop entry
# and the AppStream metainfo validate, the bash completion completes from the built
# kora-ctl, kora-ctl holds serve's web page, lintian finds no errors, and the packages
# install with dpkg and apt-get into a clean Debian root where the programs start. The clean
# root is a debootstrap minbase, made once and kept as BUILD/package-root/minbase.tar.
# Usage: dist/check-packages.sh [BUILD]   (root for the install check; exits 1 on a failure)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
build=$(cd "${1:-build}" && pwd) || exit 1
app_id=org.kora.ControlCenter
failed=()

check() {
    local name=$1
    shift
    if "$@"; then
        echo "ok   $name"
    else
        echo "FAIL $name"
        failed+=("$name")
    fi
}

check "desktop entry validates" desktop-file-validate "dist/$app_id.desktop"
check "metainfo validates" appstreamcli validate --no-net "dist/$app_id.metainfo.xml"

# complete WORDS...: what the completion offers for the last word, from the built kora-ctl.
complete_words() {
    PATH="$build/bin:$PATH" bash -c '
        source /usr/share/bash-completion/bash_completion || exit 1
        source dist/kora-ctl.bash-completion || exit 1
        COMP_WORDS=("$@")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE="${COMP_WORDS[*]}"
        COMP_POINT=${#COMP_LINE}
        _kora_ctl
        echo "${COMPREPLY[*]}"' complete "$@"
}
completion_offers() {
    local expected=$1 got
    shift
    got=$(complete_words "$@")
    [ "$got" = "$expected" ] && return 0
    echo "  '$*' offers '$got', not '$expected'"
    return 1
}
completion_cases() {
    local ok=0
    completion_offers "factory-reset" kora-ctl fa || ok=1
    completion_offers "-h --help -v --verbose scan info status set reboot factory-reset upgrade \
list backup plan apply restore monitor serve" kora-ctl "" || ok=1
    completion_offers "--csv" kora-ctl list --cs || ok=1
    completion_offers "--output" kora-ctl backup --ou || ok=1
    completion_offers "--help --kind --parallel --json --watch" kora-ctl -v status -- || ok=1
    completion_offers "tx rx" kora-ctl info 10.0.0.1 --kind "" || ok=1
    completion_offers "encoder" kora-ctl upgrade --type e || ok=1
    completion_offers "fHdKBitrate= fHdDownscaleMode=" kora-ctl set 10.0.0.1 fH || ok=1
    completion_offers "" kora-ctl scan --seconds "" || ok=1  # a number: nothing to offer
    return $ok
}
check "bash completion" completion_cases

packages=(kora-control-center kora-ctl kora-devsim)
[ -f tools/wireshark/kora.lua ] && packages+=(kora-wireshark)
debs=()
for p in "${packages[@]}"; do
    deb=$(find "$build/packages" -maxdepth 1 -name "${p}_*.deb" 2>/dev/null | head -n 1)
    check "$p package built" test -n "$deb" && debs+=("$deb")
done

# kora-ctl carries serve's page, exactly the files of dist/web.
web_files_packaged() {
    local deb expected got
    deb=$(find "$build/packages" -maxdepth 1 -name "kora-ctl_*.deb" | head -n 1)
    [ -n "$deb" ] || return 1
    expected=$(cd dist/web && find . -type f | sed 's|^\./||' | sort)
    got=$(dpkg-deb -c "$deb" | awk '{print $NF}' | sed -n 's|^\./usr/share/kora-ctl/web/||p' |
        grep -v '^$' | sort)
    [ "$got" = "$expected" ] && return 0
    echo "  kora-ctl holds '$got' in /usr/share/kora-ctl/web, not '$expected'"
    return 1
}
check "kora-ctl holds the web page" web_files_packaged

# No error from lintian; warnings are shown, not gated. No tag is suppressed.
lintian_clean() {
    local out status
    out=$(lintian --fail-on error "${debs[@]}" 2>&1)
    status=$?
    echo "$out" | grep -v -e '^running with root privileges' -e '^$' | sed 's/^/  /'
    return $status
}
[ ${#debs[@]} -gt 0 ] && check "lintian: no errors" lintian_clean

if [ "$(id -u)" -ne 0 ]; then
    echo "skip install into a clean root: needs root"
elif [ ${#debs[@]} -gt 0 ]; then
    check "packages install and start in a clean root" bash dist/install-check.sh "$build" \
        "${debs[@]}"
fi

if [ ${#failed[@]} -gt 0 ]; then
    echo "package checks failed: ${failed[*]}"
    exit 1
fi
echo "package checks passed"

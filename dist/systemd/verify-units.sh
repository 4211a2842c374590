#!/usr/bin/env bash
# Checks the systemd units shipped with kora-ctl: systemd-analyze verify finds nothing to say
# about either (it exits 0 on a value it ignores, so any word it prints fails the check). It
# needs the program the unit starts, so each unit is verified as a copy that starts KORA_CTL
# (the built one) instead of /usr/bin/kora-ctl; no running systemd is needed.
# Usage: dist/systemd/verify-units.sh KORA_CTL   (exits 1 on a failure)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "${1:?usage: verify-units.sh KORA_CTL}") || exit 1
[ -x "$program" ] || { echo "verify-units: $program is not an executable"; exit 1; }
command -v systemd-analyze >/dev/null ||
    { echo "verify-units: systemd-analyze is missing (scripts/setup installs systemd)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
for unit in kora-monitor.service kora-serve.service; do
    if ! grep -q '^ExecStart=/usr/bin/kora-ctl ' "$here/$unit"; then
        echo "FAIL $unit: ExecStart does not start /usr/bin/kora-ctl"
        failed=1
        continue
    fi
    sed "s|^ExecStart=/usr/bin/kora-ctl |ExecStart=$program |" "$here/$unit" >"$work/$unit"
    # --man=no: the man page is in the package, not necessarily on this host.
    out=$(systemd-analyze verify --man=no "$work/$unit" 2>&1)
    status=$?
    if [ $status -ne 0 ] || [ -n "$out" ]; then
        echo "FAIL $unit (exit $status):"
        echo "$out" | sed 's/^/  /'
        failed=1
    else
        echo "ok   $unit"
    fi
done
exit $failed

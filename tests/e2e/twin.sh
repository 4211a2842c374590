# shellcheck shell=bash
# The end-to-end case of a site's twin, sourced by run.sh: scripts/twin started from the bed's
# backup ($work/site.json, made beside $work/list.out) lists the same devices and plans
# nothing against its own file.

twin_cases() {
    local script=$here/../../scripts/twin
    cat >"$work/twin-commands.sh" <<'EOF_CMDS'
kora-ctl list --json $TWIN_TARGETS >"$TWIN_WORK/twin-list.out" 2>"$TWIN_WORK/twin-list.err"
echo "list exit $?" >"$TWIN_WORK/twin-status"
kora-ctl plan "$TWIN_WORK/site.json" $TWIN_TARGETS >"$TWIN_WORK/twin-plan.out" 2>&1
echo "plan exit $?" >>"$TWIN_WORK/twin-status"
EOF_CMDS
    # The commands read the work folder's path from the environment the shell passes on.
    sed -i "1i TWIN_WORK=$work" "$work/twin-commands.sh"
    KORA_BUILD_DIR=$(dirname "$bin") timeout -k 5 180 bash "$script" "$work/site.json" \
        <"$work/twin-commands.sh" >"$work/twin.out" 2>&1
    local twin_status=$?
    if [ $twin_status -eq 0 ] &&
        grep -qx "list exit 0" "$work/twin-status" && grep -qx "plan exit 0" "$work/twin-status" &&
        [ "$(cat "$work/twin-plan.out")" = "nothing differs" ] &&
        r=$(check twin "$work/site.json" "$work/list.out" "$work/twin-list.out"); then
        pass "the twin of the bed's backup (scripts/twin) lists the same devices (MAC, name," \
            "address, group, firmware) and plans nothing against its own file"
    else
        fail "twin of the bed's backup" "exit $twin_status; $(tail -c 600 "$work/twin.out")" \
            "$(cat "$work/twin-status" 2>/dev/null)" "$(head -c 300 "$work/twin-plan.out")" "$r"
    fi
    if ip netns list | grep -q kora-twin; then
        fail "twin clean-up" "namespaces left: $(ip netns list | grep kora-twin)"
    fi
}

# A rollout rehearsed on the twin of a site of 20 devices in 4 groups (a transmitter and the 4
# receivers that follow it): with --max-per-group 1 no two devices of one group upload or
# restart at once, the receivers go before their transmitter, and every device ends upgraded.
twin_rollout_cases() {
    local script=$here/../../scripts/twin
    python3 - "$work/site20.json" <<'EOF_PY'
import json, sys
devices = []
for g in range(1, 5):
    tx = f"10.232.1.{10 * g}"
    devices.append({"macAddress": "02AA0000%02X00" % g, "kind": "tx",
                    "deviceName": f"Room {g} source", "dhcpMode": 0, "ipAddress": tx,
                    "netmask": "255.255.255.0", "gateway": "10.232.1.1", "groupId": 100 + g,
                    "txFirmwareVersion": "TX-FW 1.0", "encoderFirmwareVersion": "ENC-FW 1.0"})
    for r in range(1, 5):
        devices.append({"macAddress": "02AA0000%02X%02X" % (g, r), "kind": "rx",
                        "deviceName": f"Room {g} display {r}", "dhcpMode": 0,
                        "ipAddress": f"10.232.1.{10 * g + r}", "netmask": "255.255.255.0",
                        "gateway": "10.232.1.1", "groupId": 100 + g, "txIp": tx,
                        "rxFirmwareVersion": "RX-FW 1.0"})
json.dump({"format": "kora-site", "version": 1, "saved": "2027-01-01T00:00:00Z",
           "devices": devices}, open(sys.argv[1], "w"))
EOF_PY
    { printf 'KORA-VERSION=TX-FW 2.0\n'; head -c 30000 /dev/zero | tr '\0' 't'; } >"$work/tx20.pkg"
    { printf 'KORA-VERSION=RX-FW 2.0\n'; head -c 30000 /dev/zero | tr '\0' 'r'; } >"$work/rx20.pkg"
    cat >"$work/twin20-commands.sh" <<EOF_CMDS
kora-ctl upgrade --all --file-tx "$work/tx20.pkg" --file-rx "$work/rx20.pkg" \
    --order receivers-first --parallel 8 --max-per-group 1 --yes \
    --report "$work/report20.json" >"$work/twin20-upgrade.out" 2>&1
echo "upgrade exit \$?" >"$work/twin20-status"
EOF_CMDS
    KORA_BUILD_DIR=$(dirname "$bin") timeout -k 5 300 bash "$script" "$work/site20.json" \
        --upgrade-seconds 1 --log "$work/twin20.log" \
        <"$work/twin20-commands.sh" >"$work/twin20.out" 2>&1
    local twin_status=$?
    if [ $twin_status -eq 0 ] && grep -qx "upgrade exit 0" "$work/twin20-status" &&
        r=$(check rollout "$work/report20.json" 20) &&
        r2=$(check groups "$work/twin20.log" "$work/site20.json" 1 receivers-first); then
        pass "a rollout on the twin of 20 devices in 4 groups with --max-per-group 1 and" \
            "receivers first: every device upgraded; $r2"
    else
        fail "rollout on the twin of 20 devices" "exit $twin_status; $(tail -c 400 "$work/twin20.out")" \
            "$(cat "$work/twin20-status" 2>/dev/null)" "$(tail -c 600 "$work/twin20-upgrade.out")" \
            "$r" "${r2:-}"
    fi
}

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

# shellcheck shell=bash
# The end-to-end cases on a link that loses packets, sourced by run.sh (after netbed.sh, with
# its ctl, check, pass and fail): twelve simulated receivers in device namespace 7, whose
# packets are dropped at random, a tenth of them each way (lossy.sh, nftables), and whose
# sending is limited by a token bucket. Whatever is lost, nothing may be reported as done
# that a device did not confirm.

loss_percent=10
loss_rate=20mbit
lossy_addresses=()

# lossy on|off: turns the loss on device namespace 7 on or off.
lossy() {
    if [ "$1" = on ]; then
        bash "$here/lossy.sh" set "$ns_dev7" "$loss_percent" "$loss_rate"
    else
        bash "$here/lossy.sh" clear "$ns_dev7"
    fi
}

# The packets the loss rules dropped so far, both ways.
dropped_packets() {
    ip netns exec "$ns_dev7" nft list table inet kora_loss 2>/dev/null |
        awk '/counter/ { for (i = 1; i < NF; i++) if ($i == "packets") n += $(i + 1) }
             END { print n + 0 }'
}

loss_cases() {
    local i expected=""
    # The devices of the lossy subnet alone answer from here on.
    bed_stop_sims
    if ! bed_add_lossy_subnet; then
        fail "lossy subnet set-up"
        return
    fi
    bed_add_device_addresses 7 10 12 || { fail "lossy subnet addresses"; return; }
    for i in $(seq 10 21); do
        lossy_addresses+=("10.231.7.$i")
        expected+=" rx:10.231.7.$i"
    done
    bed_start_sim 7 --tx 0 --rx 12 --first-number 71 --first-address 10.231.7.10 \
        --log "$work/dev7.log" --reboot-downtime 2000 --upgrading-time 1500 \
        >"$work/sim7.out" 2>&1
    wait_serving 7

    # Set-up without loss: the site as it is, then six receivers changed by hand, and the
    # plan that puts them back.
    ctl lossbackup 90 backup "${lossy_addresses[@]}" -o "$work/site7.json"
    ctl losshand 90 set "${lossy_addresses[@]:0:6}" --kind rx groupId=77 osdMode=2 --yes
    ctl lossplan 90 plan "$work/site7.json" "${lossy_addresses[@]}" -o "$work/plan7.json"
    if [ $status -ne 3 ]; then
        fail "the plan of the lossy subnet's changes" "$(show lossbackup)" "$(show losshand)" \
            "$(show lossplan)"
        return
    fi

    if ! lossy on; then
        fail "loss rules" "lossy.sh could not set them"
        return
    fi
    # One scan of three cycles (a second): every receiver answers one of them at least.
    ctl lossscan 60 scan --seconds 1 --json
    # shellcheck disable=SC2086 # the device list splits into arguments
    if [ $status -eq 0 ] && r=$(check scan "$work/lossscan.out" $expected); then
        pass "with ${loss_percent} % of the packets lost each way, a scan of three cycles" \
            "finds all 12 receivers"
    else
        fail "scan under loss" "$(show lossscan)" "$r"
    fi

    ctl losslist 180 list --json --target 10.231.7.0/24
    # shellcheck disable=SC2086
    if [ $status -eq 0 ] && r=$(check inventory "$work/losslist.out" $expected \
        --and whole "$work/losslist.out"); then
        pass "list under loss reads all 12 receivers whole, each with its MAC address" \
            "($(check retried "$work/losslist.out") read again after a failed first read)"
    else
        fail "list under loss" "$(show losslist)" "$r"
    fi

    # The saved plan under loss: every row written, or the device and row that failed named;
    # the plan made afterwards (without loss) holds exactly the rows not written.
    ctl lossapply 300 apply "$work/plan7.json" --yes
    local apply_status=$status
    lossy off
    ctl lossreplan 90 plan "$work/site7.json" "${lossy_addresses[@]}"
    if { [ $apply_status -eq 0 ] || [ $apply_status -eq 1 ]; } &&
        r=$(check unwritten "$work/lossplan.out" "$work/lossapply.out" "$work/lossreplan.out"); then
        pass "apply of a saved plan under loss (exit $apply_status): the plan afterwards shows" \
            "exactly the rows it did not report written"
    else
        fail "apply of a saved plan under loss" "exit $apply_status; $(show lossapply)" \
            "$(show lossreplan)" "$r"
    fi

    # A rollout to the twelve receivers under loss: every one upgraded, the retries counted.
    lossy on
    # 13 pieces; the simulator runs the version that the image names once it has restarted.
    { printf 'KORA-VERSION=RX-FW 3.0.0\n'; head -c 100000 /dev/zero | tr '\0' 'l'; } \
        >"$work/loss.pkg"
    ctl lossrollout 600 upgrade "${lossy_addresses[@]}" --kind rx --file "$work/loss.pkg" \
        --parallel 6 --retries 2 --report "$work/loss-report.json" --yes
    if [ $status -eq 0 ] && r=$(check rollout "$work/loss-report.json" 12); then
        pass "a rollout to 12 receivers under loss with --retries 2 upgrades every one;" \
            "$r; $(dropped_packets) packets dropped in all"
    else
        fail "rollout under loss" "$(show lossrollout)" \
            "report: $(head -c 600 "$work/loss-report.json" 2>/dev/null)" "$r"
    fi
    lossy off
}

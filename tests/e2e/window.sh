# shellcheck shell=bash
# The window cases of the end-to-end suite, sourced by run.sh: the real kora-control-center
# under Xvfb in the control namespace, driven with xdotool like an operator would, against
# the simulators of the bed. Screenshots of the pages land in BUILD/e2e-artifacts/.
# Uses run.sh's bin, work, pass, fail and check, netbed.sh's ctl_prefix, and the devices.
#
# Positions are per mille of the window's size: the window is laid out from its templates
# and rescaled as a whole to its font, so they hold whatever face the machine has.

xvfb_pid=""
gui_pid=""
display=""
artefacts=""

# The places the cases click, per mille of the window's width and height.
at_tab=(90 228 357 468)  # the middle of each tab, across; all at the height below
at_tabs_y=37
at_scan_time=(275 195)
at_start_scan=(831 192)
at_device_selector=(264 132)  # the same place on both setup pages
at_scan_targets=(337 100)     # the Devices page
at_devices_scan=(603 100)
at_routing=(84 737)
at_first_row=(140 255)
at_upgrade=(215 737)
at_rollout_file=(467 57)   # the Firmware Upgrade dialog
at_rollout_start=(789 129)

window_tools_missing() {
    local tool missing=""
    for tool in Xvfb xdotool import; do
        command -v "$tool" >/dev/null || missing+=" $tool"
    done
    echo "$missing"
}

# True while the process runs; a zombie has ended.
alive() {
    local state
    state=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)
    [ -n "$state" ] && [ "$state" != Z ]
}
gui_ended() { ! alive "$gui_pid"; }

# now_ms: the wall clock in milliseconds.
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# wait_for BOUND_S COMMAND...: runs COMMAND every 0.1 s until it succeeds or BOUND_S passes.
wait_for() {
    local deadline=$(($(now_ms) + $1 * 1000))
    shift
    until "$@"; do
        [ "$(now_ms)" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

# xvfb_up [WIDTHxHEIGHT]: a virtual screen, 1280x1024 unless given.
xvfb_up() {
    : >"$work/xvfb.display"
    # -displayfd picks a free display and writes its number once the server takes clients.
    Xvfb -displayfd 3 -screen 0 "${1:-1280x1024}x24" -nolisten tcp -noreset 3>"$work/xvfb.display" \
        >"$work/xvfb.err" 2>&1 &
    xvfb_pid=$!
    wait_for 15 grep -q '[0-9]' "$work/xvfb.display" || return 1
    display=:$(tr -dc '0-9' <"$work/xvfb.display")
}

# Starts the program in the control namespace; its output goes to $work/NAME.gui. Not
# through in_ctl: a function in the background would leave a shell between us and it.
gui_start() {
    # Each start from the default window state, in a settings folder of the run's own.
    "${ctl_prefix[@]}" env -u WAYLAND_DISPLAY -u XAUTHORITY DISPLAY="$display" \
        XDG_CONFIG_HOME="$work/config-$1" QT_QPA_PLATFORM=xcb NO_AT_BRIDGE=1 \
        "$bin/kora-control-center" >"$work/$1.gui" 2>&1 &
    gui_pid=$!
}

x() { DISPLAY=$display xdotool "$@"; }

# The program's window id, once it is shown.
find_window() {
    window=$(x search --onlyvisible --name '^ORVI NX51E' 2>/dev/null | head -n 1)
    [ -n "$window" ]
}

# click_at X Y: a left click at per-mille position X,Y of the window.
click_at() {
    local geometry width height
    geometry=$(x getwindowgeometry --shell "$window") || return 1
    width=$(sed -n 's/^WIDTH=//p' <<<"$geometry")
    height=$(sed -n 's/^HEIGHT=//p' <<<"$geometry")
    x mousemove --window "$window" $(($1 * width / 1000)) $(($2 * height / 1000)) click 1
}

keys() { x key --delay 60 "$@"; }

# shot NAME: a screenshot of the window into the artefacts.
shot() { DISPLAY=$display import -window "$window" "$artefacts/$1.png"; }

# page N: shows tab N (0 to 3).
page() {
    click_at "${at_tab[$1]}" "$at_tabs_y"
    sleep 0.5
}

# scan_from_keyboard SECONDS: types the scan time and presses Start Scan from the keyboard.
scan_from_keyboard() {
    click_at "${at_scan_time[@]}"
    keys ctrl+a "$1" Tab space
}

# select_first_device: opens the device selector of the shown setup page and takes its
# first entry.
select_first_device() {
    click_at "${at_device_selector[@]}"
    sleep 0.5
    keys Home Return
}

# tcp_requests LOG SKIP DEVICE: how many TCP requests DEVICE took after the first SKIP lines
# (a request it ignored has an "ignored" key).
tcp_requests() {
    tail -n +"$(($2 + 1))" "$1" | grep -v '"ignored"' |
        grep -c "\"device\":\"$3\",\"proto\":\"tcp\""
}
has_requests() { [ "$(tcp_requests "$1" "$2" "$3")" -ge "$4" ]; }
udp_requests() { tail -n +"$(($2 + 1))" "$1" | grep -v '"ignored"' | grep -c '"proto":"udp"'; }
has_queries() { [ "$(udp_requests "$1" "$2")" -ge "$3" ]; }

# close_by_escape NAME: Esc to the window; passes when the program has ended within 2 s.
close_by_escape() {
    local started ended took
    x windowfocus --sync "$window" 2>/dev/null
    started=$(now_ms)
    keys Escape
    wait_for 10 gui_ended
    ended=$(now_ms)
    took=$((ended - started))
    if alive "$gui_pid"; then
        fail "$1: Esc closes the window" "the program still runs 10 s after Esc"
        gui_stop
        return
    fi
    wait "$gui_pid"
    status=$?
    gui_pid=""
    if [ "$took" -le 2000 ] && [ $status -eq 0 ]; then
        pass "$1: Esc closes the window and the program ends (exit 0) in $took ms"
    else
        fail "$1: Esc closes the window" "ended after $took ms with exit $status" \
            "$(tail -n 5 "$work/$1.gui")"
    fi
}

gui_stop() {
    if [ -n "$gui_pid" ]; then
        kill "$gui_pid" 2>/dev/null
        wait_for 5 gui_ended || kill -KILL "$gui_pid" 2>/dev/null
        wait "$gui_pid" 2>/dev/null
        gui_pid=""
    fi
}

window_down() {
    gui_stop
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null
        wait "$xvfb_pid" 2>/dev/null
        xvfb_pid=""
    fi
}

# The opening of every run: the window shows, titled with the namespace's address.
open_window() {
    gui_start "$1"
    if ! wait_for 30 find_window; then
        fail "$1: the window opens" "no window after 30 s: $(tail -n 5 "$work/$1.gui")"
        gui_stop
        return 1
    fi
    x windowfocus --sync "$window" 2>/dev/null
    sleep 0.5  # the first paint
}

# The Devices page: a scan of the local subnets (with one address typed as a scan target)
# fills the table and reads every device; the routing grid opens over it; a rollout to the
# receivers runs from it; Esc still ends the program within 2 s.
devices_page_cases() {
    local skip1 main routing
    open_window devices-page || return
    page 3
    skip1=$(wc -l <"$work/dev1.log")
    click_at "${at_scan_targets[@]}"
    keys ctrl+a
    x type --delay 40 "10.231.2.12"
    click_at "${at_devices_scan[@]}"
    # The scan listens 3 s, then every device found is read, then polled once a second.
    if wait_for 20 has_requests "$work/dev1.log" "$skip1" 10.231.1.11 13; then
        sleep 2
        pass "a scan from the Devices page reads the devices it found and polls their status"
    else
        fail "Devices page scan" \
            "$(tcp_requests "$work/dev1.log" "$skip1" 10.231.1.11) requests at 10.231.1.11" \
            "$(tail -n 5 "$work/devices-page.gui")"
    fi
    shot 5-devices-after-scan

    main=$window
    click_at "${at_routing[@]}"
    if wait_for 10 eval 'routing=$(x search --onlyvisible --name "^Routing$" | head -n 1);
            [ -n "$routing" ]'; then
        sleep 0.5
        window=$routing
        shot 6-routing-grid
        keys Escape
        window=$main
        sleep 0.5
    else
        fail "the routing grid opens" "no window titled Routing"
    fi

    local rollout skip2
    click_at "${at_first_row[@]}"
    keys ctrl+a
    click_at "${at_upgrade[@]}"
    if wait_for 10 eval 'rollout=$(x search --onlyvisible --name "^Firmware Upgrade$" |
            head -n 1); [ -n "$rollout" ]'; then
        window=$rollout
        skip2=$(wc -l <"$work/dev2.log")
        click_at "${at_rollout_file[@]}"
        x type --delay 20 "$work/rx.pkg"
        click_at "${at_rollout_start[@]}"
        if wait_for 15 has_requests "$work/dev2.log" "$skip2" 10.231.2.11 3; then
            pass "Firmware Upgrade from the Devices page uploads to the receivers selected"
        else
            fail "rollout from the Devices page" \
                "$(tcp_requests "$work/dev2.log" "$skip2" 10.231.2.11) requests at 10.231.2.11"
        fi
        sleep 0.5
        shot 7-rollout-in-progress
        keys Escape
        window=$main
        sleep 0.5
    else
        fail "the Firmware Upgrade dialog opens" "no window titled Firmware Upgrade"
    fi
    close_by_escape devices-page
}

window_cases() {
    local missing title skip1 skip2 tx_skip rx_skip
    if [ ! -x "$bin/kora-control-center" ]; then
        echo "e2e: window cases skipped: kora-control-center is not built (Qt off)"
        return
    fi
    missing=$(window_tools_missing)
    if [ -n "$missing" ]; then
        fail "window cases" "missing:$missing (scripts/setup installs them)"
        return
    fi
    artefacts=$(cd "$bin/.." && pwd)/e2e-artifacts
    mkdir -p "$artefacts" && rm -f "$artefacts"/*.png
    if ! xvfb_up; then
        fail "Xvfb starts" "$(cat "$work/xvfb.err")"
        return
    fi

    # --- first run: title, a scan started by a click, Esc in the middle of the scan ---------
    open_window mid-scan || return
    title=$(x getwindowname "$window")
    if [ "$title" = "ORVI NX51E-NX51D Control Center - System IP(10.231.1.1)" ]; then
        pass "the window's title shows the control namespace's address"
    else
        fail "window title" "'$title'"
    fi
    skip1=$(wc -l <"$work/dev1.log")
    skip2=$(wc -l <"$work/dev2.log")
    click_at "${at_start_scan[@]}"
    if wait_for 10 has_queries "$work/dev1.log" "$skip1" 2 &&
        wait_for 5 has_queries "$work/dev2.log" "$skip2" 2 &&
        r=$(check queries "$work/dev1.log" "$skip1" 10.231.1.1 \
            --and queries "$work/dev2.log" "$skip2" 10.231.2.1); then
        pass "Start Scan (a click) sends the scan queries on both subnets, each naming" \
            "the control side's address there"
    else
        fail "scan from the window" "$r" "$(tail -n 5 "$work/mid-scan.gui")"
    fi
    sleep 1  # the display's next second lists the devices
    shot 1-device-scan-during-scan
    close_by_escape mid-scan

    # --- second run: a short scan from the keyboard, then both setup pages ------------------
    open_window setup-pages || return
    skip1=$(wc -l <"$work/dev1.log")
    scan_from_keyboard 1
    # A 1-second scan sends 3 queries; its last cycle ends a second after the last reply.
    if wait_for 15 has_queries "$work/dev1.log" "$skip1" 3; then
        sleep 2.5
        shot 2-device-scan-after-scan
    else
        fail "a 1-second scan from the keyboard" \
            "$(udp_requests "$work/dev1.log" "$skip1") queries in 15 s, expected 3"
    fi

    # The set case renamed 10.231.1.10 "E2E Tx é", which sorts first among the transmitters.
    page 1
    tx_skip=$(wc -l <"$work/dev1.log")
    select_first_device
    if wait_for 15 has_requests "$work/dev1.log" "$tx_skip" 10.231.1.10 15 &&
        r=$(check starts "$work/dev1.log" "$tx_skip" 10.231.1.10 31 21 25 19 23 265 265 \
            265 267 269 27 271 13 17 15); then
        pass "choosing a transmitter reads its settings in order, then polls its status"
    else
        fail "Tx Setup page selection" "$r" "$(tail -n 5 "$work/setup-pages.gui")"
    fi
    shot 3-tx-setup-selected

    # The simulators number their devices apart: "KORA-RX-001" (10.231.2.11) sorts first
    # among the receivers.
    page 2
    rx_skip=$(wc -l <"$work/dev2.log")
    select_first_device
    if wait_for 15 has_requests "$work/dev2.log" "$rx_skip" 10.231.2.11 11 &&
        r=$(check starts "$work/dev2.log" "$rx_skip" 10.231.2.11 21 25 19 23 261 27 31 263 \
            267 269 13); then
        pass "choosing a receiver reads its settings in order, then polls its status"
    else
        fail "Rx Setup page selection" "$r" "$(tail -n 5 "$work/setup-pages.gui")"
    fi
    shot 4-rx-setup-selected
    close_by_escape setup-pages

    devices_page_cases

    local shots
    shots=$(find "$artefacts" -name '*.png' -size +1k | wc -l)
    if [ "$shots" -eq 7 ]; then
        pass "screenshots of every page in $artefacts"
    else
        fail "screenshots" "$shots of 7 in $artefacts"
    fi
    chown -R --reference="$bin" "$artefacts" 2>/dev/null
    window_down
}

# site_scan NAME TX RX FIRST_NUMBER: TX transmitters and RX receivers from 10.231.6.10 on
# device namespace 6, then the window (run NAME) scanning them from the Devices page until the
# last device was read. False when the window did not open.
site_scan() {
    local name=$1 count=$(($2 + $3)) last_device
    bed_start_sim 6 --tx "$2" --rx "$3" --first-number "$4" --first-address 10.231.6.10 \
        --log "$work/$name.log" >"$work/sim6.out" 2>&1
    wait_serving 6
    last_device=10.231.6.$((10 + count - 1))
    open_window "$name" || return 1
    page 3
    click_at "${at_devices_scan[@]}"
    # Every device is read after the scan's 3 s, then polled; the last one read is enough.
    if wait_for 90 has_requests "$work/$name.log" 0 "$last_device" 13; then
        pass "a scan from the Devices page reads a site of $count devices"
    else
        fail "Devices page scan of $count devices" \
            "$(tcp_requests "$work/$name.log" 0 "$last_device") requests at $last_device" \
            "$(tail -n 5 "$work/$name.gui")"
    fi
}

# site_window_cases FIRST_NUMBER: the Devices page over a site of 200 simulated devices on
# device namespace 6, sized to a whole 1600x1000 screen, then the routing grid of 100
# receivers by 30 transmitters filtered by group. Two screenshots for the artefacts; the
# first is the README's picture. Stops the simulators started before.
site_window_cases() {
    local first_number=$1 main routing group
    [ -x "$bin/kora-control-center" ] && [ -z "$(window_tools_missing)" ] || return 0
    bed_stop_sims
    if ! bed_add_site_subnet || ! bed_add_device_addresses 6 10 200; then
        fail "site subnet" "could not add namespace 6 and its 200 addresses"
        return
    fi
    if ! xvfb_up 1600x1000; then
        fail "Xvfb starts (1600x1000)" "$(cat "$work/xvfb.err")"
        return
    fi

    # 200 devices: 40 transmitters, 160 receivers at 10.231.6.10 to .209.
    site_scan site-200 40 160 "$first_number" || { window_down; return; }
    sleep 3
    x windowmove "$window" 0 0 windowsize "$window" 1600 1000
    sleep 1.5
    shot devices-page-1600x1000-200-devices
    close_by_escape site-200
    bed_stop_sims

    # The routing grid: 30 transmitters, 100 receivers that follow them round the groups.
    site_scan routing-100x30 30 100 "$first_number" || { window_down; return; }
    sleep 2
    main=$window
    click_at "${at_routing[@]}"
    if wait_for 10 eval 'routing=$(x search --onlyvisible --name "^Routing$" | head -n 1);
            [ -n "$routing" ]'; then
        window=$routing
        x windowmove "$window" 0 0 windowsize "$window" 1500 950
        x windowfocus --sync "$window" 2>/dev/null
        sleep 1
        # The receivers of the first transmitter's group: Alt+R is the receivers' filter.
        group=$first_number
        keys alt+r
        x type --delay 40 "$group"
        sleep 1.5
        shot routing-grid-100x30-group-$group
        pass "the routing grid of 100 receivers by 30 transmitters opens, filtered by group"
        keys Escape
        window=$main
        sleep 0.5
    else
        fail "the routing grid of 100 x 30 opens" "no window titled Routing"
    fi
    close_by_escape routing-100x30
    chown -R --reference="$bin" "$artefacts" 2>/dev/null
    window_down
}

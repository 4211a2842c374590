# shellcheck shell=bash
# The end-to-end case of kora-ctl serve's web page in a real browser, sourced by run.sh (after
# netbed.sh, with its ctl, check, pass and fail): two transmitters and three receivers in
# device namespace 8, kora-ctl serve with a token in the control namespace, and headless
# Chromium driven by Selenium (browser_test.py) at a phone's size. The page must ask for the
# token, list the devices, and route a receiver with a click on the grid: exactly one group-ID
# write to that receiver, and the cell then shows the new route. Stops the simulators started
# before.

# Debian's python3-selenium is for the system's Python, whatever python3 comes first in PATH.
browser_python=/usr/bin/python3
[ -x "$browser_python" ] || browser_python=python3

# What the browser case needs that scripts/setup installs; empty when nothing is missing.
browser_tools_missing() {
    local missing=()
    command -v chromium >/dev/null || missing+=(chromium)
    command -v chromedriver >/dev/null || missing+=(chromium-driver)
    "$browser_python" -c 'import selenium' 2>/dev/null || missing+=(python3-selenium)
    echo "${missing[*]}"
}

browser_serve_pid=""

# stop_serve PID: Ctrl-C, then a kill if it has not ended 10 s later; sets serve_status.
stop_serve() {
    browser_serve_pid=
    kill -INT "$1" 2>/dev/null
    for _ in $(seq 100); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$1" 2>/dev/null
    wait "$1"
    serve_status=$?
}

# For run.sh's clean-up: a serve still running (the suite was stopped) goes.
browser_down() {
    [ -n "$browser_serve_pid" ] && stop_serve "$browser_serve_pid"
    true
}

browser_cases() {
    local missing token url serve_pid rx tx skip address
    if ! "$bin/kora-ctl" serve --help >/dev/null 2>&1; then
        echo "skip - the web page in a browser: this kora-ctl has no serve subcommand" \
            "(kora-ctl serve --help fails)"
        return
    fi
    missing=$(browser_tools_missing)
    if [ -n "$missing" ]; then
        fail "the web page in a browser" "missing: $missing (scripts/setup installs them)"
        return
    fi
    bed_stop_sims
    if ! bed_add_browser_subnet || ! bed_add_device_addresses 8 10 5; then
        fail "browser subnet" "could not add namespace 8 and its addresses"
        return
    fi
    # 10.231.8.10 and .11 transmitters, .12 to .14 receivers.
    bed_start_sim 8 --tx 2 --rx 3 --first-number 81 --first-address 10.231.8.10 \
        --log "$work/dev8.log" >"$work/sim8.out" 2>&1
    wait_serving 8
    # A name that would be markup, were the page to take it as such.
    ctl webname 30 set 10.231.8.11 --kind tx "deviceName=<i>Hall & Co</i>"
    # The devices as kora-ctl lists them; serve takes the ports from here on.
    ctl weblist 90 list --json
    if [ $status -ne 0 ] || ! r=$(check length "$work/weblist.out" 5); then
        fail "the browser case's devices" "$(show webname)" "$(show weblist)" "$r"
        return
    fi

    ctl webtoken 10 serve --tokens "$work/tokens" --add-token e2e-browser operator
    token=$(head -n 1 "$work/webtoken.out")
    if [ $status -ne 0 ] || [ -z "$token" ]; then
        fail "serve --add-token" "$(show webtoken)"
        return
    fi
    # Port 0: any free one, which serve prints. The prefix execs each step, so $! is kora-ctl.
    "${ctl_prefix[@]}" "$bin/kora-ctl" serve --listen 127.0.0.1:0 --tokens "$work/tokens" \
        --status-interval 2 >"$work/serve.out" 2>"$work/serve.err" &
    serve_pid=$!
    browser_serve_pid=$serve_pid
    url=""
    for _ in $(seq 100); do
        url=$(sed -n 's|^serving at \(http://127\.0\.0\.1:[0-9]*/\)$|\1|p' "$work/serve.out")
        [ -n "$url" ] && break
        kill -0 "$serve_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ -z "$url" ]; then
        stop_serve "$serve_pid"
        fail "kora-ctl serve starts" "exit $serve_status; $(head -c 400 "$work/serve.out")" \
            "$(head -c 400 "$work/serve.err")"
        return
    fi

    in_ctl timeout -k 5 90 "$browser_python" "$here/browser_test.py" "$url" \
        "$work/weblist.out" "$work/browser.json" --token "$token" --log "$work/dev8.log" \
        --shot "$work/browser.png" >"$work/browser.out" 2>&1
    status=$?
    stop_serve "$serve_pid"
    if [ $status -eq 0 ]; then
        pass "the web page of kora-ctl serve in headless Chromium at a phone's size asks for" \
            "the token, lists the 5 devices (a name with markup as text), fits the screen, and" \
            "a click on a grid cell says confirmed, then marks the new route"
    else
        fail "the web page in a browser" "$(tail -c 1200 "$work/browser.out")" \
            "serve: $(tail -c 400 "$work/serve.err")"
        return
    fi

    # Exactly one write, the group ID (command 5), to the receiver clicked; none elsewhere.
    read -r rx tx skip < <("$browser_python" -c '
import json, sys
r = json.load(open(sys.argv[1]))
print(r["receiver"], r["transmitter"], r["skip"])' "$work/browser.json")
    local writes=(writes "$work/dev8.log" "$skip" rx "$rx" 5)
    for address in 10.231.8.10 10.231.8.11; do
        writes+=(--and writes "$work/dev8.log" "$skip" tx "$address")
    done
    for address in 10.231.8.12 10.231.8.13 10.231.8.14; do
        [ "$address" = "$rx" ] || writes+=(--and writes "$work/dev8.log" "$skip" rx "$address")
    done
    if r=$(check "${writes[@]}"); then
        pass "the click wrote one group ID to $rx (to follow $tx) and nothing else to any device"
    else
        fail "the click's writes" "$r"
    fi
    if [ "$serve_status" -ne 0 ]; then
        fail "serve ends on Ctrl-C" "exit $serve_status; $(tail -c 400 "$work/serve.err")"
    fi
}

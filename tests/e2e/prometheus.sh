# shellcheck shell=bash
# The end-to-end case of a site's monitoring, sourced by run.sh (after netbed.sh, with its
# ctl, check, pass and fail): a real Prometheus, configured from the shipped scrape
# configuration and alert rules (dist/prometheus/) with a one-second scrape and evaluation,
# scrapes the site program in the control namespace. Every simulated device is up in
# Prometheus; one taken away (its simulator stopped) goes to 0 and its alert is pending; the
# rules evaluate without errors and every query of the shipped dashboard answers.

# The kora-ctl subcommand Prometheus scrapes (the site service) and its options besides --listen
# and --target.
prometheus_site_program=(serve --status-interval 1)
# Both on the control namespace's own loopback, where nothing else listens.
prometheus_site_listen=127.0.0.1:9490
prometheus_listen=127.0.0.1:9090
prometheus_pid=""
prometheus_site_pid=""

# stop_process PID: SIGTERM, then SIGKILL after 10 s; waits for it.
stop_process() {
    [ -n "$1" ] || return 0
    kill -TERM "$1" 2>/dev/null
    for _ in $(seq 100); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}

# Stops what prometheus_cases started; safe to call at any point (run.sh's clean-up does).
prometheus_down() {
    stop_process "$prometheus_pid"
    stop_process "$prometheus_site_pid"
    prometheus_pid=""
    prometheus_site_pid=""
}

# prom_get NAME PATH [CURL_ARGS...]: GET of PATH from the test's Prometheus into
# $work/NAME.json.
prom_get() {
    local name=$1 path=$2
    shift 2
    in_ctl curl -s --noproxy '*' --max-time 5 --get "$@" "http://$prometheus_listen$path" \
        >"$work/$name.json"
}
prom_query() { prom_get "$1" /api/v1/query --data-urlencode "query=$2"; }

# prom_wait BOUND_S NAME EXPR CHECK_ARGS...: queries EXPR every second until `check series`
# holds on the reply or BOUND_S seconds have passed.
prom_wait() {
    local bound=$1 name=$2 expr=$3
    shift 3
    for _ in $(seq "$bound"); do
        prom_query "$name" "$expr" && r=$(check series "$work/$name.json" "$@") && return 0
        sleep 1
    done
    return 1
}

prometheus_cases() {
    local shipped=$here/../../dist/prometheus dir=$work/prometheus config rule_count i
    if ! command -v prometheus >/dev/null; then
        fail "Prometheus" "prometheus is missing (scripts/setup installs it)"
        return
    fi
    # The devices of this case alone answer: three on subnet 2 (one simulator) and the one
    # taken away on subnet 4 (a simulator of its own).
    bed_stop_sims
    bed_start_sim 2 --tx 1 --rx 2 --first-number 81 --first-address 10.231.2.10 \
        >"$work/sim-prom2.out" 2>&1
    bed_start_sim 4 --tx 0 --rx 1 --first-number 84 --first-address 10.231.4.254 \
        >"$work/sim-prom4.out" 2>&1
    local away_pid=${sim_pids[-1]}
    wait_serving -prom2
    wait_serving -prom4

    # The shipped configuration, its scrape and evaluation every second, its target the site
    # program, its data in the work folder.
    mkdir -p "$dir/data" || return
    cp "$shipped/kora-alerts.yml" "$dir/" || return
    config=$dir/prometheus.yml
    sed -e 's/^\(  *\)scrape_interval: .*/\1scrape_interval: 1s/' \
        -e 's/^\(  *\)evaluation_interval: .*/\1evaluation_interval: 1s/' \
        -e 's/^\(  *\)scrape_timeout: .*/\1scrape_timeout: 1s/' \
        -e "s/'127.0.0.1:9490'/'$prometheus_site_listen'/" \
        "$shipped/prometheus.yml" >"$config"
    if [ "$(grep -c ': 1s$' "$config")" -ne 3 ] ||
        ! grep -q "'$prometheus_site_listen'" "$config" ||
        ! promtool check config "$config" >"$work/promtool.out" 2>&1; then
        fail "Prometheus configuration from the shipped one" "$(cat "$work/promtool.out")" \
            "$(cat "$config")"
        return
    fi
    rule_count=$(grep -c '^ *- alert: ' "$shipped/kora-alerts.yml")

    "${ctl_prefix[@]}" "$bin/kora-ctl" "${prometheus_site_program[@]}" \
        --listen "$prometheus_site_listen" >"$work/prom-site.out" 2>"$work/prom-site.err" &
    prometheus_site_pid=$!
    "${ctl_prefix[@]}" prometheus --config.file="$config" --storage.tsdb.path="$dir/data" \
        --web.listen-address="$prometheus_listen" >"$work/prometheus.log" 2>&1 &
    prometheus_pid=$!
    local ready=0
    for _ in $(seq 60); do
        if in_ctl curl -sf --noproxy '*' --max-time 2 "http://$prometheus_listen/-/ready" \
            >/dev/null 2>&1; then
            ready=1
            break
        fi
        sleep 0.5
    done
    if [ $ready -eq 0 ]; then
        fail "Prometheus starts" "$(tail -c 600 "$work/prometheus.log")"
        prometheus_down
        return
    fi

    local devices=(10.231.2.10=1 10.231.2.11=1 10.231.2.12=1 10.231.4.254=1)
    if prom_wait 60 prom-up kora_device_up "${devices[@]}" &&
        prom_query prom-job 'up{job="kora"}' && r=$(check series "$work/prom-job.json" =1); then
        pass "Prometheus, set up from the shipped scrape configuration, scrapes kora-ctl" \
            "${prometheus_site_program[0]}: kora_device_up is 1 for each of the four devices"
    else
        fail "Prometheus scrapes the site program" "$r" "$(head -c 400 "$work/prom-up.json")" \
            "$(head -c 300 "$work/prom-site.err")" "$(tail -c 400 "$work/prometheus.log")"
    fi

    # The receiver of subnet 4 is alone in its simulator: its group has no transmitter.
    if prom_wait 30 prom-found kora_receiver_transmitter_found 10.231.2.11=1 10.231.2.12=1 \
        10.231.4.254=0; then
        pass "kora_receiver_transmitter_found is 1 for the receivers that follow the" \
            "transmitter, 0 for the one whose group has none"
    else
        fail "kora_receiver_transmitter_found in Prometheus" "$r" \
            "$(head -c 400 "$work/prom-found.json")"
    fi

    # Three missed polls, each a whole reply wait (10 s), then a scrape and an evaluation.
    kill "$away_pid" 2>/dev/null
    wait "$away_pid" 2>/dev/null
    for i in "${!sim_pids[@]}"; do
        [ "${sim_pids[$i]}" = "$away_pid" ] && unset 'sim_pids[i]'
    done
    devices[3]=10.231.4.254=0
    local started=$SECONDS
    if prom_wait 90 prom-down kora_device_up "${devices[@]}"; then
        pass "a device taken away (its simulator stopped) is 0 in Prometheus" \
            "$((SECONDS - started)) s later; the others stay 1"
    else
        fail "a device taken away goes to 0 in Prometheus" "$r" \
            "$(head -c 400 "$work/prom-down.json")"
    fi
    if prom_wait 30 prom-alert 'ALERTS{alertname="KoraDeviceDown",alertstate="pending"}' \
        10.231.4.254=1; then
        pass "the shipped rule KoraDeviceDown is pending for that device alone"
    else
        fail "KoraDeviceDown pending" "$r" "$(head -c 400 "$work/prom-alert.json")"
    fi

    # Every rule has been evaluated by now (each second); none may have failed.
    if prom_get prom-rules /api/v1/rules &&
        r=$(check rules "$work/prom-rules.json" "$rule_count") &&
        r=$(in_ctl python3 "$here/check.py" dashboard "$shipped/grafana-dashboard.json" \
            "http://$prometheus_listen"); then
        pass "the $rule_count shipped alert rules evaluate without an error and every query of" \
            "the shipped dashboard answers with data"
    else
        fail "rules and dashboard queries" "$r" "$(head -c 400 "$work/prom-rules.json")"
    fi
    prometheus_down
}

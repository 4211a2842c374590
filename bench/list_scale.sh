#!/usr/bin/env bash
# kora-ctl list of a large site under a small open-file limit: one kora-devsim process serves
# the devices on a /19 of loopback (no root needed), some of them silent; kora-ctl runs under
# `ulimit -n 1024` (soft and hard, so it cannot raise it) and must read every live device.
# Prints the time of the list as a ratio to one silent device's reply wait (measured in the
# same run; the goal is at most 2x) and the peak of kora-ctl's open descriptors (sampled).
# Usage: bench/list_scale.sh BIN_DIR [DEVICES [SILENT]]   (default 5000 devices, 50 silent)
set -euo pipefail
bin=${1:-build/bin}
devices=${2:-5000}
silent=${3:-50}
limit=1024
first=127.1.0.10   # the /19 is 127.1.0.0 - 127.1.31.255
range=127.1.0.0/19
if [ "$devices" -gt 8000 ]; then
  echo "at most 8000 devices fit the /19" >&2
  exit 2
fi

work=$(mktemp -d)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The address of device number i (0-based): the simulator skips host numbers 0 and 255.
address_of() {
  local usable=$(($1 + 9))  # 127.1.0.10 is the tenth usable host of the /19
  echo "127.1.$((usable / 254)).$((usable % 254 + 1))"
}

faults=()
step=$((devices / (silent > 0 ? silent : 1)))
silent_addresses=()
for ((i = 0; i < silent; i++)); do
  a=$(address_of $((i * step + step / 2)))
  silent_addresses+=("$a")
  faults+=(--fault "$a:no-reply")
done

"$bin/kora-devsim" --tx 0 --rx "$devices" --first-address "$first" --tcp-port 0 --udp-port 0 \
  "${faults[@]}" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 1 300); do
  grep -q '^serving:' "$work/sim.out" && break
  sleep 0.1
done
if ! grep -q '^serving:' "$work/sim.out"; then
  echo "kora-devsim did not start:" >&2
  cat "$work/sim.err" >&2
  exit 1
fi
ports='s/^serving: TCP port \([0-9]*\), UDP port \([0-9]*\)$/\1 \2/p'
read -r tcp_port udp_port < <(sed -n "$ports" "$work/sim.out")

link=(--tcp-port 0 --udp-port 0 --device-tcp-port "$tcp_port" --device-udp-port "$udp_port"
      --bind 127.0.0.1 --system-ip 127.0.0.1 --scan-destination "$first")

now_ms() { date +%s%3N; }

# One silent device's reply wait, as kora-ctl spends it.
if [ "$silent" -gt 0 ]; then
  start=$(now_ms)
  "$bin/kora-ctl" info "${silent_addresses[0]}" --kind rx "${link[@]}" >/dev/null 2>&1 || true
  wait_ms=$(($(now_ms) - start))
else
  wait_ms=0
fi

start=$(now_ms)
# One scan cycle (--seconds 0): it asks each of the /19's 8,192 hosts at 2,000 queries/s.
(ulimit -n "$limit" && exec "$bin/kora-ctl" list --json --seconds 0 --parallel 64 \
  --target "$range" "${link[@]}") >"$work/list.out" 2>"$work/list.err" &
ctl_pid=$!
peak=0
while kill -0 "$ctl_pid" 2>/dev/null; do
  n=$( (find "/proc/$ctl_pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null || true) | wc -l)
  [ "$n" -gt "$peak" ] && peak=$n
  sleep 0.02
done
status=0
wait "$ctl_pid" || status=$?
took_ms=$(($(now_ms) - start))

python3 - "$work/list.out" "$devices" "$silent" "$took_ms" "$wait_ms" "$peak" "$limit" \
  "$status" "${silent_addresses[@]}" <<'EOF'
import json, sys
out, devices, silent, took, wait, peak, limit, status = sys.argv[1:9]
silent_set = set(sys.argv[9:])
devices, silent, took, wait = int(devices), int(silent), int(took), int(wait)
listed = json.load(open(out))
live = [d for d in listed if d["address"] not in silent_set]
read = [d for d in live if d.get("macAddress") and "error" not in d]
print(f"list of {devices} simulated devices ({silent} silent) under ulimit -n {limit}: "
      f"{took / 1000:.1f} s, exit {status}")
print(f"  listed {len(listed)}, live devices read {len(read)} of {devices - silent}")
if wait > 0:
    print(f"  one silent device's reply wait: {wait / 1000:.1f} s; "
          f"list / silent wait = {took / wait:.2f} (goal: at most 2)")
print(f"  peak open descriptors of kora-ctl (sampled every 20 ms): {peak} of {limit}")
sys.exit(0 if len(read) == devices - silent and len(listed) == devices else 1)
EOF

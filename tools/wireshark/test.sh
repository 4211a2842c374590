#!/usr/bin/env bash
# Tests the KORA dissector (kora.lua) with tshark, the script loaded with -X, not installed.
#
#   tools/wireshark/test.sh            compare with expected/*.txt
#   tools/wireshark/test.sh --update   rewrite expected/*.txt from the current dissector
#
# Recorded captures (captures/*.pcap, from record.sh) and hand-made ones (fixtures.py) are
# dissected in two passes, as the GUI does. Each output is compared with its expected file; any
# difference fails, and so does a Lua error, a "Decoding stopped" item (a decoder that threw),
# an expert item of severity Error, or a nonzero tshark exit. The fuzz capture has no expected
# file: every one of its packets must be dissected as KORA without an error.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
update=0
[ "${1:-}" = "--update" ] && update=1

if ! command -v tshark >/dev/null; then
    echo "wireshark test: tshark not found (scripts/setup installs it)" >&2
    exit 1
fi

# Nothing in a recorded capture varies; time zone and locale would in -V output.
export TZ=UTC LC_ALL=C
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=()

# ts NAME TSHARK_ARGS...: runs tshark with the dissector; output in $work/NAME.out. Fails the
# case on a nonzero exit, anything on stderr but tshark's warning about running as root, or an
# error item in the output.
ts() {
    local name=$1
    shift
    tshark -X lua_script:"$here/kora.lua" "$@" >"$work/$name.out" 2>"$work/$name.err"
    local rc=$?
    grep -v '^Running as user "root"' "$work/$name.err" >"$work/$name.stderr"
    if [ $rc -ne 0 ] || [ -s "$work/$name.stderr" ]; then
        echo "FAIL $name: tshark exit $rc"
        sed 's/^/    /' "$work/$name.stderr"
        failures+=("$name")
        return 1
    fi
    if grep -n -E 'Lua Error|Lua: Error|Decoding stopped|\[Expert Info \(Error' \
        "$work/$name.out" | head -n 5 | sed 's/^/    /' | grep .; then
        echo "FAIL $name: error in the dissection"
        failures+=("$name")
        return 1
    fi
    return 0
}

# check NAME: compares $work/NAME.out with expected/NAME.txt (or writes it with --update).
check() {
    local name=$1
    if [ $update = 1 ]; then
        cp "$work/$name.out" "expected/$name.txt"
        echo "updated expected/$name.txt"
    elif diff -u "expected/$name.txt" "$work/$name.out" >"$work/$name.diff"; then
        echo "ok   $name"
    else
        echo "FAIL $name: differs from expected/$name.txt"
        head -n 40 "$work/$name.diff" | sed 's/^/    /'
        failures+=("$name")
    fi
}

# One line per KORA packet: what a reader of the capture needs to see at a glance.
summary_fields=(-T fields -E header=y -e frame.number -e ip.src -e ip.dst -e kora.requestIn
    -e kora.begunIn -e kora.continuedIn -e _ws.col.Info)

mkdir -p expected
python3 fixtures.py "$work" || { echo "FAIL fixtures.py"; exit 1; }

for cap in captures/*.pcap "$work/malformed.pcap"; do
    name=$(basename "$cap" .pcap)
    ts "$name" -2 -r "$cap" -Y kora "${summary_fields[@]}" && check "$name"
done

# The whole tree of a settings read, and of the faults: checksums, continuations.
ts info-tx-detail -2 -r captures/info-tx.pcap -Y kora -O kora,kora_partial && check info-tx-detail
ts faults-detail -2 -r captures/faults.pcap -Y kora -O kora,kora_partial && check faults-detail
ts malformed-detail -2 -r "$work/malformed.pcap" -O kora,kora_partial && check malformed-detail
# In one pass (tshark's default) the partial halves are marked by the dissector itself.
ts faults-one-pass -r captures/faults.pcap -Y kora "${summary_fields[@]}" &&
    check faults-one-pass

if ts fuzz -2 -r "$work/fuzz.pcap" -V; then
    ts fuzz-protocols -2 -r "$work/fuzz.pcap" -T fields -e frame.number -e _ws.col.Protocol
    packets=$(wc -l <"$work/fuzz-protocols.out")
    others=$(awk -F'\t' '$2 != "KORA"' "$work/fuzz-protocols.out")
    if [ "$packets" -eq 0 ] || [ -n "$others" ]; then
        echo "FAIL fuzz: $packets packets; not dissected as KORA:"
        echo "$others" | head -n 10 | sed 's/^/    /'
        failures+=(fuzz)
    else
        echo "ok   fuzz ($packets packets, none in error)"
    fi
fi

if [ ${#failures[@]} -gt 0 ]; then
    echo "wireshark test FAILED: ${failures[*]}"
    exit 1
fi
echo "wireshark test passed"

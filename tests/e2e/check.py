#!/usr/bin/env python3
"""Checks of the end-to-end suite on kora-ctl's JSON output and kora-devsim's request logs.

Each check prints nothing and exits 0 when it holds, else prints why and exits 1. Several
checks run in one call when joined by "--and" (Python starts slowly on a busy machine).
  scan FILE KIND:IP...            the scan found exactly these devices, each with all keys
  field FILE KEY JSON             the object's KEY equals the JSON value
  item FILE INDEX KEY JSON        the array's INDEX-th object's KEY equals the JSON value
  length FILE N                   the JSON array holds N items
  lines FILE MIN                  at least MIN lines, each a JSON object with lanStatus 1
  hosts LOG PROTO HOST            every PROTO request of the log names HOST (and there is one)
  names LOG PROTO HOST...         each HOST is named by at least one PROTO request of the log
  codes LOG SKIP DEVICE CODE...   after the first SKIP lines, DEVICE's TCP requests are CODE...
  has-code LOG SKIP DEVICE CODE   after the first SKIP lines, DEVICE received CODE over TCP
  queries LOG SKIP HOST           after the first SKIP lines, scan queries came, each naming HOST
  starts LOG SKIP DEVICE CODE...  after the first SKIP lines, DEVICE's TCP requests begin so
  inventory FILE KIND:IP...       list --json holds exactly these devices, each with its MAC
                                  address and firmware; KIND "silent" for one that did not answer
  writes LOG SKIP KIND DEVICE CODE...  after the first SKIP lines, the requests that change
                                  DEVICE (a tx or rx) are CODE... (none when no CODE is given)
  mac FILE IP                     prints the MAC address of the device at IP in list --json
  whole FILE                      no device of list --json has an error
  retried FILE                    prints how many devices of list --json were read twice
  unwritten PLAN APPLY REPLAN     after `apply` of the saved plan PLAN (its plan output) printed
                                  APPLY, the plan output REPLAN holds exactly the rows that
                                  apply did not report written (a row whose write failed may
                                  have been taken all the same: the reply may be what was lost)
  twin SITE LIST TWINLIST         the twin's list --json holds exactly the devices of the site
                                  file, each as the bed's list showed it (name, address, group,
                                  firmware)
  groups LOG SITE MAX [receivers-first]
                                  in the simulator's log, no more than MAX devices of one group
                                  of the site file upload or restart at once (a device's turn:
                                  its first piece, command 37, to its last request); with
                                  receivers-first, every transmitter's turn starts after those
                                  of its group's receivers end; prints the longest overlap
  rollout REPORT N                the rollout report holds N devices, every one done with a new
                                  version; prints the attempts
  series FILE ADDRESS=VALUE...    the Prometheus query reply FILE holds exactly these series,
                                  one per address label, with these values
  rules FILE N                    the Prometheus rules reply FILE lists N alerting rules, each
                                  evaluated without an error
  dashboard FILE URL              every query of the Grafana dashboard FILE, any instance, asked
                                  of the Prometheus at URL, answers with at least one series
"""
import json
import re
import sys


def fail(message):
    print(message)
    sys.exit(1)


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def log_entries(path, skip=0):
    """The requests a device took; lines of requests it ignored have an "ignored" key."""
    with open(path, encoding="utf-8") as f:
        entries = [json.loads(line) for line in f.read().splitlines()[skip:] if line.strip()]
    return [e for e in entries if "ignored" not in e]


def scan(path, *expected):
    devices = load(path)
    keys = {"kind", "deviceName", "deviceIp", "infoWord1", "infoWord2", "infoBytes"}
    for d in devices:
        if set(d) != keys:
            fail(f"scan entry with keys {sorted(d)}")
    found = sorted(f"{d['kind']}:{d['deviceIp']}" for d in devices)
    if found != sorted(expected):
        fail(f"scan found {found}, expected {sorted(expected)}")


def field(path, key, value):
    got = load(path).get(key, "<missing>")
    if got != json.loads(value):
        fail(f"{key} is {got!r}, expected {value}")


def item(path, index, key, value):
    items = load(path)
    if not isinstance(items, list) or int(index) >= len(items):
        fail(f"no item {index} in {items!r}")
    got = items[int(index)].get(key, "<missing>")
    if got != json.loads(value):
        fail(f"item {index}: {key} is {got!r}, expected {value}")


def length(path, count):
    items = load(path)
    if not isinstance(items, list) or len(items) != int(count):
        fail(f"expected an array of {count} items, got {items!r}")


def lines(path, minimum):
    with open(path, encoding="utf-8") as f:
        rows = [json.loads(line) for line in f.read().splitlines()]
    if len(rows) < int(minimum):
        fail(f"{len(rows)} lines, expected at least {minimum}")
    for row in rows:
        if row.get("lanStatus") != 1:
            fail(f"line {row}")


def hosts(path, proto, host):
    entries = [e for e in log_entries(path) if e["proto"] == proto]
    if not entries:
        fail(f"no {proto} request in {path}")
    wrong = sorted({e["host"] for e in entries if e["host"] != host})
    if wrong:
        fail(f"{proto} requests in {path} name {wrong}, expected only {host}")


def names(path, proto, *expected):
    named = {e["host"] for e in log_entries(path) if e["proto"] == proto}
    missing = sorted(set(expected) - named)
    if missing:
        fail(f"no {proto} request in {path} names {missing}; they name {sorted(named)}")


def codes(path, skip, device, *expected):
    got = [e["code"] for e in log_entries(path, int(skip))
           if e["proto"] == "tcp" and e["device"] == device]
    if got != [int(c) for c in expected]:
        fail(f"{device} received {got}, expected {list(expected)}")


def has_code(path, skip, device, code):
    got = [e["code"] for e in log_entries(path, int(skip))
           if e["proto"] == "tcp" and e["device"] == device]
    if int(code) not in got:
        fail(f"{device} received {got}, without {code}")


def queries(path, skip, host):
    entries = [e for e in log_entries(path, int(skip)) if e["proto"] == "udp"]
    if not entries:
        fail(f"no scan query in {path} after line {skip}")
    wrong = sorted({f"{e['code']}@{e['host']}" for e in entries
                    if e["code"] != 254 or e["host"] != host})
    if wrong:
        fail(f"UDP requests in {path} were {wrong}, expected only 254@{host}")


def starts(path, skip, device, *expected):
    got = [e["code"] for e in log_entries(path, int(skip))
           if e["proto"] == "tcp" and e["device"] == device]
    if got[:len(expected)] != [int(c) for c in expected]:
        fail(f"{device} received {got}, expected it to begin with {list(expected)}")


def inventory(path, *expected):
    devices = load(path)
    found = []
    for d in devices:
        if d.get("error") and d.get("macAddress") is None:
            found.append(f"silent:{d['address']}")
            continue
        found.append(f"{d['kind']}:{d['address']}")
        mac = d.get("macAddress") or ""
        if len(mac) != 12 or any(c not in "0123456789ABCDEF" for c in mac):
            fail(f"{d['address']} has the MAC address {mac!r}")
        firmware = ["txFirmwareVersion", "encoderFirmwareVersion"] if d["kind"] == "tx" \
            else ["rxFirmwareVersion"]
        for key in firmware:
            if not d.get(key):
                fail(f"{d['address']} has no {key}")
    if sorted(found) != sorted(expected):
        fail(f"list found {sorted(found)}, expected {sorted(expected)}")


# The request codes that change a device, by kind (257 to 265 mean other things on each).
WRITES = {"tx": {1, 3, 5, 7, 9, 29, 35, 240, 257, 261, 263},
          "rx": {1, 3, 5, 7, 9, 29, 35, 240, 257, 265}}


def writes(path, skip, kind, device, *expected):
    got = [e["code"] for e in log_entries(path, int(skip))
           if e["proto"] == "tcp" and e["device"] == device and e["code"] in WRITES[kind]]
    if got != [int(c) for c in expected]:
        fail(f"{device} was written {got}, expected {list(expected)}")


def mac(path, address):
    for d in load(path):
        if d["address"] == address and d.get("macAddress"):
            print(d["macAddress"])
            return
    fail(f"no MAC address for {address}")


def whole(path):
    broken = [f"{d['address']}: {d['error']}" for d in load(path) if d.get("error")]
    if broken:
        fail("not read whole: " + "; ".join(broken))


def retried(path):
    print(sum(1 for d in load(path) if d.get("retried")))


def plan_rows(path):
    """{address: {key, ...}} of a plan's text: a device line (its address first), then its
    rows indented."""
    rows = {}
    address = None
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if not line.startswith("  "):
                found = re.search(r"(\d+\.\d+\.\d+\.\d+)", line)
                address = found.group(1) if found else None
            elif address is not None:
                key = re.match(r"  (\w+): ", line)
                if key:
                    rows.setdefault(address, set()).add(key.group(1))
    return rows


def apply_results(path):
    """{address: (ok, written keys, the key whose write failed or None)} of apply's output."""
    results = {}
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            m = re.match(r"(\d+\.\d+\.\d+\.\d+) \(.*?\): (ok|failed): (.*)$", line)
            if not m:
                continue
            detail = m.group(3)
            written = re.search(r"written(?: before it)?: ([\w, ]*)", detail)
            keys = {k.strip() for k in written.group(1).split(",") if k.strip()} \
                if written else set()
            failed_row = re.match(r"writing (\w+) failed", detail)
            results[m.group(1)] = (m.group(2) == "ok", keys,
                                   failed_row.group(1) if failed_row else None)
    return results


def unwritten(planned_path, apply_path, replan_path):
    planned = plan_rows(planned_path)
    applied = apply_results(apply_path)
    replan = plan_rows(replan_path)
    if not planned:
        fail(f"no rows in the plan {planned_path}")
    for address, rows in planned.items():
        if address not in applied:
            fail(f"apply said nothing of {address}")
        ok, written, failed_row = applied[address]
        left = replan.get(address, set())
        if ok and left:
            fail(f"{address}: apply said ok, the plan still shows {sorted(left)}")
        if not ok:
            most = rows - written
            least = most - {failed_row}
            if not least <= left <= most:
                fail(f"{address}: written {sorted(written)}, failed at {failed_row}, "
                     f"the plan shows {sorted(left)} of {sorted(rows)}")
    extra = sorted(set(replan) - set(planned))
    if extra:
        fail(f"the plan afterwards shows devices the saved plan did not change: {extra}")


def twin(site_path, list_path, twin_path):
    macs = {d["macAddress"] for d in load(site_path)["devices"]}
    bed = {d.get("macAddress"): d for d in load(list_path)}
    twins = {d.get("macAddress"): d for d in load(twin_path)}
    if set(twins) != macs:
        fail(f"the twin lists {sorted(map(str, twins))}, the file holds {sorted(macs)}")
    keys = ["deviceName", "address", "groupId", "txFirmwareVersion", "encoderFirmwareVersion",
            "rxFirmwareVersion", "error"]
    for mac in sorted(macs):
        a, b = bed.get(mac, {}), twins[mac]
        differ = [f"{k}: {a.get(k)!r} vs {b.get(k)!r}" for k in keys if a.get(k) != b.get(k)]
        if differ:
            fail(f"{mac}: " + "; ".join(differ))


def groups(log_path, site_path, most, order=None):
    site = load(site_path)["devices"]
    group_of = {d["ipAddress"]: d.get("groupId") for d in site}
    kind_of = {d["ipAddress"]: d["kind"] for d in site}
    turns = {}  # address: [first piece, last request]
    for e in log_entries(log_path):
        if e["proto"] != "tcp" or e["device"] not in group_of:
            continue
        if e["code"] == 37 and e["device"] not in turns:
            turns[e["device"]] = [e["t"], e["t"]]
        elif e["device"] in turns:
            turns[e["device"]][1] = e["t"]
    missing = sorted(set(group_of) - set(turns))
    if missing:
        fail(f"no upload in the log for {missing}")
    widest = 0
    for group in set(group_of.values()):
        members = [a for a in turns if group_of[a] == group]
        # The most turns of the group open at once, at the start of each. The log counts
        # milliseconds: a turn that ends in the millisecond another starts has ended (the
        # next device's reads before its first piece take less than that).
        for a in members:
            start = turns[a][0]
            at_once = 1 + sum(1 for b in members
                              if b != a and turns[b][0] <= start < turns[b][1])
            widest = max(widest, at_once)
            if at_once > int(most):
                fail(f"group {group}: {at_once} devices at once at t={start} ms")
        if order == "receivers-first":
            for tx in (a for a in members if kind_of[a] == "tx"):
                late = [a for a in members if kind_of[a] == "rx" and turns[a][1] > turns[tx][0]]
                if late:
                    fail(f"group {group}: transmitter {tx} started before {late} ended")
    print(f"at most {widest} device(s) of a group at once")


def rollout(path, count):
    devices = load(path)["devices"]
    if len(devices) != int(count):
        fail(f"{len(devices)} devices in the report, expected {count}")
    for d in devices:
        if d["result"] != "done" or not d.get("newVersion") or d["newVersion"] == d["oldVersion"]:
            fail(f"{d['address']}: {d['result']} ({d['reason']}), {d['oldVersion']} -> "
                 f"{d.get('newVersion')}")
    attempts = [d["attempts"] for d in devices]
    print(f"{sum(a - 1 for a in attempts)} upload(s) tried again, attempts {attempts}")


def series(path, *expected):
    reply = load(path)
    if reply.get("status") != "success":
        fail(f"query failed: {reply}")
    got = {r["metric"].get("address", ""): r["value"][1] for r in reply["data"]["result"]}
    want = dict(e.split("=", 1) for e in expected)
    if got != want:
        fail(f"got {got}, expected {want}")


def rules(path, count):
    found = [r for g in load(path)["data"]["groups"] for r in g["rules"] if r["type"] == "alerting"]
    if len(found) != int(count):
        fail(f"{len(found)} alerting rules loaded, expected {count}")
    bad = [f"{r['name']}: {r.get('health')} {r.get('lastError', '')}" for r in found
           if r.get("health") != "ok"]
    if bad:
        fail("; ".join(bad))


def dashboard(path, url):
    import urllib.error
    import urllib.parse
    import urllib.request
    # Loopback only: no proxy from the environment.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    problems = []
    for panel in load(path)["panels"]:
        for target in panel.get("targets", []):
            expr = target["expr"].replace("$instance", ".*")
            query = urllib.parse.urlencode({"query": expr})
            try:
                with opener.open(f"{url}/api/v1/query?{query}", timeout=10) as answer:
                    reply = json.load(answer)
            except urllib.error.HTTPError as e:
                reply = json.load(e)
            if reply.get("status") != "success":
                problems.append(f"{panel['title']}: {reply.get('error')}")
            elif not reply["data"]["result"]:
                problems.append(f"{panel['title']}: no series for {expr}")
    if problems:
        fail("; ".join(problems))


CHECKS = {"scan": scan, "field": field, "item": item, "length": length, "lines": lines,
          "hosts": hosts, "names": names, "codes": codes, "has-code": has_code,
          "queries": queries, "starts": starts, "inventory": inventory, "writes": writes,
          "mac": mac, "whole": whole, "retried": retried, "unwritten": unwritten,
          "rollout": rollout, "twin": twin, "groups": groups, "series": series,
          "rules": rules, "dashboard": dashboard}

def run(args):
    if not args or args[0] not in CHECKS:
        fail(__doc__)
    try:
        CHECKS[args[0]](*args[1:])
    except (OSError, ValueError, KeyError, TypeError, AttributeError) as e:
        fail(f"{args[0]}: {e}")


if __name__ == "__main__":
    current = []
    for arg in sys.argv[1:] + ["--and"]:
        if arg == "--and":
            run(current)
            current = []
        else:
            current.append(arg)

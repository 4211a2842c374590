#!/usr/bin/env python3
"""Writes the dissector's hand-made captures: frames no simulator run produces.

    fixtures.py OUT_DIR

malformed.pcap  one packet (or one short TCP exchange) per case of CASES: damaged, cut and
                unusual frames; test.sh compares its dissection with expected/malformed.txt.
fuzz.pcap       every prefix of a good request and of a good reply, and seeded random bytes,
                on both ports; test.sh checks only that each packet is dissected without error.
"""
import random
import struct
import sys

HOST = "10.232.9.1"
TX = "10.232.9.10"
RX = "10.232.9.11"
OTHER = "10.232.9.12"  # a device whose kind only its messages' lengths tell
UNTOLD = "10.232.9.13"  # a device whose kind the capture never tells


def frame(code, data=b"", bad_header=False, bad_data=False, length=None):
    length = len(data) + 1 if length is None else length
    head = struct.pack(">HH", code, length)
    hsum = (sum(head) + (1 if bad_header else 0)) % 256
    dsum = (sum(data) + (1 if bad_data else 0)) % 256
    return bytes([0x74]) + head + bytes([hsum]) + data + bytes([dsum])


def envelope(payload, host=HOST, port=9001):
    return b"KORA_CMD" + bytes(int(o) for o in host.split(".")) + struct.pack(">H", port) + payload


def ip_bytes(addr):
    return bytes(int(o) for o in addr.split("."))


class Pcap:
    def __init__(self):
        self.packets = []
        self.seq = {}
        self.t = 0

    def _ip(self, proto, src, dst, body):
        header = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(body), 0, 0x4000, 64, proto, 0,
                             ip_bytes(src), ip_bytes(dst))
        eth = b"\x02\x00\x00\x00\x00\x02" + b"\x02\x00\x00\x00\x00\x01" + b"\x08\x00"
        self.t += 1
        self.packets.append((self.t, eth + header + body))

    def udp(self, src, sport, dst, dport, payload):
        body = struct.pack(">HHHH", sport, dport, 8 + len(payload), 0) + payload
        self._ip(17, src, dst, body)

    def tcp(self, src, sport, dst, dport, payload):
        key = (src, sport, dst, dport)
        seq = self.seq.get(key, 1000)
        self.seq[key] = seq + len(payload)
        body = struct.pack(">HHIIBBHHH", sport, dport, seq, 1, 5 << 4, 0x18, 65535, 0, 0) + payload
        self._ip(6, src, dst, body)

    def write(self, path):
        with open(path, "wb") as f:
            f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
            for t, data in self.packets:
                f.write(struct.pack("<IIII", t, 0, len(data), len(data)))
                f.write(data)


def scan_record(name, ip, kind):
    return (name.encode().ljust(32, b"\0") + ip_bytes(ip) + struct.pack(">HH", 0x0204, 1) +
            bytes([kind, 1, 1, 0]))


# (what it shows, packets): each packet is (transport, src, sport, dst, dport, bytes).
# Ports of devices' own connections back to the host are numbered per case so that no two
# cases share a TCP stream.
CASES = [
    ("scan replies tell the kinds of TX and RX", [
        ("udp", TX, 9002, HOST, 9002, frame(255, scan_record("Tx one", TX, 1))),
        ("udp", RX, 9002, HOST, 9002, frame(255, scan_record("Rx one", RX, 0))),
    ]),
    ("scan reply with a 43-byte record", [
        ("udp", TX, 9002, HOST, 9002, frame(255, scan_record("Tx one", TX, 1)[:43])),
    ]),
    ("envelope cut inside its address", [
        ("udp", HOST, 9002, TX, 9002, envelope(frame(254, bytes(10)))[:10]),
    ]),
    ("envelope with nothing after the port", [
        ("udp", HOST, 9002, TX, 9002, envelope(b"")),
    ]),
    ("envelope whose frame header is cut", [
        ("udp", HOST, 9002, TX, 9002, envelope(frame(254, bytes(10)))[:17]),
    ]),
    ("length field 0", [
        ("udp", TX, 9002, HOST, 9002, frame(255, length=0)[:6]),
    ]),
    ("header checksum off by one", [
        ("udp", TX, 9002, HOST, 9002, frame(255, scan_record("Tx one", TX, 1), bad_header=True)),
    ]),
    ("data checksum off by one", [
        ("udp", TX, 9002, HOST, 9002, frame(255, scan_record("Tx one", TX, 1), bad_data=True)),
    ]),
    ("frame cut inside its data", [
        ("udp", TX, 9002, HOST, 9002, frame(255, scan_record("Tx one", TX, 1))[:16]),
    ]),
    ("bytes without a start byte", [
        ("udp", TX, 9002, HOST, 9002, b"\x01\x02\x03garbage"),
    ]),
    ("bytes before a good frame", [
        ("udp", TX, 9002, HOST, 9002, b"\x01\x02" + frame(255, scan_record("Tx one", TX, 1))),
    ]),
    ("request code nobody knows", [
        ("udp", HOST, 9002, TX, 9002, envelope(frame(1000, b"\x00"), port=9002)),
    ]),
    ("scan query on other ports, found by its magic", [
        ("udp", HOST, 40000, TX, 40001, envelope(frame(254, b"\x01\x01" + bytes(8)), port=9002)),
    ]),
    ("IP setup refused by its status byte", [
        ("tcp", HOST, 50001, TX, 9001, envelope(frame(25, b"\x00"))),
        ("tcp", TX, 51001, HOST, 9001, frame(26, b"\x01")),
    ]),
    ("TX bitrate reply paired with its request's class", [
        ("tcp", HOST, 50002, TX, 9001, envelope(frame(265, b"\x02"))),
        ("tcp", TX, 51002, HOST, 9001, frame(266, b"\x00\x07\xd0")),
    ]),
    ("TX bitrate reply without a request", [
        ("tcp", TX, 51003, HOST, 9001, frame(266, b"\x00\x07\xd0")),
    ]),
    ("code 265 to a device of unknown kind", [
        ("tcp", HOST, 50004, UNTOLD, 9001, envelope(frame(265, b"\x01"))),
    ]),
    ("code 257 whose length tells a receiver", [
        ("tcp", HOST, 50005, OTHER, 9001, envelope(frame(257, b"\x01"))),
    ]),
    ("firmware piece whose length field says more than follows", [
        ("tcp", HOST, 50006, TX, 9001,
         envelope(frame(37, b"\x02" + struct.pack(">III", 100, 0, 50) + bytes(range(20))))),
    ]),
    ("stream table promising 3 entries, holding 1", [
        ("tcp", TX, 51007, HOST, 9001, frame(260, b"\x00\x02\x04\x01\x00\x03" +
                                             b"FHD 1920x1080p60".ljust(128, b"\0"))),
    ]),
    ("device failure reply", [
        ("tcp", RX, 51008, HOST, 9001, frame(0xFFFE, b"\x01\x0f")),
    ]),
    ("request envelope in two segments", [
        ("tcp", HOST, 50009, TX, 9001, envelope(frame(5, b"\x01\x02"))[:6]),
        ("tcp", HOST, 50009, TX, 9001, envelope(frame(5, b"\x01\x02"))[6:]),
    ]),
    ("reply cut after 3 bytes, the rest on a new connection", [
        ("tcp", TX, 51010, HOST, 9001, frame(20, b"\x00\x01\x02")[:3]),
        ("tcp", TX, 51011, HOST, 9001, frame(20, b"\x00\x01\x02")[3:]),
    ]),
    ("connection starting inside a frame (nothing begun before)", [
        ("tcp", RX, 51012, HOST, 9001, b"\x02\x03" + frame(32, b"Rx one".ljust(32, b"\0"))),
    ]),
    ("a foreign frame before the reply, one segment", [
        ("tcp", HOST, 50013, TX, 9001, envelope(frame(21, b"\x00"))),
        ("tcp", TX, 51013, HOST, 9001, frame(24, b"\x00\x00\x01\xc2\x00") + frame(22, b"\x00\x01")),
    ]),
    ("envelope to other ports names its reply port; the reply found by it", [
        ("tcp", HOST, 50014, TX, 40002, envelope(frame(31, b"\x00"), port=40003)),
        ("tcp", TX, 51014, HOST, 40003, frame(32, b"Tx one".ljust(32, b"\0"))),
    ]),
]


def fuzz_packets(rng):
    good_request = envelope(frame(29, "Stage left ünïcode".encode().ljust(32, b"\0")))
    good_reply = frame(272, b"TX-FW 2.4.1".ljust(32, b"\0") + b"ENC".ljust(32, b"\0"))
    port = 52000
    for whole, src, dst in ((good_request, HOST, TX), (good_reply, TX, HOST)):
        for n in range(1, len(whole)):
            yield ("udp", src, 9002, dst, 9002, whole[:n])
            port += 1
            yield ("tcp", src, port, dst, 9001, whole[:n])
    for _ in range(300):
        n = rng.randrange(0, 90)
        data = bytearray(rng.randrange(256) for _ in range(n))
        if n and rng.random() < 0.5:
            data[0] = 0x74
            if n >= 6 and rng.random() < 0.7:
                data[5] = sum(data[1:5]) % 256  # a header that checks, any length
        if rng.random() < 0.2:
            data = bytearray(b"KORA_CMD") + data
        if not data:
            continue
        port += 1
        transport = rng.choice(("udp", "tcp"))
        yield (transport, TX, port, HOST, 9002 if transport == "udp" else 9001, bytes(data))


def write(packets, path):
    pcap = Pcap()
    for transport, src, sport, dst, dport, data in packets:
        if transport == "udp":
            pcap.udp(src, sport, dst, dport, data)
        else:
            pcap.tcp(src, sport, dst, dport, data)
    pcap.write(path)


def main():
    out = sys.argv[1]
    write([p for _, packets in CASES for p in packets], out + "/malformed.pcap")
    write(list(fuzz_packets(random.Random(9001))), out + "/fuzz.pcap")


if __name__ == "__main__":
    main()

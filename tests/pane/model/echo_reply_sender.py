#!/usr/bin/env python3
"""Sends ICMP echo replies with a given identifier to 127.0.0.1 from a raw socket, every
50 ms for the given seconds, after printing "ready". Stands in for another process's
replies on the same host."""
import socket
import struct
import sys
import time

identifier, seconds = int(sys.argv[1]), float(sys.argv[2])


def checksum(data):
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
body = bytes(40)
packet = struct.pack("!BBHHH", 0, 0, 0, identifier, 0) + body
packet = packet[:2] + struct.pack("!H", checksum(packet)) + packet[4:]
print("ready", flush=True)
end = time.monotonic() + seconds
while time.monotonic() < end:
    s.sendto(packet, ("127.0.0.1", 0))
    time.sleep(0.05)

#!/usr/bin/env python3
"""Writes the agent's status file for the settings window's tests, as the agent does: a
property list written beside it and renamed over it.

    pane_status.py PATH stopped|running

"running": WAN details with a dynamic-DNS host name, three addresses, one session."""
import os
import plistlib
import sys

path, scenario = sys.argv[1], sys.argv[2]
status = {"runstat": False}
if scenario == "running":
    status = {"runstat": True, "svcname": "HalvoAgent@desk", "host": "desk.local", "primeaddr": "192.168.1.20",
              "alladdr": ["192.168.1.20", "10.0.0.5", "fd00::20"], "port": 49160, "WANaddress": "203.0.113.7",
              "WANport": 8080, "DDNSHostName": "desk.example.net", "sessionct": 1}
with open(path + ".new", "wb") as f:
    plistlib.dump(status, f, fmt=plistlib.FMT_XML)
os.rename(path + ".new", path)

#!/usr/bin/env python3
"""Writes a running summary for the monitor's tests the way the agent does: a property
list written beside the status file and renamed over it.

    status_scenarios.py PATH SCENARIO

Scenarios: stopped, running, sessions (two active, one recent), errors (three, newest
first, 10 s apart, the oldest at ERRORS_BASE: 2026-12-14 06:00:00 UTC), fresh-errors (three
made now, a second apart, newest first, above one at ERRORS_BASE), running-no-fda and
running-fda (running, without and with full disk access)."""
import datetime
import os
import plistlib
import sys

BASE = datetime.datetime(2026, 12, 14, 6, 0, 0)


def session(address, host, description, duration):
    record = {"remote_addr": address, "remote_desc": description, "birth": BASE, "duration": duration,
              "auth": True, "primary": True}
    if host:
        record["remote_host"] = host
    return record


def summary(scenario):
    if scenario == "stopped":
        return {"runstat": False}
    s = {"runstat": True, "startup": BASE, "svcname": "Test agent"}
    if scenario == "sessions":
        s["sessioninfo"] = {"G1": session("10.0.0.2", "olga-mac.local", "Olga's MacBook & <b>co</b>", 65.0),
                            "G2": session("10.0.0.3", None, "Studio", 5.0)}
        s["recentsessions"] = [{"G0": session("10.0.0.9", "old.local", "Old Mac", 3725.0)}]
    if scenario == "errors":
        s["recenterrors"] = [
            {"errorMsg": "Disk full on /srv", "errorCode": 28, "timeStamp": BASE + datetime.timedelta(seconds=20)},
            {"errorMsg": "Could not publish the service", "errorCode": 1024,
             "timeStamp": BASE + datetime.timedelta(seconds=10)},
            {"errorMsg": "Login refused for bob", "errorCode": -2147483135, "timeStamp": BASE},
        ]
    if scenario.startswith("running-"):
        s["fda"] = scenario == "running-fda"
    if scenario == "fresh-errors":
        # Whole seconds: a second on, so all three are later than a monitor started just now.
        now = datetime.datetime.utcnow().replace(microsecond=0) + datetime.timedelta(seconds=1)
        s["recenterrors"] = [
            {"errorMsg": "<b>a&b", "errorCode": 1024, "timeStamp": now + datetime.timedelta(seconds=2)},
            {"errorMsg": "Login refused for bob", "errorCode": 0x80000201, "timeStamp": now + datetime.timedelta(seconds=1)},
            {"errorMsg": "Disk full on /srv", "errorCode": 28, "timeStamp": now},
            {"errorMsg": "Before the monitor started", "errorCode": 5, "timeStamp": BASE},
        ]
    return s


path, scenario = sys.argv[1], sys.argv[2]
with open(path + ".new", "wb") as f:
    plistlib.dump(summary(scenario), f, fmt=plistlib.FMT_XML)
os.rename(path + ".new", path)

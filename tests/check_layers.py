#!/usr/bin/env python3
"""Fails when a folder of src/ includes a folder that is not below it in the layer order.

Each row of LAYERS is one layer, lowest first. A file may include its own folder and the
folders of lower rows; folders of the same row do not include each other. A sub-folder
listed on its own (agent/ddns) is a layer of its own; any other sub-folder belongs to its
parent. Every folder of src/ must have a row, so that a new one is placed deliberately."""
import pathlib
import re
import sys

LAYERS = [
    ["base"],  # value model, property lists, archives, cipher: no system services
    ["platform"],  # Linux layers standing in for the other platform's services
    # sockets and TLS; dynamic-DNS updaters; the settings domain's keys and accounts; the helper tool
    ["net", "agent/ddns", "agent/settings", "helper"],
    ["filemanager"],
    ["frontend"],
    ["pane/model"],  # the settings application's volume and file model, over the file manager
    ["pane/model_ui"],  # its panels (Qt Widgets)
    ["agent", "pane"],  # the agent; the settings application (never the agent's code)
    ["supervisor", "tools", "helper_tool", "monitor"],  # programs; the tray monitor
]
RANK = {folder: rank for rank, row in enumerate(LAYERS) for folder in row}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of(path):
    """The layer folder of a path below src/ ("agent/ddns/x.h" -> "agent/ddns"), or None."""
    parts = path.split("/")[:-1]
    for n in range(len(parts), 0, -1):
        candidate = "/".join(parts[:n])
        if candidate in RANK:
            return candidate
    return None


def main():
    root = pathlib.Path(sys.argv[1])
    bad = []
    for d in sorted(p for p in root.iterdir() if p.is_dir()):
        if d.name not in RANK:
            bad.append(f"{d.name}/: folder has no row in the layer table of {pathlib.Path(__file__).name}")
    for f in sorted(root.rglob("*")):
        if f.suffix not in {".cpp", ".h", ".c", ".hpp"}:
            continue
        rel = f.relative_to(root).as_posix()
        own = folder_of(rel)
        if own is None:
            continue  # reported above as a folder without a row
        for n, line in enumerate(f.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m or "/" not in m.group(1):
                continue
            target = folder_of(m.group(1))
            if target is None:
                if (root / m.group(1).split("/")[0]).is_dir():
                    bad.append(f"{rel}:{n}: includes {m.group(1)}, whose folder has no row")
                continue
            if target != own and RANK[target] >= RANK[own]:
                bad.append(f"{rel}:{n}: {own} (layer {RANK[own]}) includes {m.group(1)} (layer {RANK[target]})")
    if bad:
        print("includes against the layer order:")
        print("\n".join(bad))
        sys.exit(1)
    print("every include goes to the same folder or a lower layer")


main()

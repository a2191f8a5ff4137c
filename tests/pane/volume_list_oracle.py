"""Reads the volume whitelist and the domain list of a settings-domain file with plistlib,
apart from the C++ code.

  volume_list_oracle.py volumes FILE          -> "N entries", then one line per whitelist
                                                 entry: "PATH|DISPLAY NAME|sha1 of the icon
                                                 bytes"; "absent" when the key is not stored
  volume_list_oracle.py icon FILE INDEX OUT   -> writes the icon bytes of entry INDEX to OUT
  volume_list_oracle.py domains FILE          -> "N entries", then one line per domain;
                                                 "absent" when not stored
"""
import hashlib
import plistlib
import sys


def load(path):
    with open(path, "rb") as f:
        return plistlib.load(f)


def volume_line(e):
    assert sorted(e) == ["volumeDisplayName", "volumeIcon", "volumePath"], sorted(e)
    assert isinstance(e["volumeIcon"], bytes)
    return f'{e["volumePath"]}|{e["volumeDisplayName"]}|{hashlib.sha1(e["volumeIcon"]).hexdigest()}'


def domain_line(d):
    assert isinstance(d, str)
    return d


LISTS = {"volumes": ("prefVolumeWhitelistKey", volume_line), "domains": ("prefDirectoryServicesDomainsKey", domain_line)}


def main():
    cmd, path = sys.argv[1], sys.argv[2]
    settings = load(path)
    if cmd == "icon":
        with open(sys.argv[4], "wb") as out:
            out.write(settings["prefVolumeWhitelistKey"][int(sys.argv[3])]["volumeIcon"])
        return
    key, line = LISTS[cmd]
    items = settings.get(key)
    if items is None:
        print("absent")
        return
    print(f"{len(items)} entries")
    for item in items:
        print(line(item))


main()

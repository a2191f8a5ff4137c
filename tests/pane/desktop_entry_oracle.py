#!/usr/bin/env python3
"""Reads a desktop entry as the desktop does, apart from our parser: configparser for the
groups and keys, then the value's escapes and the Exec line's quoting undone by the rules
of the desktop entry specification. Prints a JSON object of the [Desktop Entry] group with
"ExecArgs" added."""
import configparser
import json
import sys


def unescape_value(value):
    out, i = [], 0
    table = {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}
    while i < len(value):
        c = value[i]
        if c == "\\" and i + 1 < len(value) and value[i + 1] in table:
            out.append(table[value[i + 1]])
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def split_exec(line):
    args, i = [], 0
    while i < len(line):
        if line[i] == " ":
            i += 1
            continue
        word = []
        if line[i] == '"':
            i += 1
            while line[i] != '"':
                if line[i] == "\\" and line[i + 1] in '"`$\\':
                    i += 1
                word.append(line[i])
                i += 1
            i += 1
        else:
            while i < len(line) and line[i] != " ":
                word.append(line[i])
                i += 1
        args.append("".join(word))
    return args


parser = configparser.ConfigParser(interpolation=None, strict=True)
parser.optionxform = str
parser.read(sys.argv[1], encoding="utf-8")
entry = dict(parser["Desktop Entry"])
entry["ExecArgs"] = split_exec(unescape_value(entry["Exec"]))
print(json.dumps(entry))

#!/usr/bin/env python3
"""Puts the test files of each program into batches that compile as one unit.

A test file costs seconds to compile, most of it spent on the headers and templates it
shares with the other files of its program: a batch of eight compiles about four times
faster than its files one by one. Files of one batch meet in one translation unit, so two
files whose own names could meet never share one: a batch holds files that
- define no name of the same namespace (their anonymous namespaces become one),
- define no macro another file of the batch spells,
- have using-directives each of which every later file of the batch has too (a file's
  directive reaches the names of the files after it).
Usage: test_batches.py LIST OUT SIZE
LIST: lines "program<TAB>file"; OUT gets lines "program<TAB>batch number<TAB>file", the
files of a batch in the order they are to be included."""
import pathlib
import re
import sys

TOKEN = re.compile(r"""
    (?P<skip>//[^\n]*|/\*.*?\*/)
  | (?P<pp>\#[^\n]*(?:\\\n[^\n]*)*)
  | (?P<str>R"(?P<delim>[^(\s]*)\(.*?\)(?P=delim)"|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*')
  | (?P<word>[A-Za-z_]\w*)
  | (?P<punct>::|[{}();<>=:,\[\]]|\S)
""", re.S | re.X)

# Macros whose uses name nothing of the file's own (their classes are checked elsewhere).
TEST_MACROS = {"TEST", "TEST_F", "TEST_P", "TYPED_TEST", "TYPED_TEST_P", "TYPED_TEST_SUITE",
               "TYPED_TEST_SUITE_P", "REGISTER_TYPED_TEST_SUITE_P", "INSTANTIATE_TEST_SUITE_P",
               "INSTANTIATE_TYPED_TEST_SUITE_P", "GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST"}
KEYWORDS = {"const", "constexpr", "inline", "static", "extern", "volatile", "thread_local",
            "unsigned", "signed", "long", "short", "int", "char", "bool", "void", "double",
            "float", "auto", "struct", "class", "union", "enum", "typename", "template",
            "mutable", "explicit", "virtual", "noexcept", "override", "final", "operator",
            "std", "size_t", "consteval", "constinit", "using", "namespace", "typedef"}


def defined_name(stmt):
    """The name a statement at namespace scope defines (its tokens before '{', '=' or ';')."""
    texts = [t for _, t in stmt]
    if not texts or texts[0] in TEST_MACROS or texts[0] in {"static_assert", "friend", "extern"}:
        return None
    if texts[0] == "template":
        depth = 0
        for i in range(1, len(texts)):
            depth += {"<": 1, ">": -1}.get(texts[i], 0)
            if depth == 0:
                texts = texts[i + 1:]
                break
    if not texts:
        return None
    if texts[0] == "using":
        if len(texts) > 2 and texts[2] == "=":
            # an alias may be repeated with the same target
            return texts[1] + "=" + "".join(texts[3:])
        # a using-declaration may be repeated, but names what a definition would clash with
        return texts[-1] + "=" + "".join(texts[1:]) if texts[-1] not in KEYWORDS else None
    if texts[0] == "typedef":
        return texts[-1] + "=" + "".join(texts[1:-1])
    if texts[0] in {"class", "struct", "union", "enum"}:
        j = 2 if len(texts) > 1 and texts[1] in {"class", "struct"} else 1
        return texts[j] if j < len(texts) and texts[j] not in {"{", ":"} else None
    if re.match(r"^[A-Z][A-Z0-9_]*$", texts[0]) and len(texts) > 2 and texts[1] == "(":
        return texts[2]  # MATCHER(Name, ...) and the like define a class of that name
    if "operator" in texts:
        return None  # an overload for the file's own types
    names = []
    # Declarators at the top level: "int a = f(1, 2), b;" names a and b; "T f(int x = 1)" f.
    for part in top_level_split(texts, ","):
        eq = top_level_index(part, "=")
        paren = top_level_index(part, "(")
        head = part[:min(i for i in (eq, paren, len(part)) if i is not None)]
        if len(head) >= 2 and head[-2] == "::":
            continue  # a definition of something declared elsewhere
        words = [t for t in head if re.match(r"^[A-Za-z_]\w*$", t) and t not in KEYWORDS]
        if words:
            names.append(words[-1])
        if paren is not None and (eq is None or paren < eq):
            break  # a function: its parameters name nothing
    return names


def top_level_index(texts, token):
    depth = 0
    for i, t in enumerate(texts):
        if t == token and depth == 0:
            return i
        depth += {"(": 1, "{": 1, "[": 1, ")": -1, "}": -1, "]": -1}.get(t, 0)
    return None


def top_level_split(texts, token):
    parts, part, depth = [], [], 0
    for t in texts:
        if t == token and depth == 0:
            parts.append(part)
            part = []
            continue
        depth += {"(": 1, "{": 1, "[": 1, ")": -1, "}": -1, "]": -1}.get(t, 0)
        part.append(t)
    return parts + [part]


def qualified(where, found):
    if not found:
        return set()
    return {f"{where}::{n}" for n in ([found] if isinstance(found, str) else found)}


def facts(path):
    """(names defined per namespace, macros defined, using-directives, every word)."""
    text = path.read_text(encoding="utf-8", errors="replace")
    names, macros, directives, words = set(), set(), set(), set()
    scopes = []  # per brace: a namespace's name ("" for an anonymous one) or None for a block
    stmt, pending_ns = [], None
    for m in TOKEN.finditer(text):
        kind, tok = m.lastgroup, m.group(0)
        if kind == "delim":
            kind = "str"
        if kind == "skip" or kind == "str":
            continue
        if kind == "pp":
            d = re.match(r"#\s*define\s+(\w+)", tok)
            if d:
                macros.add(d.group(1))
            continue
        if kind == "word":
            words.add(tok)
        at_ns = all(s is not None for s in scopes)
        where = "::".join(s for s in scopes if s)
        if tok == "{":
            if pending_ns is not None:
                scopes.append(pending_ns)
                pending_ns, stmt = None, []
                continue
            if at_ns and stmt and stmt[0][1] == "extern":
                scopes.append("")
                stmt = []
                continue
            if at_ns and stmt and top_level_index([t for _, t in stmt], "=") is None:
                names |= qualified(where, defined_name(stmt))
                stmt = []
            scopes.append(None)
            continue
        if tok == "}":
            if scopes:
                scopes.pop()
            continue
        if not at_ns:
            continue
        if tok == "namespace" and not stmt:
            pending_ns = ""
            continue
        if pending_ns is not None:
            if tok == "=":  # an alias: name = target;
                stmt = [(0, "using"), (0, pending_ns), (0, "=")]
                pending_ns = None
            elif tok != "::" or pending_ns:
                pending_ns += tok
            continue
        if tok == ";":
            texts = [t for _, t in stmt]
            if texts[:2] == ["using", "namespace"]:
                directives.add("".join(texts[2:]))
            elif stmt:
                names |= qualified(where, defined_name(stmt))
            stmt = []
            continue
        stmt.append((0, tok))
    return names, macros, frozenset(directives), words


def clash(a, b):
    """Two sets of defined names clash where a name is defined twice, unless both times as
    the same alias."""
    plain = lambda names: {n.split("=", 1)[0] for n in names}
    common = plain(a) & plain(b)
    if not common:
        return False
    return any(n.split("=", 1)[0] in common for n in (a ^ b)) or any(
        "=" not in n and n in common for n in a)


def chained(sets):
    """Whether each set holds every smaller one: included smallest first, no file then sees
    a using-directive it does not have itself."""
    ordered = sorted(sets, key=len)
    return all(a <= b for a, b in zip(ordered, ordered[1:]))


def batches(files, size):
    """Files in order, each put in the first open batch it can join; a batch's files in
    the order of their using-directives."""
    open_batches = []  # [[(directives, file)], names, macros, words, words under directives]
    for f in files:
        names, macros, directives, words = facts(pathlib.Path(f))
        # With a using-directive a file may also call a name of that namespace that another
        # file of the batch defines for itself: overloads would then meet.
        own = {n.rsplit("::", 1)[-1] for n in names if "=" not in n}
        for b in open_batches:
            defined = {n.rsplit("::", 1)[-1] for n in b[1] if "=" not in n}
            if (len(b[0]) < size and chained([d for d, _ in b[0]] + [directives])
                    and not clash(b[1], names) and not (b[2] & words) and not (macros & b[3])
                    and not (directives and defined & words) and not (own & b[4])):
                b[0].append((directives, f))
                b[1] |= names
                b[2] |= macros
                b[3] |= words
                if directives:
                    b[4] |= words
                break
        else:
            open_batches.append([[(directives, f)], set(names), set(macros), set(words),
                                 set(words) if directives else set()])
    return [[f for _, f in sorted(b[0], key=lambda e: len(e[0]))] for b in open_batches]


def main():
    listing, out, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
    programs = {}
    for line in pathlib.Path(listing).read_text().splitlines():
        if line.strip():
            program, f = line.split("\t")
            programs.setdefault(program, []).append(f)
    lines = []
    for program, files in programs.items():
        for i, batch in enumerate(batches(files, size)):
            lines += [f"{program}\t{i}\t{f}" for f in batch]
    pathlib.Path(out).write_text("".join(l + "\n" for l in lines))


if __name__ == "__main__":
    main()

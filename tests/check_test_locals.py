#!/usr/bin/env python3
"""Fails when a test file defines a name of its own outside an anonymous namespace, or
when two files of one test program use one test suite name with a fixture.

The test files of one folder and label set are linked into one program, so two files that
each define a helper class, inline function, template or fixture of the same name outside
an anonymous namespace would share one definition without any warning (the linker keeps
either). Every definition at namespace scope must therefore be in an anonymous namespace,
except: the test macros (TEST, TEST_F, INSTANTIATE_TEST_SUITE_P, ...), static and const
(internal) names, declarations without a body, aliases, replacements of the global
operator new and delete, and definitions of names declared elsewhere (qualified: Foo::bar,
std::hash<...>). GoogleTest allows one fixture class a suite name in a program.
Usage: check_test_locals.py TESTS_DIR [ALONE_REGEX]  (files matching ALONE_REGEX by name,
without .cpp, make programs of their own)"""
import pathlib
import re
import sys

TOKEN = re.compile(r"""
    (?P<skip>//[^\n]*|/\*.*?\*/|\#[^\n]*(?:\\\n[^\n]*)*)
  | (?P<str>R"(?P<delim>[^(\s]*)\(.*?\)(?P=delim)"|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*')
  | (?P<word>[A-Za-z_]\w*)
  | (?P<punct>::|[{}();<>=:,\[\]]|\S)
""", re.S | re.X)

# Test macros at file scope define uniquely named classes (a clash fails to link).
# Macros that define a class of the given name (MATCHER, ACTION) are not among them.
TEST_MACROS = re.compile(r"^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P|TYPED_TEST_SUITE|"
                         r"TYPED_TEST_SUITE_P|REGISTER_TYPED_TEST_SUITE_P|INSTANTIATE_TEST_SUITE_P|"
                         r"INSTANTIATE_TYPED_TEST_SUITE_P|GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST|"
                         r"FRIEND_TEST)$")


def tokens(text):
    line, pos = 1, 0
    for m in TOKEN.finditer(text):
        line += text.count("\n", pos, m.start())
        pos = m.start()
        kind = m.lastgroup if m.lastgroup != "delim" else "str"
        if kind != "skip":
            yield line, kind, m.group(0)


def problem(stmt):
    """Why the statement (tokens before its body or ';') defines a file-local name outside
    an anonymous namespace, or None."""
    words = [t for _, k, t in stmt if k == "word"]
    texts = [t for _, _, t in stmt]
    if not words:
        return None
    if TEST_MACROS.match(words[0]) or words[0] in {"using", "static_assert", "typedef", "extern", "friend"}:
        return None
    if "static" in words and "template" not in words[:1]:
        return None
    # A template's own parameter list does not name what it defines.
    if texts[0] == "template":
        depth, i = 0, 1
        for i in range(1, len(texts)):
            depth += {"<": 1, ">": -1}.get(texts[i], 0)
            if depth == 0:
                break
        texts = texts[i + 1:]
        if "static" in texts:
            return None
    if texts and texts[0] in {"class", "struct", "union", "enum"}:
        j = 1
        if j < len(texts) and texts[j] in {"class", "struct"}:
            j += 1  # enum class
        name = texts[j] if j < len(texts) else "?"
        if j + 1 < len(texts) and texts[j + 1] in {"::", "<"}:
            return None  # a specialisation or a member of something declared elsewhere
        return f"{texts[0]} {name}"
    if re.match(r"^[A-Z][A-Z0-9_]*$", texts[0]) and len(texts) > 1 and texts[1] == "(":
        return f"macro {words[0]}"  # MATCHER, ACTION and the like define a named class
    if "(" in texts:
        head = texts[:texts.index("(")]
        if "=" in head and "operator" not in head:
            # a variable initialised by a call
            return None if {"const", "constexpr"} & set(head) else f"variable {head[head.index('=') - 1]}"
        name = head[-1] if head else "?"
        if "operator" in head:
            name = "operator" + "".join(head[head.index("operator") + 1:])
            if name in {"operatornew", "operatordelete", "operatornew[]", "operatordelete[]"}:
                return None  # replaces the global allocator: a second one fails to link
        if len(head) >= 2 and head[-2] == "::" or name in {"main"}:
            return None  # defines something declared elsewhere
        return f"function {name}"
    # a variable
    if {"const", "constexpr"} & set(texts) and "inline" not in texts:
        return None
    name = texts[texts.index("=") - 1] if "=" in texts else texts[-1]
    return f"variable {name}"


def check(path):
    text = path.read_text(encoding="utf-8", errors="replace")
    scopes = []  # one entry a brace: "anon", "ns" or "block"
    stmt = []
    bad = []
    pending_ns = None
    for line, kind, tok in tokens(text):
        at_ns_scope = all(s == "ns" for s in scopes)
        if tok == "{":
            if pending_ns is not None:
                scopes.append("anon" if pending_ns == "" else "ns")
                pending_ns = None
                stmt = []
                continue
            if at_ns_scope and stmt and stmt[0][2] == "extern":
                scopes.append("ns")  # extern "C" { ... }
                stmt = []
                continue
            if at_ns_scope and stmt and not _initialises(stmt):
                why = problem(stmt)
                if why:
                    bad.append((stmt[0][0], why))
                stmt = []
            scopes.append("block")
            continue
        if tok == "}":
            if scopes:
                scopes.pop()
            if all(s == "ns" for s in scopes):
                stmt = [] if not stmt or stmt[-1][2] != "=" else stmt
            continue
        if not at_ns_scope:
            continue
        if tok == "namespace" and not stmt:
            pending_ns = ""
            continue
        if pending_ns is not None:
            if tok == "=":  # namespace alias
                pending_ns = None
                stmt = [(line, "word", "using")]
            elif tok != "::":
                pending_ns += tok
            continue
        if tok == ";":
            if stmt:
                why = problem(stmt) if _defines(stmt) else None
                if why:
                    bad.append((stmt[0][0], why))
            stmt = []
            continue
        stmt.append((line, kind, tok))
    return bad


def _initialises(stmt):
    """The statement is a variable with an initialiser (its brace starts no body)."""
    texts = [t for _, _, t in stmt]
    return "=" in texts and "operator" not in texts


def _defines(stmt):
    """A statement ending in ';' defines something when it is a variable, not a bare
    declaration (a function prototype, a forward-declared class)."""
    texts = [t for _, _, t in stmt]
    if texts[0] in {"class", "struct", "union", "enum", "template"} and "=" not in texts:
        return False
    if "(" in texts and "=" not in texts[:texts.index("(")]:
        return False  # a prototype, or a test macro with no body
    return True


SUITE = re.compile(r"^\s*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\(\s*(\w+)", re.M)


def shared_suites(root, alone):
    """Suite names that two files of one program use, one of them with a fixture."""
    programs = {}
    for f in sorted(root.rglob("*_test.cpp")):
        if alone and alone.search(f.stem):
            continue
        text = f.read_text(encoding="utf-8", errors="replace")
        first = text.split("\n", 1)[0]
        labels = tuple(first.split("labels:", 1)[1].split()) if "labels:" in first else ("unit",)
        programs.setdefault((f.parent, labels), []).append((f, text))
    bad = []
    for files in programs.values():
        users = {}
        for f, text in files:
            for macro, suite in SUITE.findall(text):
                users.setdefault(suite, {}).setdefault(f, set()).add(macro)
        for suite, by_file in users.items():
            if len(by_file) > 1 and any(m != {"TEST"} for m in by_file.values()):
                names = ", ".join(f.relative_to(root).as_posix() for f in by_file)
                bad.append(f"suite {suite} is used by {names}, which share a program")
    return bad


def main():
    root = pathlib.Path(sys.argv[1])
    alone = re.compile(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2] else None
    found = 0
    for f in sorted(root.rglob("*_test.cpp")):
        for line, why in check(f):
            print(f"{f.relative_to(root)}:{line}: {why} is outside an anonymous namespace")
            found += 1
    for why in shared_suites(root, alone):
        print(why)
        found += 1
    if found:
        print(f"{found} names to make local to their file")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())

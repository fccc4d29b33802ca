#!/usr/bin/env python3
"""Splits a target's sources into unity groups of at most N files so that no group holds
two files declaring the same file-level name (anonymous-namespace helpers, aliases,
using-declarations). Prints "group|file" for every file that shares a group; the rest
compile alone. The scan is a line heuristic: a clash it misses shows as a compile error,
fixed by giving the helper a distinct name."""
import pathlib
import re
import sys

batch = int(sys.argv[1])
files = sys.argv[2:]

SKIP_WORDS = {"if", "for", "while", "switch", "return", "namespace", "extern", "static_assert",
              "else", "do", "sizeof", "decltype", "operator", "defined", "TEST", "TEST_F", "TEST_P",
              "TYPED_TEST", "INSTANTIATE_TEST_SUITE_P", "MATCHER", "MATCHER_P", "MATCHER_P2", "ACTION"}
# using-directives that only bring in our own namespaces or operator sets are harmless.
HARMLESS_USING = re.compile(r"^using namespace (lumvex\b[\w:]*|[\w:]*chrono_literals|[\w:]*awaitable_operators|"
                            r"records_detail|tds|fake_oracle)\s*;")
TYPE = re.compile(r"^(?:template\s*<.*>\s*)?(?:struct|class|union|enum(?:\s+class)?)\s+(\w+)")
ALIAS = re.compile(r"^(?:template\s*<.*>\s*)?using\s+(\w+)\s*=")
USING_DECL = re.compile(r"^using\s+(?:typename\s+)?[\w:]*::(\w+)\s*;")
CALLABLE = re.compile(r"^[^=(]*?([\w:~]+)\s*\(")
VARIABLE = re.compile(r"^(?:static\s+|inline\s+|thread_local\s+)*(?:constexpr\s+|const\s+|constinit\s+)*"
                      r"[\w:]+(?:<.*>)?[\s\*&]+(\w+)\s*(?:=|\{|\[|;)")


def scan(path):
    # name -> the declaring line for aliases and using-declarations (an identical repeat is
    # allowed), None for definitions (any repeat clashes)
    found, alone = {}, False
    try:
        text = open(path, encoding="utf-8", errors="replace").read()
    except OSError:
        return found, True
    for line in text.splitlines():
        if not line or line[0] in " \t#/}{)*\"'" or line.startswith("namespace"):
            continue
        if line.startswith("using namespace"):
            alone = alone or not HARMLESS_USING.match(line)
            continue
        m = ALIAS.match(line) or USING_DECL.match(line)
        if m:
            text = " ".join(line.split())
            if found.get(m.group(1), text) != text:
                text = None
            found[m.group(1)] = text
            continue
        m = TYPE.match(line)
        if m:
            found[m.group(1)] = None
            continue
        m = CALLABLE.match(line)
        if m:
            name = m.group(1)
            if "::" not in name and name not in SKIP_WORDS:
                found[name] = None
            continue
        m = VARIABLE.match(line)
        if m and m.group(1) not in SKIP_WORDS:
            found[m.group(1)] = None
    return found, alone


def clashes(group, names):
    for name, text in names.items():
        if name in group and (text is None or group[name] != text):
            return True
    return False


# A file-local type or alias named like one of our public types (say `using Clock = ...`)
# would hide that type from every later file of its group.
root = pathlib.Path(__file__).resolve().parent.parent
public = set()
for header in root.glob("*/include/**/*.hpp"):
    public.update(m.group(1) for m in re.finditer(r"^(?:struct|class|enum class|using)\s+(\w+)\b(?!;)",
                                                     header.read_text(errors="replace"), re.M))
for header in root.glob("drivers/*/include/**/*.hpp"):
    public.update(m.group(1) for m in re.finditer(r"^(?:struct|class|enum class|using)\s+(\w+)\b(?!;)",
                                                     header.read_text(errors="replace"), re.M))

groups = []
for f in files:
    names, alone = scan(f)
    if alone or any(n in public for n in names):
        continue
    for g in groups:
        if len(g[1]) < batch and not clashes(g[0], names):
            g[0].update(names)
            g[1].append(f)
            break
    else:
        groups.append((dict(names), [f]))
for i, (_, members) in enumerate(groups):
    if len(members) > 1:
        for f in members:
            print(f"{i}|{f}")

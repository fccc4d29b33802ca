#!/usr/bin/env python3
"""Finds aggregate and closure temporaries inside co_await expressions.

g++ 12 destroys such temporaries twice (a brace-initialised aggregate or a lambda written
directly in the operand of co_await), which corrupts reference counts and frees strings
twice. Name the object in a local variable first, then co_await the call.
"""
import re
import subprocess
import sys
from pathlib import Path

root = Path(__file__).resolve().parent.parent
files = subprocess.run(["git", "ls-files", "*.cpp", "*.hpp"], cwd=root, capture_output=True, text=True).stdout.split()
if len(sys.argv) > 1:
    files = sys.argv[1:]

brace_temp = re.compile(r"[\w>]\s*\{")            # Type{...} or Type<...>{...}
lambda_temp = re.compile(r"\[([^\[\]]*)\]\s*(\(|\{|mutable\b)")


def owning_lambda(expr):
    """A lambda that copies something into its closure (references and `this` are harmless)."""
    for m in lambda_temp.finditer(expr):
        for item in (c.strip() for c in m.group(1).split(",")):
            if item and not item.startswith("&") and item != "this":
                return True
    return False


def brace_temporary(expr):
    # A braced initialiser after a name, but not a lambda body: `Type{...}`.
    for m in brace_temp.finditer(expr):
        before = expr[: m.start() + 1].rstrip()
        if before.endswith(")") or before.endswith("mutable"):
            continue
        return True
    return False
strip = re.compile(r'"(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])*\'|//[^\n]*')

problems = []
for name in files:
    path = root / name
    if not path.exists() or "/node_modules/" in name:
        continue
    text = path.read_text(errors="replace")
    if "co_await" not in text:
        continue
    clean = strip.sub(lambda m: " " * len(m.group(0)), text)
    for m in re.finditer(r"\bco_await\b", clean):
        end = clean.find(";", m.end())
        expr = clean[m.end(): end if end >= 0 else len(clean)]
        # Stop at a block that opens after the awaited call (if/for/while bodies).
        depth = 0
        cut = len(expr)
        for i, ch in enumerate(expr):
            if ch == "(":
                depth += 1
            elif ch == ")":
                depth -= 1
                if depth < 0:
                    cut = i
                    break
        expr = expr[:cut]
        # Lambda bodies are not temporaries of their own: drop them before the brace test.
        bodies = re.sub(r"\[[^\[\]]*\]\s*(\([^()]*\))?\s*(mutable)?\s*(->\s*[\w:<>, ]+)?\s*\{", "LAMBDA(", expr)
        if owning_lambda(expr) or brace_temporary(bodies.split("LAMBDA(")[0]):
            line = clean.count("\n", 0, m.start()) + 1
            problems.append(f"{name}:{line}: temporary built inside co_await: {' '.join(expr.split())[:100]}")

for p in problems:
    print(p)
if problems:
    print(f"{len(problems)} co_await expressions build aggregate or closure temporaries; name them first.")
    sys.exit(1)
print("co_await temporaries: clean")

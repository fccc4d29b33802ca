#!/usr/bin/env python3
"""Turns Debian's CA bundle into a C++ source holding the built-in public roots."""
import sys

src, out = sys.argv[1], sys.argv[2]
text = open(src, encoding="ascii").read()
blocks = []
cur = None
for line in text.splitlines():
    if line == "-----BEGIN CERTIFICATE-----":
        cur = [line]
    elif cur is not None:
        cur.append(line)
        if line == "-----END CERTIFICATE-----":
            blocks.append("\n".join(cur) + "\n")
            cur = None
with open(out, "w") as f:
    f.write("// Generated at build time from the system CA bundle.\n#include <cstddef>\n\n")
    f.write("namespace lumvex::oracle_thin::detail {\n")
    f.write("extern const char* const kBuiltinRoots[] = {\n")
    for b in blocks:
        f.write('    "' + b.replace("\n", "\\n") + '",\n')
    f.write("};\nextern const std::size_t kBuiltinRootCount = %d;\n}\n" % len(blocks))

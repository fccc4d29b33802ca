#!/usr/bin/env bash
# Runs the Redshift benchmark on the timing cores, first with the C library's default
# allocator settings, then with a heap that is neither trimmed nor bypassed for blocks of a
# few MiB: each 10,000-row result otherwise faults its pages in afresh.
# usage: bench/redshift/run.sh BUILD_DIR   (after scripts/services start and sourcing its env)
set -euo pipefail
bin="${1:?usage: run.sh BUILD_DIR}/bench/redshift/bench_redshift"
echo "== default allocator"
taskset -c 0,1 "$bin"
echo "== trim threshold 32 MiB, mmap threshold 4 MiB"
GLIBC_TUNABLES=glibc.malloc.trim_threshold=33554432:glibc.malloc.mmap_threshold=4194304 taskset -c 0,1 "$bin"

#!/bin/sh
# Builds the fuzz targets with clang (ASan + UBSan) in their own build folder and runs each
# for a while. Usage: run_fuzzers.sh [seconds per target] (default 60).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="${LUMVEX_FUZZ_BUILD:-$root/build-fuzz}"
# clang 19: the libstdc++ <expected> needs its concepts support.
secs="${1:-60}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DLUMVEX_SANITIZE=ON -DLUMVEX_BUILD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$build" --target core -j4
libs="$build/core/libcore.a -lfmt -licui18n -licuuc -lcurl -lz -lcrypto -lssl -lpthread"
for t in json_value records; do
  clang++-19 -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -I"$root/core/include" \
    "$here/fuzz_$t.cpp" $libs -o "$build/fuzz_$t"
  mkdir -p "$build/corpus_$t"
  "$build/fuzz_$t" -max_total_time="$secs" -max_len=4096 -timeout=10 "$build/corpus_$t"
done
# The TDS client's parsers (PRELOGIN/LOGIN7, reply tokens, NTLM challenge), a hostile server's
# first answers through the client's framing and login bookkeeping, and results of many
# columns; the last two get half the time.
cmake --build "$build" --target driver_mssql -j4
for t in tds_prelogin tds_tokens tds_challenge tds_first_answers tds_rows; do
  clang++-19 -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -I"$root/core/include" \
    -I"$root/drivers/mssql/src" "$root/drivers/mssql/fuzz/fuzz_$t.cpp" "$build/drivers/mssql/libdriver_mssql.a" \
    $libs -o "$build/fuzz_$t"
  mkdir -p "$build/corpus_$t"
  t_secs="$secs"
  case "$t" in tds_first_answers | tds_rows) t_secs=$(( (secs + 1) / 2 )) ;; esac
  # ICU keeps its converter tables for the life of the process; they are not leaks.
  ASAN_OPTIONS=detect_leaks=0 "$build/fuzz_$t" -max_total_time="$t_secs" -max_len=4096 -timeout=10 \
    -rss_limit_mb=512 "$build/corpus_$t"
done
# The Oracle thin client's response parsers, value codecs and a hostile listener's first
# answers (ACCEPT, PROTOCOL, logon replies, also as a byte stream framed by its own packet
# lengths); the handshake target gets half the time.
cmake --build "$build" --target oracle_thin -j4
for t in oracle_response oracle_values oracle_handshake; do
  clang++-19 -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -I"$root/core/include" \
    -I"$root/oracle-thin/include" "$root/oracle-thin/fuzz/fuzz_$t.cpp" "$build/oracle-thin/liboracle_thin.a" \
    $libs -o "$build/fuzz_$t"
  mkdir -p "$build/corpus_$t"
  t_secs="$secs"
  [ "$t" = oracle_handshake ] && t_secs=$(( (secs + 1) / 2 ))
  ASAN_OPTIONS=detect_leaks=0 "$build/fuzz_$t" -max_total_time="$t_secs" -max_len=4096 -timeout=10 \
    -rss_limit_mb=512 "$build/corpus_$t"
done
# The vault SDK's answer readers (error answers, records, folders, files).
cmake --build "$build" --target vault_sdk -j4
for t in vault_answers; do
  clang++-19 -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -I"$root/core/include" \
    -I"$root/vault-sdk/include" "$root/vault-sdk/fuzz/fuzz_$t.cpp" "$build/vault-sdk/libvault_sdk.a" \
    $libs -o "$build/fuzz_$t"
  mkdir -p "$build/corpus_$t"
  ASAN_OPTIONS=detect_leaks=0 "$build/fuzz_$t" -max_total_time="$secs" -max_len=4096 -timeout=10 "$build/corpus_$t"
done

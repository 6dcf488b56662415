#!/usr/bin/env bash
# Builds the protocol fuzz targets with clang's libFuzzer and AddressSanitizer, then runs each
# for a bounded time on a copy of its seed corpus. Exits non-zero if a target finds a fault.
#
#   tests/fuzz/run.sh [work_dir] [seconds_per_target]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
work="${1:-$root/build/fuzz}"
seconds="${2:-20}"
cxx="${CXX_FUZZ:-clang++-14}"
command -v "$cxx" >/dev/null || cxx=clang++

mkdir -p "$work"
# The protocol code needs only the standard library and the error type.
sources=("$root"/server/protocol/*.cpp "$root"/base/error.cpp)
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root")

targets=(msgpack_reader json_reader query_decoder)
dicts=(msgpack.dict json.dict query.dict)

pids=()
for t in "${targets[@]}"; do
  "$cxx" "${flags[@]}" "$here/fuzz_$t.cpp" "${sources[@]}" -o "$work/fuzz_$t" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done

pids=()
for i in "${!targets[@]}"; do
  t="${targets[$i]}"
  corpus="$work/corpus_$t"
  rm -rf "$corpus" && mkdir -p "$corpus" && cp "$here/corpus/$t"/* "$corpus/"
  (
    cd "$work"
    "./fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
      -dict="$here/${dicts[$i]}" -print_final_stats=1 "$corpus" >"$work/fuzz_$t.log" 2>&1
  ) &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t="${targets[$i]}"
  if wait "${pids[$i]}"; then
    echo "fuzz_$t: clean ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/fuzz_$t.log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz_$t: FAILED, log follows"
    tail -n 60 "$work/fuzz_$t.log"
    status=1
  fi
done
exit $status

#!/usr/bin/env bash
# The daemon's memory through heavy work and after it, as root:
#
#   sudo bench/memory_bench.sh
#
# Starts one node in a network namespace of its own (no peers: every shard
# stays on its disk), pushes a generated set (half compressible text, half
# random bytes) and pulls it back twice, then waits a minute. Printed: the
# daemon's resident memory when idle before the work, its peak during the
# work, at the work's end, and 15, 30, 45 and 60 seconds after.
#
# MORVANE_BENCH_SMOKE  1: a short run (4 MiB in 2 files, the idle daemon
#                      looked at every second) that only shows the figures
#                      come out
# MORVANE_BENCH_MB     size of the set in MiB (default 512)
# MORVANE_BENCH_FILES  number of files, half text and half random (default 8)
# MORVANE_BENCH_BUILD  the Release build directory (default build-release)
# MORVANE_BENCH_BIN    a directory holding morvane and morvane-daemon to run
#                      instead (nothing is built), e.g. a test build's
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${MORVANE_BENCH_SMOKE:-0}" = 1 ]; then
  total_mib=${MORVANE_BENCH_MB:-4}
  file_count=${MORVANE_BENCH_FILES:-2}
  settle=1  # seconds before the idle look
  look=1    # seconds between the looks after the work
else
  total_mib=${MORVANE_BENCH_MB:-512}
  file_count=${MORVANE_BENCH_FILES:-8}
  settle=5
  look=15
fi
build=${MORVANE_BENCH_BUILD:-build-release}

if [ "$(id -u)" != 0 ]; then
  echo "bench/memory_bench.sh needs root (network namespaces)" >&2
  exit 1
fi

. scripts/lib/build-release.sh
. scripts/lib/netns-network.sh
. scripts/lib/local-nodes.sh
. scripts/lib/generated-data.sh

bench_programs MORVANE_BENCH_BIN "$build" -DMORVANE_BENCH=OFF

nodes_begin memory
netns_network_up "mvmem-$$" 1
node_init 1 "memory bench passphrase" 30
node_start 1
node_await_key 1
pid=${NODE_PID[1]}

rss_mib() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$pid/status"; }

set_dir="$NODES_WORK/set"
mkdir -p "$set_dir"
per_file=$((total_mib * 1024 * 1024 / file_count))
for ((f = 0; f < file_count; f++)); do
  if ((f % 2 == 0)); then gen_text "$per_file" "$((f + 1))"; else gen_random "$per_file"; fi >"$set_dir/f$f"
done

sleep "$settle"
idle=$(rss_mib)

# The peak is sampled every 0.2 s while the work runs.
peak_file="$NODES_WORK/peak"
start_rss_sampler "$pid" "$peak_file"
sampler=$rss_sampler

started=$(date +%s)
for ((f = 0; f < file_count; f++)); do
  node_client 1 push "$set_dir/f$f" --path "f$f" </dev/null >/dev/null
done
for round in 1 2; do
  for ((f = 0; f < file_count; f++)); do
    out="$NODES_WORK/morvane_pull_$f"
    node_client 1 pull "f$f" --dest "$out" </dev/null >/dev/null
    rm -f "$out"
  done
done
ended=$(date +%s)
at_end=$(rss_mib)
after=()
for _ in 1 2 3 4; do
  sleep "$look"
  after+=("$(rss_mib)")
done
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
peak=$(awk '{ printf "%.1f", $1 / 1024 }' "$peak_file")

echo "set: $total_mib MiB in $file_count files, pushed once and pulled twice in $((ended - started)) s"
echo "daemon RSS (MiB): idle $idle, peak $peak, at the end $at_end," \
  "after $look s ${after[0]}, $((look * 2)) s ${after[1]}, $((look * 3)) s ${after[2]}, $((look * 4)) s ${after[3]}"
node_stop 1

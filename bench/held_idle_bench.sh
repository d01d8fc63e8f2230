#!/usr/bin/env bash
# What an idle node sends while a replaced version waits for its successor
# because its one peer has no room for the successor's shards, as root:
#
#   sudo bench/held_idle_bench.sh
#
# Starts two nodes, each in a network namespace of its own, links them and
# pushes a small file to node 1 (its parity shards go to node 2). Node 2 is
# then filled to within 512 KiB of the space it contributes (a sparse file
# in its store, counted as hosted), and node 1 replaces the file with a
# larger one: node 2 still takes node 1's manifest copies but refuses the
# new version's shards, so the old version stays held. Once the copy naming
# it has gone and two passes have ended, node 1 is watched for MORVANE_BENCH_WATCH seconds. Printed: the bytes
# its interface sent meanwhile, its "failed to send shard" lines, its
# "[manifest] snapshot pushed" lines and their bytes, and the bytes written
# to its manifest and snapshot files (write_bytes of /proc/PID/io).
#
# MORVANE_BENCH_SMOKE     1: a short run (passes every 2 s, watched for 5 s)
# MORVANE_BENCH_INTERVAL  seconds between background passes (default 5)
# MORVANE_BENCH_WATCH     the idle window in seconds (default 120)
# MORVANE_BENCH_MB        the new version's size in MiB (default 16)
# MORVANE_BENCH_BUILD     the Release build directory (default build-release)
# MORVANE_BENCH_BIN       a directory holding morvane and morvane-daemon to run
#                         instead (nothing is built), e.g. a test build's
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${MORVANE_BENCH_SMOKE:-0}" = 1 ]; then
  interval=${MORVANE_BENCH_INTERVAL:-2}
  watch=${MORVANE_BENCH_WATCH:-5}
  new_mib=${MORVANE_BENCH_MB:-2}
else
  interval=${MORVANE_BENCH_INTERVAL:-5}
  watch=${MORVANE_BENCH_WATCH:-120}
  new_mib=${MORVANE_BENCH_MB:-16}
fi
build=${MORVANE_BENCH_BUILD:-build-release}

if [ "$(id -u)" != 0 ]; then
  echo "bench/held_idle_bench.sh needs root (network namespaces)" >&2
  exit 1
fi

. scripts/lib/build-release.sh
. scripts/lib/netns-network.sh
. scripts/lib/local-nodes.sh
. scripts/lib/generated-data.sh

bench_programs MORVANE_BENCH_BIN "$build" -DMORVANE_BENCH=OFF

nodes_begin held_idle
netns_network_up "mvheld-$$" 2
node_init 1 "held idle bench passphrase" "$interval"
node_init 2 "held idle bench passphrase" "$interval"
# Two data and two parity shards: node 2 alone may hold enough of a chunk's
# shards to rebuild it, so the first version can be read without node 1 and
# its successor is held until it can too.
sed -i -e 's|^data_shards *=.*|data_shards = 2|' -e 's|^parity_shards *=.*|parity_shards = 2|' \
  "$(node_root 1)/config/config.conf"
grep -q '^data_shards = 2$' "$(node_root 1)/config/config.conf" || {
  echo "config.conf does not have the expected lines" >&2
  exit 1
}
node_start 1
node_start 2
nodes_link_all 2
node_await_key 1
log=$(node_log 1)
passes() { grep -c "Sync: pass complete" "$log" 2>/dev/null || true; }
# Waits (at most 40 intervals) for `count` more passes than now.
await_passes() {
  local from count=$1 waited
  from=$(passes)
  for ((waited = 0; waited < interval * 400; waited++)); do
    (($(passes) >= from + count)) && return 0
    sleep 0.1
  done
  echo "node 1 ran no $count pass(es) in $((interval * 40)) s" >&2
  return 1
}
counter() { netns_run 1 cat /sys/class/net/eth0/statistics/tx_bytes; }
written() { awk '/^write_bytes:/ { print $2 }' "/proc/${NODE_PID[1]}/io"; }

work="$NODES_WORK/set"
mkdir -p "$work"
gen_random 40000 >"$work/v1"
node_client 1 push "$work/v1" --path held.bin </dev/null >/dev/null
await_passes 1

# Node 2 full but for a little room: its copy of node 1's manifest still fits.
node_stop 2
room=$((512 * 1024))
contributed=$(($(sed -n 's/^contributed_gb *= *\([0-9]*\).*/\1/p' "$(node_root 2)/config/config.conf") * 1024 * 1024 * 1024))
filler="$(node_chunks 2)/ff/$(printf 'f%.0s' {1..64})_0"
mkdir -p "$(dirname "$filler")"
truncate -s $((contributed - room)) "$filler"
node_start 2
await_passes 1

gen_random $((new_mib * 1024 * 1024)) >"$work/v2"
node_client 1 push "$work/v2" --path held.bin </dev/null >/dev/null
# The copy of the change (it names the held version) goes within the
# peer's interval; the window starts two passes after it.
for ((waited = 0; waited < interval * 400; waited++)); do
  grep -q "snapshot names the version before of" "$log" && break
  sleep 0.1
done
grep -q "snapshot names the version before of" "$log" || echo "note: no snapshot named a held version" >&2
await_passes 2

lines0=$(wc -l <"$log")
sent0=$(counter)
bytes0=$(written)
t0=$(now_secs)
sleep "$watch"
sent=$(($(counter) - sent0))
disk=$(($(written) - bytes0))
t1=$(now_secs)
new_lines() { tail -n +"$((lines0 + 1))" "$log"; }
refusals=$(new_lines | grep -c "failed to send shard" || true)
pushes=$(new_lines | { grep -F -- "[manifest] snapshot pushed" || true; } |
  sed -n 's/.*(\([0-9]*\) bytes sent.*/\1/p' |
  awk '{ n++; b += $1 } END { printf "%d push(es), %d bytes", n, b }')

echo "held version: ${new_mib} MiB successor, node 2 refusing its shards; passes every $interval s"
awk -v b="$sent" -v d="$disk" -v s0="$t0" -v s1="$t1" 'BEGIN {
  printf "idle %.1f s: node 1 sent %d bytes (%.1f KB), wrote %.2f MiB\n", s1 - s0, b, b / 1000, d / 1048576
}'
echo "in the window: $refusals 'failed to send shard' line(s); $pushes"
node_stop 1
node_stop 2

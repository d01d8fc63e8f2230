#!/usr/bin/env bash
# What an idle node costs when it holds more data than its chunk cache, as
# root:
#
#   sudo bench/idle_cost_bench.sh
#
# Starts one node in a network namespace of its own (no peers: every shard
# stays on its disk) with a small chunk cache, pushes random files worth
# three times the cache, lets one background pass settle, then watches the idle
# daemon through two more passes. Printed: the bytes it wrote meanwhile
# (write_bytes of /proc/PID/io) as a rate per minute, the bytes it read
# through system calls (rchar: from the disk or its cache alike, what the
# checks' budget bounds) and from the disk (read_bytes) as rates per minute,
# the bytes its namespace sent, its resident memory when idle before the
# passes, its peak during them (sampled every 0.2 s) and after them, the
# cache's size against its limit, and the log lines the passes wrote per
# chunk. Then the daemon is stopped (the stop's time is printed), started
# again, and watched through two more passes after the first.
#
# With MORVANE_BENCH_LOOP_MB the node's folder is an ext4 file system of
# that many MiB on a loop device of its own, and the device's own figures
# (/sys/block/loopN/stat: the bytes that reached it) are printed beside the
# process's; it is mounted anew while the daemon is stopped, so the passes
# after the restart read from the device, not from the page cache.
#
# MORVANE_BENCH_SMOKE     1: a short run (8 MiB cache, 24 MiB of data, passes
#                         every 5 s) that only shows the figures come out
# MORVANE_BENCH_CACHE_MB  chunk_cache_mb (default 256)
# MORVANE_BENCH_MB        data pushed in MiB (default three times the cache)
# MORVANE_BENCH_INTERVAL  seconds between background passes (default 20)
# MORVANE_BENCH_CHECK_MIB check_budget_mib of the node (default: the daemon's)
# MORVANE_BENCH_LOOP_MB   the node's folder on a loop device of this size
# MORVANE_BENCH_BUILD     the Release build directory (default build-release)
# MORVANE_BENCH_BIN       a directory holding morvane and morvane-daemon to run
#                         instead (nothing is built), e.g. a test build's
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${MORVANE_BENCH_SMOKE:-0}" = 1 ]; then
  cache_mib=${MORVANE_BENCH_CACHE_MB:-8}
  interval=${MORVANE_BENCH_INTERVAL:-5}
else
  cache_mib=${MORVANE_BENCH_CACHE_MB:-256}
  interval=${MORVANE_BENCH_INTERVAL:-20}
fi
total_mib=${MORVANE_BENCH_MB:-$((cache_mib * 3))}
build=${MORVANE_BENCH_BUILD:-build-release}
file_mib=4

if [ "$(id -u)" != 0 ]; then
  echo "bench/idle_cost_bench.sh needs root (network namespaces)" >&2
  exit 1
fi

. scripts/lib/build-release.sh
. scripts/lib/netns-network.sh
. scripts/lib/local-nodes.sh
. scripts/lib/generated-data.sh

bench_programs MORVANE_BENCH_BIN "$build" -DMORVANE_BENCH=OFF

loop_dev=""
nodes_teardown_hook() {
  [ -n "$loop_dev" ] || return 0
  umount "$(node_root 1)" 2>/dev/null || umount -l "$(node_root 1)" || true
  losetup -d "$loop_dev" || true
}
nodes_begin idle_cost
if [ -n "${MORVANE_BENCH_LOOP_MB:-}" ]; then
  truncate -s "${MORVANE_BENCH_LOOP_MB}M" "$NODES_WORK/node1.img"
  mkfs.ext4 -q -F "$NODES_WORK/node1.img"
  loop_dev=$(losetup --find --show "$NODES_WORK/node1.img")
  mkdir -p "$(node_root 1)"
  mount "$loop_dev" "$(node_root 1)"
fi
netns_network_up "mvidle-$$" 1
node_init 1 "idle cost bench passphrase" "$interval"
conf="$(node_root 1)/config/config.conf"
sed -i -e "s|^\(contributed_gb *=.*\)|\1\nchunk_cache_mb = $cache_mib|" "$conf"
grep -q "^chunk_cache_mb = $cache_mib\$" "$conf" || {
  echo "config.conf does not have the expected lines" >&2
  exit 1
}
if [ -n "${MORVANE_BENCH_CHECK_MIB:-}" ]; then
  sed -i -e "s|^\(check_interval_secs *=.*\)|\1\ncheck_budget_mib = $MORVANE_BENCH_CHECK_MIB|" "$conf"
  grep -q "^check_budget_mib = $MORVANE_BENCH_CHECK_MIB\$" "$conf" || {
    echo "config.conf does not have the expected check_interval_secs line" >&2
    exit 1
  }
fi
node_start 1
pid=${NODE_PID[1]}
log=$(node_log 1)

rss_mib() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$pid/status"; }
io_field() { awk -v f="$1:" '$1 == f { print $2 }' "/proc/$pid/io"; }
# Bytes read and written at the loop device (0 0 without one).
device_bytes() {
  if [ -n "$loop_dev" ]; then
    awk '{ print $3 * 512, $7 * 512 }' "/sys/block/$(basename "$loop_dev")/stat"
  else
    echo "0 0"
  fi
}
sent_bytes() { netns_run 1 cat /sys/class/net/eth0/statistics/tx_bytes; }
passes() { grep -c "Sync: pass complete" "$log" 2>/dev/null || true; }
# Waits (at most 20 intervals) for `count` more passes than `from`.
await_passes() {
  local from=$1 count=$2 waited
  for ((waited = 0; waited < interval * 200; waited++)); do
    (($(passes) >= from + count)) && return 0
    sleep 0.1
  done
  echo "the daemon ran no $count pass(es) in $((interval * 20)) s" >&2
  return 1
}
per_minute() {
  awk -v what="$1" -v b="$2" -v s="$3" 'BEGIN {
    if (s <= 0) s = 1e-9
    printf "  %s: %.2f MiB, %.2f MiB a minute\n", what, b / 1048576, b / 1048576 / s * 60
  }'
}

# Watches the idle daemon through two passes and prints what they cost.
watch_idle() {
  local label=$1 idle from t0 t1 w0 w1 r0 r1 d0 d1 dr0 dw0 dr1 dw1 s0 s1 at_end peak sampler
  await_passes "$(passes)" 1
  sleep 2
  idle=$(rss_mib)
  restored_before=$(grep -c "restored missing local chunk" "$log" || true)
  lines_before=$(wc -l <"$log")
  peak_file="$NODES_WORK/peak"
  start_rss_sampler "$pid" "$peak_file"
  sampler=$rss_sampler
  from=$(passes)
  w0=$(io_field write_bytes) r0=$(io_field rchar) d0=$(io_field read_bytes)
  read -r dr0 dw0 < <(device_bytes)
  s0=$(sent_bytes)
  t0=$(now_secs)
  await_passes "$from" 2
  w1=$(io_field write_bytes) r1=$(io_field rchar) d1=$(io_field read_bytes)
  read -r dr1 dw1 < <(device_bytes)
  s1=$(sent_bytes)
  t1=$(now_secs)
  at_end=$(rss_mib)
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  peak=$(awk '{ printf "%.1f", $1 / 1024 }' "$peak_file")
  local secs
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }')
  echo "$label, two passes in $secs s:"
  per_minute "written (write_bytes)" "$((w1 - w0))" "$secs"
  per_minute "read through system calls (rchar)" "$((r1 - r0))" "$secs"
  per_minute "read from the disk (read_bytes)" "$((d1 - d0))" "$secs"
  if [ -n "$loop_dev" ]; then
    per_minute "written at the device" "$((dw1 - dw0))" "$secs"
    per_minute "read at the device" "$((dr1 - dr0))" "$secs"
  fi
  echo "  sent by the node's namespace: $((s1 - s0)) bytes"
  echo "  daemon RSS (MiB): idle $idle, peak through the passes $peak, after them $at_end"
  restored=$(($(grep -c "restored missing local chunk" "$log" || true) - restored_before))
  lines=$(($(wc -l <"$log") - lines_before))
  echo "  log: $lines line(s), $restored 'restored missing local chunk'"
}

node_await_key 1

set_dir="$NODES_WORK/set"
mkdir -p "$set_dir"
files=$(((total_mib + file_mib - 1) / file_mib))
for ((f = 0; f < files; f++)); do
  gen_random $((file_mib * 1024 * 1024)) >"$set_dir/f$f"
  node_client 1 push "$set_dir/f$f" --path "f$f" </dev/null >/dev/null
  rm -f "$set_dir/f$f"
done

# The first whole pass after the uploads: what follows is idle.
await_passes "$(passes)" 1
echo "data: $((files * file_mib)) MiB in $files files; chunk cache $cache_mib MiB;" \
  "passes every $interval s${loop_dev:+; node folder on $loop_dev}"
watch_idle "idle"
status=$(node_api 1 GET /status)
cache_bytes=$(printf '%s' "$status" | sed -n 's/.*"cache_bytes":\([0-9]*\).*/\1/p')
echo "cache: ${cache_bytes:-?} bytes of $((cache_mib * 1024 * 1024))"

t0=$(now_secs)
node_stop 1
t1=$(now_secs)
awk -v a="$t0" -v b="$t1" 'BEGIN { printf "stop of the idle daemon: %.2f s\n", b - a }'
if [ -n "$loop_dev" ]; then
  # Mounted anew: nothing of the node's files stays in the page cache.
  umount "$(node_root 1)"
  mount "$loop_dev" "$(node_root 1)"
fi
node_start 1
pid=${NODE_PID[1]}
echo "started again: RSS $(rss_mib) MiB"
node_await_key 1
watch_idle "after a restart${loop_dev:+ (page cache dropped)}"
node_stop 1

#!/usr/bin/env bash
# The loss of a machine and its recovery at scale, as root:
#
#   sudo bench/loss_drill_bench.sh
#
# Starts three nodes on this machine, each in its own network namespace
# (scripts/lib/netns-network.sh), links them as peers and stores
# MORVANE_DRILL_FILES small files (1-8 KiB of text, one chunk each, 4+2
# shards: two on each machine) on node 1 through its API. Then node 1's
# machine is lost (its daemon killed, its folder removed) and rebuilt from
# its identity string and node 2 with `morvane init --identity ... --peer`,
# as a user would. Every chunk is then down to the 4 shards it needs, and
# with no fourth machine node 1 keeps the 2 rebuilt shards of each itself.
#
# Prints:
#   load       seconds until every file was stored and node 2 held a copy of
#              the manifest naming them all
#   recover    seconds of the `morvane init` that rebuilds the node
#   redundancy seconds from the rebuilt node's start until it keeps two
#              shards of every chunk again (full redundancy), and the rate in
#              chunks per second
#   passes     the node's passes meanwhile: when each began and ended, what
#              its placing stage did, from its log
#   cpu        CPU seconds of each daemon from the rebuilt node's start
#   manifest   bytes of the manifest the rebuilt node sent each peer from its
#              start until three intervals after full redundancy (its
#              "[manifest] snapshot pushed" lines; whole or as changes), and
#              the size of its manifest.db
#
# MORVANE_DRILL_FILES     files stored on node 1 (default 20000)
# MORVANE_DRILL_INTERVAL  the background cycle's interval in s (default 30,
#                         the configured default)
# MORVANE_DRILL_TIMEOUT   the bound of each wait in s (default 3600)
# MORVANE_DRILL_BIN       a directory holding morvane and morvane-daemon;
#                         without it the Release build in
#                         MORVANE_DRILL_BUILD (default build-release) is
#                         configured and built first
# MORVANE_DRILL_KEEP=1    keeps the nodes' folders (logs, stores) afterwards
#
# Needs root, ip netns, perl and curl. Everything lives in one
# directory under /tmp and four namespaces, all removed on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

files=${MORVANE_DRILL_FILES:-20000}
interval=${MORVANE_DRILL_INTERVAL:-30}
wait_limit=${MORVANE_DRILL_TIMEOUT:-3600}
build=${MORVANE_DRILL_BUILD:-build-release}

fail() {
  echo "bench/loss_drill_bench.sh: $*" >&2
  exit 1
}
[ "$(id -u)" = 0 ] || fail "needs root (network namespaces): sudo bench/loss_drill_bench.sh"
for tool in ip perl curl; do
  command -v "$tool" >/dev/null || fail "$tool is missing"
done
for n in "$files" "$interval" "$wait_limit"; do
  if ! [[ $n =~ ^[0-9]+$ ]] || ((n == 0)); then fail "'$n' is not a positive whole number"; fi
done

. scripts/lib/netns-network.sh
. scripts/lib/local-nodes.sh
. scripts/lib/generated-data.sh

. scripts/lib/build-release.sh
bench_programs MORVANE_DRILL_BIN "$build" -DMORVANE_BENCH=OFF
for program in morvane morvane-daemon; do
  [ -x "$NODES_BIN/$program" ] || fail "$NODES_BIN/$program is missing"
done

NODES_KEEP=${MORVANE_DRILL_KEEP:-0}
nodes_begin drill
netns_network_up "mvdrill-$$" 3
passphrase=$(head -c 18 /dev/urandom | base64)
for i in 1 2 3; do node_init "$i" "$passphrase" "$interval"; done
for i in 1 2 3; do node_start "$i"; done
nodes_link_all 3
n1=$(node_root 1)

secs_since() { awk -v a="$1" -v b="$(now_secs)" 'BEGIN { printf "%.1f", b - a }'; }
# Waits until the command succeeds, checking every second.
wait_until() {
  local what=$1 waited
  shift
  for ((waited = 0; waited < wait_limit; waited++)); do
    if "$@"; then return 0; fi
    sleep 1
  done
  fail "$what did not happen within ${wait_limit}s"
}

# --- node 1 stores the files ----------------------------------------------------
tree=$NODES_WORK/tree
mkdir -p "$tree"
gen_small_files "$tree" 0 "$files"
token=$(cat "$n1/identity/api_token")
queue=$NODES_WORK/queue.curl
node_queue_config "$token" "$tree" set "$queue"
t0=$(now_secs)
netns_run 1 curl -K "$queue" || fail "queueing the files failed"
# Files stored so far: the inbox stage's counts in node 1's log.
stored() {
  (($(sed -n 's/.*Inbox: \([0-9]*\) of [0-9]* queued file(s) distributed.*/\1/p' "$(node_log 1)" |
    awk '{ s += $1 } END { print s + 0 }') >= files))
}
wait_until "storing the files" stored
chunks=$files  # one chunk each
# A copy of the manifest naming every file reaches node 2.
# (a push after the inbox stage that stored the last of them)
pushed="[manifest] snapshot pushed to $(node_addr 2)"
copied() {
  awk -v p="$pushed" 'index($0, "queued file(s) distributed") { seen = 0 } index($0, p) { seen = 1 }
    END { exit !seen }' "$(node_log 1)"
}
wait_until "a copy of the manifest reaching node 2" copied
load_secs=$(secs_since "$t0")
echo "load        $files files, $chunks chunks stored and their manifest on node 2 in ${load_secs}s"
echo "shards      node 1: $(node_shard_count 1), node 2: $(node_shard_count 2), node 3: $(node_shard_count 3)"

# --- node 1's machine is lost and rebuilt ----------------------------------------
identity=$(node_client 1 id | grep -o 'morvane:v1:[^[:space:]]*' | head -n 1)
[ -n "$identity" ] || fail "morvane id printed no identity string"
kill -KILL "${NODE_PID[1]}"
wait "${NODE_PID[1]}" 2>/dev/null || true
NODE_PID[1]=""
rm -rf "$n1"
mkdir -p "$n1"
t0=$(now_secs)
netns_run 1 env MORVANE_ROOT="$n1" MORVANE_PASSPHRASE="$passphrase" MORVANE_MOUNTPOINT="$n1/mnt" NO_COLOR=1 \
  LC_ALL=C.UTF-8 LANG=C.UTF-8 LANGUAGE= "$NODES_BIN/morvane" init --identity "$identity" --peer "$(node_addr 2)" \
  >"$NODES_WORK/recover.out" 2>&1 </dev/null || fail "recovery failed: $(tail -n 5 "$NODES_WORK/recover.out")"
recover_secs=$(secs_since "$t0")
echo "recover     ${recover_secs}s: $(grep -o '[0-9]* of [0-9]* file(s) can be rebuilt[^.]*' "$NODES_WORK/recover.out" || true)"
conf="$n1/config/config.conf"
sed -i \
  -e "s|^mountpoint *=.*|mountpoint       = \"$n1/no-mount\"|" \
  -e "s|^check_interval_secs *=.*|check_interval_secs     = $interval|" \
  -e 's|^scan_mode *=.*|scan_mode          = "disabled"\nstun_servers       = []|' "$conf"
cpu0_2=$(proc_cpu_seconds "${NODE_PID[2]}")
cpu0_3=$(proc_cpu_seconds "${NODE_PID[3]}")
t0=$(now_secs)
node_start 1
nodes_link_all 3 2>/dev/null || node_client 1 peers add "$(node_addr 3)" >/dev/null 2>&1 || true

# Full redundancy: node 1 keeps two shards of every chunk again (nodes 2 and
# 3 hold two each, as many as one machine may).
full() { (($(node_shard_count 1) >= 2 * chunks)); }
wait_until "full redundancy" full
redo_secs=$(secs_since "$t0")
# The first pass waits for the background cycle's interval after the start.
first_pass=$(grep -m1 -F 'Sync: starting' "$(node_log 1)" | cut -d' ' -f1)
first_secs=$(awk -v a="$t0" -v b="$(date -d "$first_pass" +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
echo "redundancy  ${redo_secs}s after the start: $((2 * chunks)) shards of $chunks chunks kept on node 1;" \
  "the first pass began at ${first_secs}s, then" \
  "$(awk -v c="$chunks" -v s="$redo_secs" -v f="$first_secs" 'BEGIN { printf "%.0f", c / (s - f) }') chunks/s"
echo "cpu         node 1: $(proc_cpu_seconds "${NODE_PID[1]}")s," \
  "node 2: $(awk -v a="$cpu0_2" -v b="$(proc_cpu_seconds "${NODE_PID[2]}")" 'BEGIN { printf "%.1f", b - a }')s," \
  "node 3: $(awk -v a="$cpu0_3" -v b="$(proc_cpu_seconds "${NODE_PID[3]}")" 'BEGIN { printf "%.1f", b - a }')s"
# What the rebuilt node sent of its manifest from its start, counted once
# three intervals have passed after full redundancy (the pass that placed
# the last shards has ended and its changes were pushed).
sleep $((3 * interval))
for peer in 2 3; do
  ADDR=$(node_addr "$peer") perl -ne '
    if (index($_, "[manifest] snapshot pushed to $ENV{ADDR} ") >= 0 && /\((\d+) bytes sent/) { $s += $1; $n++ }
    END { printf "%.2f MB in %d push(es)\n", $s / 1e6, $n }' "$(node_log 1)" | sed "s/^/manifest    to node $peer: /"
done
manifest_file=$(find "$n1" -maxdepth 2 -name manifest.db | head -n 1)
[ -n "$manifest_file" ] && echo "            node 1's manifest.db: $(stat -c %s "$manifest_file" | awk '{ printf "%.2f MB", $1 / 1e6 }')"
echo "passes      (node 1's log)"
grep -E 'Sync: (starting|checking|checked|placed again|pass complete)|shard\(s\) recorded on this machine' \
  "$(node_log 1)" | sed 's/^/  /'

#!/usr/bin/env bash
# Recovery of a large node from its peer, as root:
#
#   sudo bench/recovery_bench.sh
#
# Starts two nodes on this machine, each in its own network namespace
# (scripts/lib/netns-network.sh), and links them as peers. Node 1's manifest
# is then filled with MORVANE_RECOVERY_FILES generated file records
# (bench/manifest_fill: the records of small files in 4+2 shards held by
# node 2; no shard is stored, the benchmark is about the manifest), and node
# 1 is started again: its background cycle sends the snapshot to node 2 in
# parts. Then node 1 is recovered from node 2 as a user would, with
# `morvane recover {its identity.conf} --peer {node 2}` while its daemon runs
# (the fetched manifest goes to the daemon through POST /admin/restore).
#
# Prints, for the snapshot's way out and back:
#   manifest   node 1's manifest.db and the snapshot node 2 keeps, in MB
#   push       seconds from node 1's start until node 2 holds the snapshot,
#              and the bytes node 1 sent meanwhile (its interface counter)
#   idle       two passes of node 1 with nothing changed, after the passes
#              that followed the push (its first prune of node 2 among
#              them): the bytes it sent, and the shards the integrity
#              check asked node 2 for (the check's budget a pass; the
#              benchmark stores no shard bytes, so every file checked
#              "cannot be read back")
#   restart    node 1 stopped and started again with nothing changed: the
#              bytes it sent until its second pass ended, its pushes, and
#              the shards its check asked for (as in `idle`)
#   recover    seconds of the whole `morvane recover`, the bytes node 2 sent
#              meanwhile, the files the restored manifest names
#   peak RSS   of the client, and of each daemon during the recovery
#              (each daemon's peak is reset just before it), in MiB
#   after      what node 1 (which keeps none of the snapshots it built, as
#              a new machine would not) sent from the recovery's start until
#              MORVANE_RECOVERY_AFTER seconds after its end: the bytes its
#              interface counted, and its "[manifest] snapshot pushed" lines
#              (how many, their bytes, how many went as changes)
#
# MORVANE_RECOVERY_FILES     files in node 1's manifest (default 100000)
# MORVANE_RECOVERY_INTERVAL  the background cycle's interval in s (default 5)
# MORVANE_RECOVERY_TIMEOUT   the bound of each wait in s (default 1800)
# MORVANE_RECOVERY_AFTER     the window watched after the recovery, in s
#                            (default 80)
# MORVANE_RECOVERY_BUILD     the Release build directory (default
#                            build-release), configured with
#                            -DMORVANE_BENCH=ON; the client, the daemon and
#                            bench/manifest_fill are built first
# MORVANE_RECOVERY_BIN       a directory holding morvane, morvane-daemon and
#                            manifest_fill to run instead (nothing is built)
# MORVANE_RECOVERY_KEEP=1    keeps the nodes' folders (logs, stores) afterwards
#
# Needs root, ip netns, script (util-linux, for the passphrase prompt) and
# GNU time. Everything lives in one directory under /tmp and two namespaces,
# all removed on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

files=${MORVANE_RECOVERY_FILES:-100000}
interval=${MORVANE_RECOVERY_INTERVAL:-5}
wait_limit=${MORVANE_RECOVERY_TIMEOUT:-1800}
after=${MORVANE_RECOVERY_AFTER:-80}
build=${MORVANE_RECOVERY_BUILD:-build-release}

fail() {
  echo "bench/recovery_bench.sh: $*" >&2
  exit 1
}
[ "$(id -u)" = 0 ] || fail "needs root (network namespaces): sudo bench/recovery_bench.sh"
for tool in ip script curl; do
  command -v "$tool" >/dev/null || fail "$tool is missing"
done
[ -x /usr/bin/time ] || fail "/usr/bin/time (GNU time) is missing"
for n in "$files" "$interval" "$wait_limit" "$after"; do
  if ! [[ $n =~ ^[0-9]+$ ]] || ((n == 0)); then fail "'$n' is not a positive whole number"; fi
done

. scripts/lib/netns-network.sh
. scripts/lib/local-nodes.sh

if [ -n "${MORVANE_RECOVERY_BIN:-}" ]; then
  [ -d "$MORVANE_RECOVERY_BIN" ] || fail "MORVANE_RECOVERY_BIN: $MORVANE_RECOVERY_BIN is not a directory"
  NODES_BIN=$(cd "$MORVANE_RECOVERY_BIN" && pwd)
  fill="$NODES_BIN/manifest_fill"
else
  # Only what the run uses: the client, the daemon and the manifest filler.
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVANE_TESTS=OFF -DMORVANE_BENCH=ON >/dev/null
  cmake --build "$build" --target morvane morvane-daemon manifest_fill >/dev/null
  NODES_BIN="$repo/$build/node-bin"
  mkdir -p "$NODES_BIN"
  install -m 755 "$build/src/cli/morvane" "$build/src/daemon/morvane-daemon" "$NODES_BIN/"
  fill="$repo/$build/bench/manifest_fill"
fi
for program in "$NODES_BIN/morvane" "$NODES_BIN/morvane-daemon" "$fill"; do
  [ -x "$program" ] || fail "$program is missing"
done

NODES_KEEP=${MORVANE_RECOVERY_KEEP:-0}
nodes_begin recovery
netns_network_up "mvrecov-$$" 2
passphrase=$(head -c 18 /dev/urandom | base64)
node_init 1 "$passphrase" "$interval"
node_init 2 "$passphrase" "$interval"
node_start 1
node_start 2
nodes_link_all 2
n1=$(node_root 1)
n2=$(node_root 2)

mb() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1e6 }'; }
secs_since() { awk -v a="$1" -v b="$(now_secs)" 'BEGIN { printf "%.1f", b - a }'; }
counter() { netns_run "$1" cat "/sys/class/net/eth0/statistics/$2"; }
# Resets a process's peak resident memory to what it holds now.
reset_peak() { echo 5 >"/proc/$1/clear_refs"; }
# Waits until node 1's log has `count` lines with the text.
wait_log() {
  local text=$1 count=$2 waited
  for ((waited = 0; waited < wait_limit * 10; waited++)); do
    if (($(grep -cF -- "$text" "$(node_log 1)" || true) >= count)); then return 0; fi
    sleep 0.1
  done
  fail "node 1 did not log '$text' within ${wait_limit}s; its last lines: $(tail -n 5 "$(node_log 1)")"
}

# --- node 1 grows to many files -----------------------------------------------
# Node 2 records their shards as hosted, so that the recovered node finds
# them where its copy says they are (a real loss moves nothing either).
node_stop 1
node_stop 2
peer_id=$(sed -n 's/^peer_id *= *"\(.*\)"$/\1/p' "$n1/identity/identity.conf" | head -n 1)
[ -n "$peer_id" ] || fail "node 1's identity.conf names no peer id"
MORVANE_FILL_HOSTED_DB="$n2/data/quota.db" "$fill" "$n1/data/manifest.db" "$peer_id" "$files" "$(node_addr 2)" \
  >"$NODES_WORK/fill.out" 2>&1 || fail "manifest_fill failed: $(tail -n 3 "$NODES_WORK/fill.out")"
node_start 2
manifest_bytes=$(stat -c %s "$n1/data/manifest.db")
pushed="[manifest] snapshot pushed to $(node_addr 2)"
already=$(grep -cF -- "$pushed" "$(node_log 1)" || true)
sent0=$(counter 1 tx_bytes)
t0=$(now_secs)
: >"$n1/daemon.out"  # node_start waits for its start-up line there
node_start 1
wait_log "$pushed" $((already + 1))
push_secs=$(secs_since "$t0")
push_sent=$(($(counter 1 tx_bytes) - sent0))
snapshot_bytes=$(find "$n2" -path '*/manifests/*' -name '*.bin' -printf '%s\n' | sort -n | tail -n 1)

# The shards the integrity check asked the peer for in node 1's log after
# line `from`.
checked_shards() {
  tail -n +"$(($1 + 1))" "$(node_log 1)" | sed -n 's/.*Sync: checked [0-9]* file(s), \([0-9]*\) shard(s).*/\1/p' |
    awk '{ n += $1 } END { printf "%d", n }'
}

# --- node 1 runs on with nothing changed ----------------------------------------
# Two passes after the push: node 1 prunes node 2 once, as a node that ran
# a while did (a restart right after the first push would be that node's
# first prune); then two passes are measured.
passes_done=$(grep -cF -- "Sync: pass complete" "$(node_log 1)" || true)
wait_log "Sync: pass complete" $((passes_done + 2))
passes_done=$((passes_done + 2))
idle_lines=$(wc -l <"$(node_log 1)")
sent0=$(counter 1 tx_bytes)
wait_log "Sync: pass complete" $((passes_done + 2))
idle_sent=$(($(counter 1 tx_bytes) - sent0))
idle_checked=$(checked_shards "$idle_lines")

# --- node 1 restarts with nothing changed -------------------------------------
passes_done=$(grep -cF -- "Sync: pass complete" "$(node_log 1)" || true)
restart_lines=$(wc -l <"$(node_log 1)")
node_stop 1
sent0=$(counter 1 tx_bytes)
: >"$n1/daemon.out"
node_start 1
wait_log "Sync: pass complete" $((passes_done + 2))
restart_sent=$(($(counter 1 tx_bytes) - sent0))
restart_pushes=$(tail -n +"$((restart_lines + 1))" "$(node_log 1)" |
  { grep -F -- "[manifest] snapshot pushed" || true; } | sed -n 's/.*(\([0-9]*\) bytes sent.*/\1/p' |
  awk '{ n++; b += $1 } END { printf "%d push(es), %.1f KB", n, b / 1e3 }')
restart_checked=$(checked_shards "$restart_lines")

# --- node 1 is recovered from node 2 ------------------------------------------
cp "$n1/identity/identity.conf" "$NODES_WORK/node1-identity.conf"
# As on a new machine, node 1 keeps none of the snapshots it built.
rm -rf "$n1/data/manifest.snapshot" "$n1/data/manifest.snapshot.db" "$n1/data/manifest.snapshot.maps"
reset_peak "${NODE_PID[1]}"
reset_peak "${NODE_PID[2]}"
sent0=$(counter 2 tx_bytes)
log_lines=$(wc -l <"$(node_log 1)")
node1_sent0=$(counter 1 tx_bytes)
t0=$(now_secs)
# The passphrase prompt reads a terminal: `script` gives the client one, and
# the second line confirms that the node's manifest is replaced.
printf '%s\nyes\n' "$passphrase" |
  netns_run 1 script -qec "env MORVANE_ROOT='$n1' NO_COLOR=1 LC_ALL=C.UTF-8 LANG=C.UTF-8 LANGUAGE= \
    /usr/bin/time -f '%M' -o '$NODES_WORK/client.rss' '$NODES_BIN/morvane' recover \
    '$NODES_WORK/node1-identity.conf' --peer '$(node_addr 2)'" /dev/null >"$NODES_WORK/recover.out" 2>&1 ||
  fail "recover failed: $(tail -n 5 "$NODES_WORK/recover.out")"
recover_secs=$(secs_since "$t0")
recover_sent=$(($(counter 2 tx_bytes) - sent0))
found=$(grep -o '[0-9]* file(s) found' "$NODES_WORK/recover.out" | head -n 1 | cut -d' ' -f1)
client_mib=$(awk '/^[0-9]+$/ { printf "%.0f", $1 / 1024 }' "$NODES_WORK/client.rss")
node1_peak=$(proc_peak_mib "${NODE_PID[1]}")
node2_peak=$(proc_peak_mib "${NODE_PID[2]}")

# --- what the recovered node sends next ---------------------------------------
sleep "$after"
after_sent=$(($(counter 1 tx_bytes) - node1_sent0))
# No push within the window is an answer too (a loaded machine), not a failure.
pushes=$(tail -n +"$((log_lines + 1))" "$(node_log 1)" | { grep -F -- "[manifest] snapshot pushed" || true; } |
  sed -n 's/.*(\([0-9]*\) bytes sent\(.*\); snapshot.*/\1 \2/p' |
  awk '{ n++; b += $1; if ($2 == "as") c++ } END { printf "%d push(es), %.3f MB, %d as changes", n, b / 1e6, c }')

printf '%-10s %s\n' \
  files "$files (restored manifest names ${found:-?})" \
  manifest "manifest.db $(mb "$manifest_bytes") MB, snapshot on node 2 $(mb "${snapshot_bytes:-0}") MB" \
  push "${push_secs} s, node 1 sent $(mb "$push_sent") MB" \
  idle "two passes with nothing changed, node 1 sent $((idle_sent / 1000)) KB; its check asked for ${idle_checked} shard(s)" \
  restart "two passes after a restart with nothing changed, node 1 sent $((restart_sent / 1000)) KB: ${restart_pushes}; its check asked for ${restart_checked} shard(s)" \
  recover "${recover_secs} s, node 2 sent $(mb "$recover_sent") MB" \
  "peak RSS" "client ${client_mib} MiB, node 1 daemon ${node1_peak} MiB, node 2 daemon ${node2_peak} MiB" \
  after "${after} s after the recovery, node 1 sent $(mb "$after_sent") MB: ${pushes}"
node_stop 1
node_stop 2

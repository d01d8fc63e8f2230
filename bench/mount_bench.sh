#!/usr/bin/env bash
# The mount against the API alone, in one run, on one local node: sequential
# write and read of one large file, and a small-file workload, through the
# mount and through the daemon's API directly. Prints MiB/s, files/s and the
# ratio mount / API. A write counts until the synchronisation pass that
# uploads it has ended (POST /sync), for both roads.
#
#   bench/mount_bench.sh [build directory]      (default build-release)
#
# "read again" is the large file read a second time through the mount while
# its read cache holds it (the kernel's round trips alone), against the same
# bytes read from a plain local file; the API column holds the local file.
#
# MORVANE_BENCH_MB (default 1024) sizes the large file, MORVANE_BENCH_FILES
# (default 1000) the number of 4 KiB files. MORVANE_BENCH_BIN, a directory
# holding morvane-daemon and mount_morvane, runs those instead of the build
# directory's. MORVANE_BENCH_SMOKE=1 makes a short run (4 MiB, 20 files, the
# page cache left alone) that only shows the figures come out. Needs
# /dev/fuse and fusermount3.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-release}
smoke=${MORVANE_BENCH_SMOKE:-0}
if [ "$smoke" = 1 ]; then
  mb=${MORVANE_BENCH_MB:-4}
  files=${MORVANE_BENCH_FILES:-20}
else
  mb=${MORVANE_BENCH_MB:-1024}
  files=${MORVANE_BENCH_FILES:-1000}
fi
api_port=${MORVANE_BENCH_API_PORT:-17475}
p2p_port=${MORVANE_BENCH_P2P_PORT:-17474}
if [ -n "${MORVANE_BENCH_BIN:-}" ]; then
  daemon_bin=$MORVANE_BENCH_BIN/morvane-daemon
  mount_bin=$MORVANE_BENCH_BIN/mount_morvane
else
  daemon_bin=$build/src/daemon/morvane-daemon
  mount_bin=$build/src/mount/mount_morvane
fi

root=$(mktemp -d /tmp/morvane-bench-XXXXXX)
# The files handed to the daemon by path (it takes them from /tmp/morvane_*),
# in a directory of this run's own.
xfer=$(mktemp -d /tmp/morvane_bench.XXXXXX)
export MORVANE_ROOT=$root
api="http://127.0.0.1:$api_port"
mnt=$root/mnt
mkdir -p "$mnt" "$root/config"
# The daemon's defaults, with nothing sent off this machine: no local
# discovery, no external-address probe.
cat >"$root/config/config.conf" <<EOF
[node]
peer_id = "unknown"
listen_host = "127.0.0.1"
listen_port = $p2p_port
api_host = "127.0.0.1"
api_port = $api_port

[storage]
contributed_gb = 10

[mount]
mountpoint = "$mnt"
cache_mb = 256
fuse_allow_other = false

[crypto]
argon2_memory_kb = 65536
argon2_iterations = 3
argon2_parallelism = 4

[erasure]
data_shards = 10
parity_shards = 4

[network]
chunk_size_bytes = 4194304
connection_timeout_secs = 10
check_interval_secs = 3600

[discovery]
scan_mode = "disabled"
auto_add = false
stun_servers = []
EOF

daemon_pid=""
mount_pid=""
cleanup() {
  if [ -n "$mount_pid" ]; then fusermount3 -u "$mnt" 2>/dev/null || fusermount3 -u -z "$mnt" 2>/dev/null || true; fi
  if [ -n "$daemon_pid" ]; then
    curl -s -X POST -H "Authorization: Bearer ${token:-}" "$api/shutdown" >/dev/null 2>&1 || true
    for _ in $(seq 100); do kill -0 "$daemon_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$daemon_pid" 2>/dev/null || true
  fi
  rm -rf "$root" "$xfer"
}
trap cleanup EXIT

now() { date +%s.%N; }
rate() { awk -v n="$1" -v s="$2" -v e="$3" 'BEGIN { d = e - s; if (d <= 0) d = 1e-9; printf "%.1f", n / d }'; }
# The mount program's CPU seconds (user + system) and minor page faults so far.
mount_cpu() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f %d", ($14 + $15) / hz, $10 }' "/proc/$mount_pid/stat"; }
cost() { awk -v a="$1" -v b="$2" -v c="$3" -v d="$4" 'BEGIN { printf "%.2f CPU s, %d faults", c - a, d - b }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) print "n/a"; else printf "%.2f", a / b }'; }

"$daemon_bin" --listen "127.0.0.1:$p2p_port" --api "127.0.0.1:$api_port" >"$root/daemon.out" 2>&1 &
daemon_pid=$!
for _ in $(seq 100); do
  [ -s "$root/identity/api_token" ] && curl -sf -o /dev/null -H "Authorization: Bearer $(cat "$root/identity/api_token")" "$api/status" && break
  sleep 0.2
done
token=$(cat "$root/identity/api_token")
auth=(-H "Authorization: Bearer $token")
call() { curl -sf "${auth[@]}" "$@" >/dev/null; }
json() { call -H 'Content-Type: application/json' -X POST -d "$2" "$api$1"; }
# POST /sync answers "running" when the pass outlasts its wait; ask again
# (which waits for that pass and one more) until a pass has ended, for at
# most an hour.
sync_pass() {
  local until=$((SECONDS + 3600))
  until curl -sf "${auth[@]}" -X POST "$api/sync" --max-time 3600 | grep -q '"ok"'; do
    if ((SECONDS >= until)); then
      echo "no synchronisation pass ended within an hour" >&2
      return 1
    fi
    sleep 0.1
  done
}

key=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
json /session/key "{\"key_hex\":\"$key\",\"verifier_hex\":\"\"}"

MORVANE_SESSION_READY=1 "$mount_bin" --mountpoint "$mnt" --api "$api" >"$root/mount.out" 2>&1 &
mount_pid=$!
for _ in $(seq 300); do grep -q " $mnt fuse" /proc/mounts && break; sleep 0.1; done
grep -q " $mnt fuse" /proc/mounts || { echo "the mount did not appear:" >&2; cat "$root/mount.out" >&2; exit 1; }

big=$root/big.bin
head -c "$((mb << 20))" /dev/urandom >"$big"
small=$root/small.bin
head -c 4096 /dev/urandom >"$small"

# ---- large file ----
c0=$(mount_cpu)
s=$(now); cp "$big" "$mnt/big.bin"; copied=$(now); sync_pass; e=$(now)
c1=$(mount_cpu)
mount_copy=$(awk -v s="$s" -v c="$copied" -v e="$e" 'BEGIN { printf "%.2f s of %.2f s", c - s, e - s }')
mount_write=$(rate "$mb" "$s" "$e")
s=$(now); cp "$big" "$xfer/big"; json /files/queue "{\"local_path\":\"$xfer/big\",\"virtual_path\":\"api/big.bin\"}"; copied=$(now); sync_pass; e=$(now)
api_copy=$(awk -v s="$s" -v c="$copied" -v e="$e" 'BEGIN { printf "%.2f s of %.2f s", c - s, e - s }')
api_write=$(rate "$mb" "$s" "$e")

# Both reads start with the writes' dirty pages on disk, so that neither
# pays for the other's write-back.
# The large file read through the mount: its rate and the mount program's
# cost, in read_rate and read_cost.
read_through_mount() {
  local c0 c1 s e
  c0=$(mount_cpu); s=$(now); cat "$mnt/big.bin" >/dev/null; e=$(now); c1=$(mount_cpu)
  # shellcheck disable=SC2086
  read_rate=$(rate "$mb" "$s" "$e") read_cost=$(cost $c0 $c1)
}
sync
read_through_mount
mount_read=$read_rate mount_read_cost=$read_cost
sync
s=$(now)
call -G "$api/files/pull" --data-urlencode "virtual_path=api/big.bin" --data-urlencode "dest_path=$xfer/out"
cat "$xfer/out" >/dev/null
e=$(now)
api_read=$(rate "$mb" "$s" "$e")

# The kernel's part alone: the file again while the mount's read cache holds
# it, against the pulled file read straight, both with the page cache dropped
# first where we may (root; not in a short run, which leaves the machine's
# cache alone).
drop_page_cache() {
  [ "$smoke" = 1 ] || echo 1 >/proc/sys/vm/drop_caches 2>/dev/null || true
}
drop_page_cache
read_through_mount
mount_reread=$read_rate mount_reread_cost=$read_cost
drop_page_cache
s=$(now); cat "$xfer/out" >/dev/null; e=$(now)
local_read=$(rate "$mb" "$s" "$e")
rm -f "$xfer/out"

# ---- small files ----
# Two forms of each road. "a process per file" starts a cp, cat or curl for
# every file, as a shell loop does; on a busy machine the process start-ups
# outweigh the system's own cost. "one process" moves the whole set with one
# program, as a copy of a source tree does: one cp or cat through the mount,
# one curl that sends every request over one kept connection for the API.
mkdir "$mnt/small"
s=$(now); for i in $(seq "$files"); do cp "$small" "$mnt/small/$i"; done; sync_pass; e=$(now)
mount_small_write=$(rate "$files" "$s" "$e")
s=$(now)
for i in $(seq "$files"); do
  cp "$small" "$xfer/small_$i"
  json /files/queue "{\"local_path\":\"$xfer/small_$i\",\"virtual_path\":\"api/small/$i\"}"
done
sync_pass; e=$(now)
api_small_write=$(rate "$files" "$s" "$e")

s=$(now); for i in $(seq "$files"); do cat "$mnt/small/$i" >/dev/null; done; e=$(now)
mount_small_read=$(rate "$files" "$s" "$e")
s=$(now)
for i in $(seq "$files"); do
  call -G "$api/files/pull" --data-urlencode "virtual_path=api/small/$i" --data-urlencode "dest_path=$xfer/r"
  cat "$xfer/r" >/dev/null; rm -f "$xfer/r"
done
e=$(now)
api_small_read=$(rate "$files" "$s" "$e")

# One process a road. The files to copy and curl's request lists are made
# before the clock starts.
tree=$root/small_tree
mkdir "$tree"
for i in $(seq "$files"); do cp "$small" "$tree/$i"; done
# curl configs of one request per file (the token stays in the 0700 root).
for i in $(seq "$files"); do
  [ "$i" -gt 1 ] && echo next
  echo "url = \"$api/files/queue\""
  printf 'header = "Authorization: Bearer %s"\nheader = "Content-Type: application/json"\n' "$token"
  echo "data = \"{\\\"local_path\\\":\\\"$xfer/tree/$i\\\",\\\"virtual_path\\\":\\\"api/tree/$i\\\"}\""
  printf 'fail\nsilent\noutput = "/dev/null"\n'
done >"$root/queue.curl"
for i in $(seq "$files"); do
  [ "$i" -gt 1 ] && echo next
  echo "url = \"$api/files/pull?virtual_path=api%2Ftree%2F$i&dest_path=${xfer//\//%2F}%2Fpulled%2F$i\""
  printf 'header = "Authorization: Bearer %s"\nfail\nsilent\noutput = "/dev/null"\n' "$token"
done >"$root/pull.curl"

mkdir "$mnt/tree"
s=$(now); cp -r "$tree/." "$mnt/tree/"; sync_pass; e=$(now)
mount_tree_write=$(rate "$files" "$s" "$e")
s=$(now); cp -r "$tree" "$xfer/tree"; curl -K "$root/queue.curl"; sync_pass; e=$(now)
api_tree_write=$(rate "$files" "$s" "$e")
rm -rf "$xfer/tree"

sync
s=$(now); (cd "$mnt/tree" && cat $(seq "$files") >/dev/null); e=$(now)
mount_tree_read=$(rate "$files" "$s" "$e")
s=$(now); curl -K "$root/pull.curl"; (cd "$xfer/pulled" && cat $(seq "$files") >/dev/null); e=$(now)
api_tree_read=$(rate "$files" "$s" "$e")
rm -rf "$xfer/pulled"

printf '%-28s %12s %12s %8s\n' "workload" "mount" "API" "ratio"
printf '%-28s %12s %12s %8s\n' "write ${mb} MiB (MiB/s)" "$mount_write" "$api_write" "$(ratio "$mount_write" "$api_write")"
printf '%-28s %12s %12s %8s\n' "read ${mb} MiB (MiB/s)" "$mount_read" "$api_read" "$(ratio "$mount_read" "$api_read")"
printf '%-28s %12s %12s %8s\n' "read again, cached (MiB/s)" "$mount_reread" "$local_read" "$(ratio "$mount_reread" "$local_read")"
printf '%-28s %12s %12s %8s\n' "  (a process per file)" "" "" ""
printf '%-28s %12s %12s %8s\n' "write ${files} x 4 KiB (files/s)" "$mount_small_write" "$api_small_write" "$(ratio "$mount_small_write" "$api_small_write")"
printf '%-28s %12s %12s %8s\n' "read ${files} x 4 KiB (files/s)" "$mount_small_read" "$api_small_read" "$(ratio "$mount_small_read" "$api_small_read")"
printf '%-28s %12s %12s %8s\n' "  (one process)" "" "" ""
printf '%-28s %12s %12s %8s\n' "write ${files} x 4 KiB (files/s)" "$mount_tree_write" "$api_tree_write" "$(ratio "$mount_tree_write" "$api_tree_write")"
printf '%-28s %12s %12s %8s\n' "read ${files} x 4 KiB (files/s)" "$mount_tree_read" "$api_tree_read" "$(ratio "$mount_tree_read" "$api_tree_read")"
# shellcheck disable=SC2086
echo "large write, copy and queue: mount $mount_copy, API $api_copy"
echo "mount program, large write: $(cost $c0 $c1); large read: $mount_read_cost; read again: $mount_reread_cost"

# shellcheck shell=bash
# Whole nodes inside the namespaces of netns-network.sh, driven by the real
# client: made unattended with `morvane init`, started, linked as peers,
# measured and stopped. Sourced by scripts/demo-network,
# bench/system_bench.sh, bench/scale_bench.sh and bench/loss_drill_bench.sh
# after netns-network.sh.
#
# Set before use:
#   NODES_BIN   directory holding morvane, morvane-daemon and mount_morvane
#   NODES_WORK  directory under which each node's MORVANE_ROOT is made
#
# Each daemon keeps the default ports (peer 7474, API 127.0.0.1:7475): every
# namespace has its own loopback.

NODES_BIN=${NODES_BIN:-}
NODES_WORK=${NODES_WORK:-}
NODES_PEER_PORT=7474
declare -a NODE_PID=()

# Makes NODES_WORK, a directory of root's own under /tmp whose name begins
# with "morvane_{name}." (files in it are transfer files the daemons accept),
# and arms nodes_teardown for the script's exit, Ctrl-C and SIGTERM.
nodes_begin() {
  NODES_WORK=$(mktemp -d "/tmp/morvane_$1.XXXXXX")
  trap nodes_teardown EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# Ends every process in the namespaces and removes them, runs the caller's
# nodes_teardown_hook when it has one, removes NODES_WORK (kept when
# NODES_KEEP is 1) and exits with the script's status.
nodes_teardown() {
  local status=$?
  trap - EXIT INT TERM
  netns_network_down 5
  if declare -F nodes_teardown_hook >/dev/null; then nodes_teardown_hook || true; fi
  if [ "${NODES_KEEP:-0}" = 1 ]; then
    echo "Node files kept in $NODES_WORK"
  else
    rm -rf "$NODES_WORK"
  fi
  exit "$status"
}

node_root() { printf '%s/node%s\n' "$NODES_WORK" "$1"; }
node_addr() { printf '%s:%s\n' "$(netns_node_ip "$1")" "$NODES_PEER_PORT"; }
node_log() { printf '%s/logs/daemon.log\n' "$(node_root "$1")"; }
node_chunks() { printf '%s/data/chunks\n' "$(node_root "$1")"; }

# The client of node i, in English and without colours.
node_client() {
  local i=$1
  shift
  netns_run "$i" env MORVANE_ROOT="$(node_root "$i")" NO_COLOR=1 LC_ALL=C.UTF-8 LANG=C.UTF-8 \
    LANGUAGE= "$NODES_BIN/morvane" "$@"
}

# One API request to node i's daemon with its token; prints the body and
# fails on an HTTP error. Extra arguments go to curl.
node_api() {
  local i=$1 method=$2 path=$3
  shift 3
  local token
  token=$(cat "$(node_root "$i")/identity/api_token") || return 1
  netns_run "$i" curl -sS --fail --max-time 600 -X "$method" \
    -H "Authorization: Bearer $token" "$@" "http://127.0.0.1:7475$path"
}

# Makes node i with `morvane init` in its unattended form (the passphrase
# from MORVANE_PASSPHRASE, session.key written so the daemon holds the key
# from its start), then sets the background cycle's interval to `interval`
# seconds, turns local discovery and the external-address probe off (the
# nodes know each other by address and have no way out anyway) and moves the
# mount point to a path that does not exist, so the daemon mounts nothing.
# With a fourth argument `mount`, the mount point stays where init made it
# ({node root}/mnt) and the daemon mounts the files there when it starts,
# inside the mount namespace `ip netns exec` gives it (node_mount_pid).
# init makes and marks the node's mount point inside the node's own folder,
# so nothing of a thrown-away node is left outside it.
node_init() {
  local i=$1 passphrase=$2 interval=$3 mount=${4:-}
  local root mountpoint
  root=$(node_root "$i")
  mountpoint="$root/no-mount"
  if [ "$mount" = mount ]; then mountpoint="$root/mnt"; fi
  mkdir -p "$root"
  netns_run "$i" env MORVANE_ROOT="$root" MORVANE_PASSPHRASE="$passphrase" MORVANE_MOUNTPOINT="$root/mnt" NO_COLOR=1 \
    LC_ALL=C.UTF-8 LANG=C.UTF-8 LANGUAGE= "$NODES_BIN/morvane" init >"$root/init.out" 2>&1 || {
    cat "$root/init.out" >&2
    return 1
  }
  local conf="$root/config/config.conf"
  sed -i \
    -e "s|^mountpoint *=.*|mountpoint       = \"$mountpoint\"|" \
    -e "s|^check_interval_secs *=.*|check_interval_secs     = $interval|" \
    -e 's|^scan_mode *=.*|scan_mode          = "disabled"\nstun_servers       = []|' \
    "$conf"
  if ! grep -q '^stun_servers' "$conf" || ! grep -q "^check_interval_secs *= $interval\$" "$conf"; then
    echo "node $i: config.conf does not have the expected lines" >&2
    return 1
  fi
}

# Starts node i's daemon in its namespace and waits (at most 60 s) for its
# start-up line. The daemon's pid lands in NODE_PID[i].
node_start() {
  local i=$1 root waited
  root=$(node_root "$i")
  # Emptied here, not only by the redirection below: that one runs in the
  # forked shell, which the wait below may outrun and find the start-up line
  # of an earlier run of this node.
  : >"$root/daemon.out"
  # A plain command, not a function, in the background: the forked shell
  # execs it, and `ip netns exec` and env exec the daemon in turn, so $! is
  # the daemon itself.
  ip netns exec "$(netns_node_ns "$i")" env MORVANE_ROOT="$root" NO_COLOR=1 \
    "$NODES_BIN/morvane-daemon" >"$root/daemon.out" 2>"$root/daemon.err" </dev/null &
  NODE_PID[i]=$!
  for ((waited = 0; waited < 600; waited++)); do
    if grep -q "^Daemon started" "$root/daemon.out" 2>/dev/null; then
      if [ "$(cat "/proc/${NODE_PID[i]}/comm" 2>/dev/null)" != morvane-daemon ]; then
        echo "node $i: process ${NODE_PID[i]} is not the daemon" >&2
        return 1
      fi
      return 0
    fi
    if ! kill -0 "${NODE_PID[$i]}" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "node $i: the daemon did not start; its last lines:" >&2
  tail -n 20 "$root/daemon.err" >&2
  return 1
}

# Waits (at most 30 s) until node i's daemon holds the session key from the
# session.key node_init wrote: it reads the file shortly after its start-up
# line, and a push needs the key.
node_await_key() {
  local i=$1 waited
  for ((waited = 0; waited < 300; waited++)); do
    grep -qF "Session key loaded" "$(node_log "$i")" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "node $i: the daemon did not load its session key within 30 s" >&2
  return 1
}

# Waits (at most 60 s) until node i's daemon has mounted its files (node_init
# with `mount`) and prints the mount program's pid. The mount lives in the
# daemon's own mount namespace: reach it with `nsenter -t {pid} -m`.
node_mount_pid() {
  local i=$1 root pid waited
  root=$(node_root "$i")
  for ((waited = 0; waited < 600; waited++)); do
    pid=$(sed -n 's/.*\[autostart\] mount_morvane started (pid=\([0-9]*\)).*/\1/p' "$(node_log "$i")" 2>/dev/null |
      tail -n 1)
    if [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = mount_morvane ] &&
      awk -v m="$root/mnt" '$2 == m && $3 ~ /^fuse/ { found = 1 } END { exit !found }' "/proc/$pid/mounts"; then
      echo "$pid"
      return 0
    fi
    sleep 0.1
  done
  echo "node $i: its files were not mounted at $root/mnt; the last lines of its logs:" >&2
  tail -n 10 "$(node_log "$i")" "$root/logs/mount.log" >&2 2>/dev/null || true
  return 1
}

# Stops node i's daemon through its API and waits (at most 20 s) for it to
# end; SIGKILL after that.
node_stop() {
  local i=$1 pid=${NODE_PID[$1]:-} waited
  [ -n "$pid" ] || return 0
  node_api "$i" POST /shutdown >/dev/null 2>&1 || true
  for ((waited = 0; waited < 200; waited++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  NODE_PID[i]=""
}

# Links nodes 1..count in a full mesh with `morvane peers add` (each node adds
# the ones after it; the added node adds the adder in return), then waits (at
# most 30 s) until every node lists all others.
nodes_link_all() {
  local count=$1 i j waited listed
  for ((i = 1; i <= count; i++)); do
    for ((j = i + 1; j <= count; j++)); do
      node_client "$i" peers add "$(node_addr "$j")" >/dev/null || {
        echo "node $i could not add node $j" >&2
        return 1
      }
    done
  done
  for ((i = 1; i <= count; i++)); do
    for ((waited = 0; ; waited++)); do
      listed=$(node_api "$i" GET /peers | grep -o '"addr"' | wc -l)
      ((listed >= count - 1)) && break
      if ((waited >= 300)); then
        echo "node $i lists $listed peer(s) instead of $((count - 1))" >&2
        return 1
      fi
      sleep 0.1
    done
  done
}

# Shard files in node i's chunk store (own shards kept locally and shards
# held for others; not the cached chunks nor manifest snapshots).
node_shard_count() {
  find "$(node_chunks "$1")" -mindepth 2 -maxdepth 2 -type f ! -name '*.enc' \
    ! -path '*/manifests/*' 2>/dev/null | wc -l
}

# Empties node i's chunk cache (the whole encrypted chunks kept by the
# uploader): later reads rebuild each chunk from its shards on the peers.
# The store opens its files per call, so this is safe while the daemon runs.
node_drop_cache() {
  find "$(node_chunks "$1")" -mindepth 2 -maxdepth 2 -type f -name '*.enc' -delete
}

# CPU seconds (user + system) a process has used so far.
proc_cpu_seconds() {
  local ticks
  ticks=$(getconf CLK_TCK)
  awk -v t="$ticks" '{ sub(/^.*\) /, ""); printf "%.1f\n", ($12 + $13) / t }' "/proc/$1/stat"
}

# A process's peak resident memory in MiB (VmHWM).
proc_peak_mib() {
  awk '/^VmHWM:/ { printf "%.0f\n", $2 / 1024 }' "/proc/$1/status"
}

# Seconds since the epoch with nanoseconds, for throughput figures.
now_secs() { date +%s.%N; }

# MB/s (10^6 bytes) of `bytes` moved in `secs` seconds.
mb_per_sec() { awk -v b="$1" -v s="$2" 'BEGIN { if (s <= 0) s = 1e-9; printf "%.1f\n", b / 1e6 / s }'; }

# Samples the resident memory of process $1 every 0.2 s into file $2 (its
# peak in KiB) until the process ends; sets rss_sampler to the sampler's pid.
start_rss_sampler() {
  local pid=$1 file=$2
  echo 0 >"$file"
  (
    peak=0
    while kill -0 "$pid" 2>/dev/null; do
      now=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
      if ((now > peak)); then
        peak=$now
        echo "$peak" >"$file"
      fi
      sleep 0.2
    done
  ) &
  rss_sampler=$!
}

# Writes to the file `conf` a curl config (for `curl -K conf`) that queues
# every file under `tree` to a node's API as "<dest>/<its path under tree>",
# one request each, authorised with `token`; the config holds the token, so
# only its owner may read it.
node_queue_config() {
  local token=$1 tree=$2 dest=$3 conf=$4 first=1 f
  (umask 077 && : >"$conf")
  while IFS= read -r f; do
    ((first)) || echo next
    first=0
    printf 'url = "http://127.0.0.1:7475/files/queue"\nheader = "Authorization: Bearer %s"\n' "$token"
    printf 'header = "Content-Type: application/json"\nfail\nsilent\nshow-error\noutput = "/dev/null"\n'
    printf 'data = "{\\"local_path\\":\\"%s\\",\\"virtual_path\\":\\"%s\\"}"\n' "$f" "$dest/${f#"$tree"/}"
  done < <(find "$tree" -type f | sort) >>"$conf"
}

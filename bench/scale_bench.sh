#!/usr/bin/env bash
# A node that grows to many small files, as root:
#
#   sudo bench/scale_bench.sh
#
# Starts two nodes on this machine, each in its own network namespace
# (scripts/lib/netns-network.sh), links them as peers, and grows node 1 to
# MORVANE_SCALE_FILES small files (1-8 KiB of text each, in folders of 1,000)
# in steps, copying each step's new files into node 1's mount with one `cp -r`,
# as a user would (or queueing them through its API). After each step it waits
# for a synchronisation pass to end, leaves both nodes idle for a fixed window,
# then times the everyday commands and prints one row of the table below. The
# table grows as the run goes; a step that passes the time budget is the last.
#
# Columns (n1 is the node that grows, n2 its peer):
#   files      files stored on node 1 after the step
#   cp f/s     files per second of the step's copy (or queue requests)
#   sync f/s   the same, counted until a requested pass over them has ended
#   inbox      files still waiting in node 1's inbox when the copy ended
#   mdb MiB    node 1's manifest.db (with its -wal)
#   snap MiB   the manifest snapshots node 2 holds (chunks/manifests)
#   passes     passes that ended during the step (from daemon.log), then
#              the seconds of the last and the longest; "+Ns": one still
#              running, for N s
#   cpu% n1/n2 each daemon's CPU over the idle window (100 = one core)
#   conns      TCP connections opened between the two nodes in the step
#              (node 2's namespace counters: it has no other clients)
#   TW n1/n2   sockets in TIME_WAIT in each namespace at the window's end
#   fails      "Cannot reach" lines in node 1's log during the step
#   ERR        ERROR lines in node 1's log during the step
#   ls, status, st.sync   seconds of `morvane ls`, `status`, `status sync`
#   ls -l      seconds of `ls -l` of one 1,000-file folder through the mount
#   find, du   seconds of `find` and `du -s` of the whole mount
#   rm -r      seconds of `rm -r` of a folder of MORVANE_SCALE_RM_FILES files
#              through the mount (made again, untimed, for the next step)
#   push, pull seconds of `morvane push` and `pull` of one 1 MiB file
#   shards n1/n2  shard files in each node's store (node 1's own kept here,
#              and those node 2 holds for it)
#   RSS n1/n2/m  resident MiB of the two daemons and node 1's mount program
#   disk n1/n2 MiB used by each node's folder (du), against
#   data       MiB of file data node 1 stores; x = n1's disk / data
#   log KiB    KiB written to node 1's daemon.log in the step
#   mfst MB    manifest bytes node 1 sent its peer in the step (its
#              "[manifest] snapshot pushed" lines: whole or as changes),
#              with the push that follows the step's commands (what a load
#              left waits until no file has arrived for an interval)
#   1f KB      manifest bytes node 1 sent after the step for one small file
#              pushed alone (until the push that follows it, at most two
#              intervals and a half)
# A command that outlives MORVANE_SCALE_TIMEOUT prints "t/o", one that
# fails "err" (its words go to the run's errors.log).
#
# MORVANE_SCALE_FILES     the last step's file count (default 100000)
# MORVANE_SCALE_STEPS     the steps, in files (default
#                         "1000 5000 10000 20000 50000 100000"); steps above
#                         MORVANE_SCALE_FILES are left out, and it is the last
# MORVANE_SCALE_ROAD      mount (default) or api: the files are queued with
#                         one POST /files/queue each, over one connection
# MORVANE_SCALE_INTERVAL  the background cycle's interval in s (default 30)
# MORVANE_SCALE_IDLE      the idle window in s (default 60)
# MORVANE_SCALE_TIMEOUT   the bound of each command in s (default 900)
# MORVANE_SCALE_BUDGET    the run's time budget in s (default 21600): no
#                         step starts after it is spent
# MORVANE_SCALE_RM_FILES  files in the folder removed with `rm -r` (default 50)
# MORVANE_SCALE_BIN       a directory holding morvane, morvane-daemon and
#                         mount_morvane; without it the Release build in
#                         MORVANE_SCALE_BUILD (default build-release) is
#                         configured and built first
# MORVANE_SCALE_CSV       also writes the rows, comma-separated, to this file
# MORVANE_SCALE_KEEP=1    keeps the nodes' folders (logs, stores) afterwards
# MORVANE_BENCH_SMOKE=1   a failed or timed-out command fails the run (for
#                         a short run that checks the benchmark works)
#
# Needs root, ip netns, /dev/fuse, nsenter, perl and curl. Everything lives
# in one directory under /tmp and two namespaces, all removed on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

last=${MORVANE_SCALE_FILES:-100000}
steps_wanted=${MORVANE_SCALE_STEPS:-1000 5000 10000 20000 50000 100000}
road=${MORVANE_SCALE_ROAD:-mount}
interval=${MORVANE_SCALE_INTERVAL:-30}
idle=${MORVANE_SCALE_IDLE:-60}
cmd_timeout=${MORVANE_SCALE_TIMEOUT:-900}
budget=${MORVANE_SCALE_BUDGET:-21600}
rm_files=${MORVANE_SCALE_RM_FILES:-50}
build=${MORVANE_SCALE_BUILD:-build-release}
csv=${MORVANE_SCALE_CSV:-}

fail() {
  echo "bench/scale_bench.sh: $*" >&2
  exit 1
}
[ "$(id -u)" = 0 ] || fail "needs root (network namespaces, a FUSE mount): sudo bench/scale_bench.sh"
for tool in ip nsenter perl curl timeout du find; do
  command -v "$tool" >/dev/null || fail "$tool is missing"
done
[ -c /dev/fuse ] || fail "/dev/fuse is missing: the mount cannot run here"
case $road in mount | api) ;; *) fail "MORVANE_SCALE_ROAD must be mount or api" ;; esac
for n in "$last" "$interval" "$idle" "$cmd_timeout" "$budget" "$rm_files"; do
  if ! [[ $n =~ ^[0-9]+$ ]] || ((n == 0)); then fail "'$n' is not a positive whole number"; fi
done
steps=()
for n in $steps_wanted; do
  if ! [[ $n =~ ^[0-9]+$ ]] || ((n == 0)); then fail "MORVANE_SCALE_STEPS: '$n' is not a positive whole number"; fi
  if ((n < last)) && { ((${#steps[@]} == 0)) || ((n > steps[-1])); }; then steps+=("$n"); fi
done
steps+=("$last")

. scripts/lib/netns-network.sh
. scripts/lib/local-nodes.sh
. scripts/lib/generated-data.sh

. scripts/lib/build-release.sh
bench_programs MORVANE_SCALE_BIN "$build" -DMORVANE_BENCH=OFF
for program in morvane morvane-daemon mount_morvane; do
  [ -x "$NODES_BIN/$program" ] || fail "$NODES_BIN/$program is missing"
done

NODES_KEEP=${MORVANE_SCALE_KEEP:-0}
nodes_begin scale
mount_pid=""
mnt=""
# The mount goes first, so no program is left waiting on a mount whose server
# is gone; then each daemon is asked to shut down and given 20 s. What still
# runs in the namespaces after that is ended by nodes_teardown, by its pid.
stop_nodes() {
  if [ -n "$mount_pid" ] && [ -d "/proc/$mount_pid" ]; then
    timeout 20 nsenter -t "$mount_pid" -m -- fusermount3 -u -z "$mnt" 2>/dev/null || true
  fi
  local i waited
  for i in 1 2; do
    if [ -n "${NODE_PID[i]:-}" ]; then node_api "$i" POST /shutdown --max-time 10 >/dev/null 2>&1 || true; fi
  done
  for ((waited = 0; waited < 200; waited++)); do
    running "${NODE_PID[1]:-}" || running "${NODE_PID[2]:-}" || break
    sleep 0.1
  done
}
# Whether a process runs (a daemon that ended stays a zombie child of this
# shell until it is reaped, which kill -0 does not tell apart).
running() { [ -n "$1" ] && awk '{ sub(/^.*\) /, ""); exit $1 == "Z" }' "/proc/$1/stat" 2>/dev/null; }
# shellcheck disable=SC2154 # set by the trap itself
trap 'scale_status=$?; set +e; stop_nodes; (exit $scale_status); nodes_teardown' EXIT

errors=$NODES_WORK/errors.log
src=$NODES_WORK/src
: >"$errors"
started_at=$(now_secs)
elapsed() { awk -v a="$started_at" -v b="$(now_secs)" 'BEGIN { printf "%d", b - a }'; }

# --- the nodes ------------------------------------------------------------------
netns_network_up "mvscale-$$" 2
passphrase=$(head -c 18 /dev/urandom | base64)
node_init 1 "$passphrase" "$interval" mount
node_init 2 "$passphrase" "$interval"
node_start 1
node_start 2
nodes_link_all 2
mount_pid=$(node_mount_pid 1)
mnt="$(node_root 1)/mnt"
n1=$(node_root 1)
n2=$(node_root 2)

# A command in node 1's namespaces: its network, and the mount namespace its
# mount lives in. nsenter execs the command, so a time-out ends the command
# itself.
in1=(nsenter -t "$mount_pid" -m -n --)
client1=("${in1[@]}" env MORVANE_ROOT="$n1" NO_COLOR=1 LC_ALL=C.UTF-8 LANG=C.UTF-8 LANGUAGE= "$NODES_BIN/morvane")
# The token goes to curl in a file of the run's own, not on its command line.
auth1=$NODES_WORK/auth1
(umask 077 && echo "Authorization: Bearer $(cat "$n1/identity/api_token")" >"$auth1")
api1() {
  local path=$1
  shift
  "${in1[@]}" curl -sS --fail --max-time "$cmd_timeout" -H @"$auth1" "$@" "http://127.0.0.1:7475$path"
}
bounded() { timeout -k 10 "$cmd_timeout" "$@"; }

# Runs a program (not a shell function) bounded by the command bound, its
# output dropped; leaves its seconds (or t/o, err) in TIMED. What a failed
# command said goes to errors.log.
timed() {
  local t0 rc=0 said=$NODES_WORK/said
  t0=$(now_secs)
  bounded "$@" >/dev/null 2>"$said" || rc=$?
  if ((rc == 124 || rc == 137)); then
    TIMED=t/o
    { echo "timed out after ${cmd_timeout}s: $*" && cat "$said"; } >>"$errors"
  elif ((rc != 0)); then
    TIMED=err
    { echo "exit $rc: $*" && cat "$said"; } >>"$errors"
  else
    TIMED=$(awk -v a="$t0" -v b="$(now_secs)" 'BEGIN { printf "%.2f", b - a }')
  fi
}

tree_bytes() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%d\n", s }'; }

# The program that loads the files of one tree into node 1 under `dest`,
# into the array LOAD: one cp through the mount, or one curl that queues them
# all over one kept connection (its list of requests is made here, before
# the clock starts).
load_command() {
  local tree=$1 dest=$2
  if [ "$road" = mount ]; then
    bounded "${in1[@]}" mkdir -p "$mnt/$dest"
    LOAD=("${in1[@]}" cp -r "$tree/." "$mnt/$dest/")
    return
  fi
  local token conf=$NODES_WORK/queue.curl
  token=$(cat "$n1/identity/api_token")
  node_queue_config "$token" "$tree" "$dest" "$conf"
  LOAD=("${in1[@]}" curl -K "$conf")
}

# POST /sync answers "running" when the pass outlasts its wait; asks again
# until a pass has ended or the command bound is spent.
sync_pass() {
  local until=$((SECONDS + cmd_timeout)) answer
  while ((SECONDS < until)); do
    if ! answer=$(api1 /sync -X POST --max-time $((until - SECONDS)) 2>>"$errors"); then
      sleep 1
      continue
    fi
    if grep -q '"ok"' <<<"$answer"; then return 0; fi
  done
  echo "no pass ended within ${cmd_timeout}s of asking" >>"$errors"
  return 124
}

# The whole lines node i's daemon.log gained since the last call, written to
# a file; follows one rotation in between (daemon.log -> daemon.log.1, or
# the first of a run, daemon.log -> daemon.log.first).
declare -a log_ino=() log_off=()
log_take() {
  local i=$1 out=$2 log ino size partial
  log=$(node_log "$i")
  ino=$(stat -c %i "$log")
  : >"$out"
  if [ -n "${log_ino[i]:-}" ] && [ "$ino" != "${log_ino[i]}" ]; then
    local rotated
    for rotated in "$log.1" "$log.first"; do
      if [ "$(stat -c %i "$rotated" 2>/dev/null)" = "${log_ino[i]}" ]; then
        tail -c +"$((log_off[i] + 1))" "$rotated" >>"$out"
        break
      fi
    done
    log_off[i]=0
  fi
  tail -c +"$((${log_off[i]:-0} + 1))" "$log" >"$out.new"
  size=$(stat -c %s "$out.new")
  # A line still being written is left for the next call.
  if ((size > 0)) && [ -n "$(tail -c 1 "$out.new")" ]; then
    partial=$(tail -n 1 "$out.new" | wc -c)
    size=$((size - partial))
    truncate -s "$size" "$out.new"
  fi
  cat "$out.new" >>"$out"
  rm -f "$out.new"
  log_ino[i]=$ino
  log_off[i]=$((${log_off[i]:-0} + size))
}

# Passes in a log text: "count last longest open" where open is the start (epoch
# seconds) of a pass not ended yet, or -. $2 is a start carried over.
pass_start_re=${MORVANE_SCALE_PASS_START:-Sync: starting}
pass_end_re=${MORVANE_SCALE_PASS_END:-Sync: pass complete}
passes_in() {
  perl -e '
    use strict; use warnings; use Time::Local qw(timegm);
    my ($open, $start_re, $end_re) = @ARGV;
    $open = undef if $open eq "-";
    my ($count, $last, $longest) = (0, 0, 0);
    while (<STDIN>) {
      next unless /^(\d+)-(\d+)-(\d+)T(\d+):(\d+):(\d+(?:\.\d+)?)Z/;
      my $t = timegm(0, $5, $4, $3, $2 - 1, $1) + $6;
      if (/$start_re/) { $open = $t; }
      elsif (/$end_re/ && defined $open) {
        $count++;
        $last = $t - $open;
        $longest = $last if $last > $longest;
        $open = undef;
      }
    }
    printf "%d %.1f %.1f %s\n", $count, $last, $longest, defined $open ? sprintf("%.3f", $open) : "-";
  ' "$2" "$pass_start_re" "$pass_end_re" <"$1"
}

cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
rss_mib() { awk '/^VmRSS:/ { printf "%.0f\n", $2 / 1024 }' "/proc/$1/status"; }
# "active passive" TCP opens so far in a process's network namespace.
tcp_opens() {
  awk '$1 == "Tcp:" { if (!seen) { for (i = 2; i <= NF; i++) at[$i] = i; seen = 1 }
                      else print $at["ActiveOpens"], $at["PassiveOpens"] }' "/proc/$1/net/snmp"
}
time_wait() {
  local f n=0
  for f in tcp tcp6; do
    if [ -r "/proc/$1/net/$f" ]; then n=$((n + $(awk '$4 == "06" { n++ } END { print n + 0 }' "/proc/$1/net/$f"))); fi
  done
  echo "$n"
}
# Files come and go while these look (shards, the inbox): a file gone
# between listing and reading is not a failure.
du_mib() { { du -sk "$1" 2>/dev/null || true; } | awk '{ printf "%.0f\n", $1 / 1024 }'; }
file_count() { { find "$1" -type f 2>/dev/null || true; } | wc -l; }
file_mib() {
  local f sum=0
  for f in "$@"; do [ -f "$f" ] && sum=$((sum + $(stat -c %s "$f"))); done
  awk -v b="$sum" 'BEGIN { printf "%.1f\n", b / 1048576 }'
}
# Files per second of the step: $1 is the timed result, $2 the seconds.
rate() {
  case $1 in
    t/o | err) echo "$1" ;;
    *) awk -v n="$count" -v s="$2" 'BEGIN { if (s <= 0) s = 1e-9; printf "%.0f", n / s }' ;;
  esac
}
mib() { awk -v b="$1" 'BEGIN { printf "%.0f\n", b / 1048576 }'; }
# Waits (at most two intervals and a half) for node 1's next manifest push,
# its log lines gathered in $small_log.all; leaves the bytes it sent in
# PUSHED.
wait_push() {
  local waited mark
  mark=$(wc -l <"$small_log.all")
  for ((waited = 0; waited < interval * 5 / 2; waited++)); do
    sleep 1
    log_take 1 "$small_log"
    cat "$small_log" >>"$small_log.all"
    tail -n +"$((mark + 1))" "$small_log.all" >"$small_log.since"
    if grep -q '\[manifest\] snapshot pushed to' "$small_log.since"; then
      PUSHED=$(manifest_bytes "$small_log.since")
      return 0
    fi
  done
  return 1
}
# Manifest bytes sent in a log text: the "(N bytes sent" of its push lines.
manifest_bytes() {
  perl -ne '$s += $1 if /\[manifest\] snapshot pushed to \S+ \((\d+) bytes sent/; END { print $s + 0, "\n" }' "$1"
}

# --- the run --------------------------------------------------------------------
cols=(files "cp f/s" "sync f/s" inbox "mdb MiB" "snap MiB" passes "cpu% n1/n2" conns "TW n1/n2" fails ERR
  ls status st.sync "ls -l" find du "rm -r" push pull "shards n1/n2" "RSS n1/n2/m" "disk n1/n2" data x "log KiB"
  "mfst MB" "1f KB")
fmt='%7s %7s %8s %6s %7s %8s %18s %11s %7s %9s %5s %5s %6s %6s %7s %6s %6s %6s %6s %5s %5s %13s %12s %11s %5s %5s %7s %8s %6s\n'
# shellcheck disable=SC2059
header=$(printf "$fmt" "${cols[@]}")
if [ -n "$csv" ]; then (IFS=,; echo "${cols[*]}") >"$csv"; fi

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "two nodes, interval ${interval}s, idle window ${idle}s, command bound ${cmd_timeout}s, road: $road"
echo "steps: ${steps[*]} files; node 1 $(node_addr 1), node 2 $(node_addr 2), run directory $NODES_WORK"

# The small folder `rm -r` removes, and the 1 MiB file pushed and pulled.
rm_tree=$NODES_WORK/rm-tree
mkdir "$rm_tree"
gen_small_files "$rm_tree" 900000000 $((900000000 + rm_files))
rm_bytes=$(tree_bytes "$rm_tree")
one=$NODES_WORK/one.bin
gen_random 1048576 >"$one"
one_sum=$(sha256sum <"$one" | cut -d' ' -f1)
copy_rm_tree() {
  bounded "${in1[@]}" mkdir -p "$mnt/small" && bounded "${in1[@]}" cp -r "$rm_tree/." "$mnt/small/"
}
copy_rm_tree
data_bytes=$((rm_bytes + 1048576))

log_scratch=$NODES_WORK/log-step
log_take 1 "$log_scratch"
open_pass=-
stored=0
printf '\n%s\n' "$header"
for target in "${steps[@]}"; do
  if (($(elapsed) > budget)); then
    echo "time budget of ${budget}s spent: stopping at $stored files"
    break
  fi
  count=$((target - stored))
  rm -rf "$src"
  mkdir -p "$src"
  gen_small_files "$src" "$stored" "$target"
  data_bytes=$((data_bytes + $(tree_bytes "$src")))
  read -r opens_a opens_p < <(tcp_opens "${NODE_PID[2]}")

  # The step's files, then a pass that has seen them all.
  load_command "$src" load
  t0=$(now_secs)
  timed "${LOAD[@]}"
  copy=$TIMED
  inbox=$(file_count "$n1/data/inbox")
  settle=0
  sync_pass || settle=t/o
  t2=$(now_secs)
  copy_rate=$(rate "$copy" "$copy")
  settle_rate=$(rate "$settle" "$(awk -v a="$t0" -v b="$t2" 'BEGIN { print b - a }')")
  stored=$target
  rm -rf "$src"

  # Both nodes idle, as far as nothing else asks them.
  c1=$(cpu_ticks "${NODE_PID[1]}")
  c2=$(cpu_ticks "${NODE_PID[2]}")
  sleep "$idle"
  hz=$(getconf CLK_TCK)
  cpu=$(awk -v a="$c1" -v b="$(cpu_ticks "${NODE_PID[1]}")" -v c="$c2" -v d="$(cpu_ticks "${NODE_PID[2]}")" \
    -v hz="$hz" -v w="$idle" 'BEGIN { printf "%.0f/%.0f", (b - a) / hz / w * 100, (d - c) / hz / w * 100 }')
  tw="$(time_wait "${NODE_PID[1]}")/$(time_wait "${NODE_PID[2]}")"

  # The everyday commands, one at a time.
  timed "${client1[@]}" ls
  t_ls=$TIMED
  timed "${client1[@]}" status
  t_status=$TIMED
  timed "${client1[@]}" status sync
  t_sync=$TIMED
  timed "${in1[@]}" ls -l "$mnt/load/d000"
  t_lsl=$TIMED
  timed "${in1[@]}" find "$mnt"
  t_find=$TIMED
  timed "${in1[@]}" du -s "$mnt"
  t_du=$TIMED
  timed "${in1[@]}" rm -r "$mnt/small"
  t_rm=$TIMED
  copy_rm_tree 2>>"$errors" || echo "could not make the removed folder again" >>"$errors"
  timed "${client1[@]}" push "$one" --path bench/one.bin
  t_push=$TIMED
  rm -f "$NODES_WORK/pulled.bin"
  timed "${client1[@]}" pull bench/one.bin --dest "$NODES_WORK/pulled.bin"
  t_pull=$TIMED
  if [ "$t_pull" != t/o ] && [ "$t_pull" != err ] &&
    [ "$(sha256sum <"$NODES_WORK/pulled.bin" | cut -d' ' -f1)" != "$one_sum" ]; then
    t_pull=bad
    echo "the 1 MiB file came back with other bytes" >>"$errors"
  fi

  # What the step left: passes, connections, memory, space.
  log_take 1 "$log_scratch"
  read -r pass_count pass_last pass_longest open_pass < <(passes_in "$log_scratch" "$open_pass")
  passes="$pass_count $pass_last/$pass_longest"
  if [ "$open_pass" != - ]; then
    passes+=$(awk -v a="$open_pass" -v b="$(date +%s.%N)" 'BEGIN { printf "+%.0fs", b - a }')
  fi
  fails=$(grep -c 'Cannot reach' "$log_scratch" || true)
  err_lines=$(grep -c '^[^ ]* *ERROR ' "$log_scratch" || true)
  log_kib=$(awk -v b="$(stat -c %s "$log_scratch")" 'BEGIN { printf "%.0f", b / 1024 }')
  read -r opens_a2 opens_p2 < <(tcp_opens "${NODE_PID[2]}")
  conns=$((opens_a2 - opens_a + opens_p2 - opens_p))
  shards="$(node_shard_count 1 || true)/$(node_shard_count 2 || true)"
  rss="$(rss_mib "${NODE_PID[1]}")/$(rss_mib "${NODE_PID[2]}")/$(rss_mib "$mount_pid")"
  mdb=$(file_mib "$n1/data/manifest.db" "$n1/data/manifest.db-wal")
  snap=$(file_mib "$n2"/data/chunks/manifests/*)
  d1=$(du_mib "$n1")
  d2=$(du_mib "$n2")
  data=$(mib "$data_bytes")
  ratio=$(awk -v d="$d1" -v b="$data_bytes" 'BEGIN { printf "%.1f", d / (b / 1048576) }')
  step_bytes=$(manifest_bytes "$log_scratch")

  # One small file alone, and the manifest push that follows it: first the
  # push of what the step and the commands above changed, then the file.
  small_log=$NODES_WORK/log-small
  : >"$small_log.all"
  if wait_push; then step_bytes=$((step_bytes + PUSHED)); fi
  mfst=$(awk -v b="$step_bytes" 'BEGIN { printf "%.1f", b / 1e6 }')
  head -c 2200 /dev/urandom | base64 >"$NODES_WORK/small.txt"
  timed "${client1[@]}" push "$NODES_WORK/small.txt" --path "bench/small-$stored.txt"
  small_kb=$TIMED
  if [ "$small_kb" != t/o ] && [ "$small_kb" != err ]; then
    small_kb=-
    if wait_push; then small_kb=$(awk -v b="$PUSHED" 'BEGIN { printf "%.1f", b / 1e3 }'); fi
  fi
  read -r _ _ _ open_pass < <(passes_in "$small_log.all" "$open_pass")
  row=("$stored" "$copy_rate" "$settle_rate" "$inbox" "$mdb" "$snap" "$passes" "$cpu" "$conns" "$tw" "$fails" "$err_lines"
    "$t_ls" "$t_status" "$t_sync" "$t_lsl" "$t_find" "$t_du" "$t_rm" "$t_push" "$t_pull" "$shards" "$rss" "$d1/$d2" "$data"
    "$ratio" "$log_kib" "$mfst" "$small_kb")
  # shellcheck disable=SC2059
  printf "$fmt" "${row[@]}"
  if [ -n "$csv" ]; then (IFS=,; echo "${row[*]}") >>"$csv"; fi
done
echo "$(elapsed)s in all; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -s "$errors" ]; then
  echo "commands that failed or timed out (the first lines of $errors):"
  head -n 20 "$errors"
  if [ "${MORVANE_BENCH_SMOKE:-0}" = 1 ]; then exit 1; fi
fi

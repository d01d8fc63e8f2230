#!/usr/bin/env bash
# Whole-system benchmark, as root:
#
#   sudo bench/system_bench.sh
#
# Starts several nodes on this machine, each in its own network namespace
# (scripts/lib/netns-network.sh), links them as peers with 4 data + 2 parity
# shards, and pushes a generated set, half compressible text and half random
# bytes, from node 1. It then pulls the set back twice on node 1: first with
# the chunk cache the push left there, then cold, with the cache dropped, so
# every chunk is rebuilt from shards fetched from the peers. Each pull is
# checked against the source's sha256, outside the timed part.
#
# For comparison, restic (the Debian package, installed when missing) backs
# up the same set into a repository on the same disk and restores it, before
# the nodes start.
#
# Printed: MB/s of each phase, the CPU seconds of node 1's daemon and of the
# other daemons in each phase, the cores they kept busy, the CPU seconds of
# all nodes per GiB pushed, each daemon's peak resident memory, restic's
# backup and restore rates and the three ratios to them (push to backup, cold
# and cached pull to restore), and the ratio of the push throughput to the
# stage benchmark's per-core seal throughput (bench/pipeline_bench, run in
# the same invocation on the first chunk of the same text and random files)
# times the cores of this machine.
#
# MORVANE_BENCH_SMOKE=1  a short run (2 MiB in 2 files, three nodes, one pass
#                      of each stage benchmark case, restic only where it is
#                      installed already) that only shows the figures come out
# MORVANE_BENCH_MB     size of the set in MiB (default 1024)
# MORVANE_BENCH_FILES  number of files, half text and half random (default 4)
# MORVANE_BENCH_NODES  number of nodes (default 6)
# MORVANE_BENCH_BUILD  the Release build directory (default build-release);
#                      it is configured and built with the benchmarks on
# MORVANE_BENCH_BIN    a directory holding morvane, morvane-daemon and
#                      pipeline_bench to run instead (nothing is built)
# MORVANE_BENCH_TMPFS=1  keeps the set, the nodes' data and restic's
#                      repository in memory (a tmpfs over the run's
#                      directory): what the run costs without the disk's
#                      synchronous writes, which all six nodes share here
# MORVANE_BENCH_PROFILE=1  also samples node 1's daemon with perf during each
#                      phase and prints where its CPU time
#                      went (perf's own report, heaviest symbols first)
#
# MORVANE_BENCH_THREADS=1  also prints, per phase, the CPU seconds of node
#                      1's busiest threads (thread id and name): whether one
#                      pool's threads are saturated while the others wait
#
# Each phase also prints the TCP counters of all nodes' namespaces that show
# dropped or retried connections and lost segments (nstat): listen queue
# overflows and drops, retried connection requests, retransmitted segments
# and retransmission time-outs.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

smoke=${MORVANE_BENCH_SMOKE:-0}
if [ "$smoke" = 1 ]; then
  total_mib=${MORVANE_BENCH_MB:-2}
  file_count=${MORVANE_BENCH_FILES:-2}
  node_count=${MORVANE_BENCH_NODES:-3}
  stage_args=(--benchmark_min_time=0.000001)
else
  total_mib=${MORVANE_BENCH_MB:-1024}
  file_count=${MORVANE_BENCH_FILES:-4}
  node_count=${MORVANE_BENCH_NODES:-6}
  stage_args=()
fi
build=${MORVANE_BENCH_BUILD:-build-release}

if [ "$(id -u)" != 0 ]; then
  echo "bench/system_bench.sh needs root (network namespaces)" >&2
  exit 1
fi
if ((file_count < 2 || file_count % 2 != 0)); then
  echo "MORVANE_BENCH_FILES must be even and at least 2" >&2
  exit 1
fi
if ((node_count < 2)); then
  echo "MORVANE_BENCH_NODES must be at least 2" >&2
  exit 1
fi

. scripts/lib/netns-network.sh
. scripts/lib/local-nodes.sh
. scripts/lib/generated-data.sh

if [ -n "${MORVANE_BENCH_BIN:-}" ]; then
  NODES_BIN=$(cd "$MORVANE_BENCH_BIN" && pwd)
  stage_bench="$NODES_BIN/pipeline_bench"
else
  . scripts/lib/build-release.sh
  build_release_programs "$build" -DMORVANE_BENCH=ON
  NODES_BIN="$repo/$build/node-bin"
  stage_bench="$repo/$build/bench/pipeline_bench"
fi

nodes_begin bench
if [ "${MORVANE_BENCH_TMPFS:-0}" = 1 ]; then
  mount -t tmpfs -o mode=0700,size=$((total_mib * 8 + 1024))m morvane-bench "$NODES_WORK"
  # Once the nodes have stopped; the run's files go with it.
  nodes_teardown_hook() { umount "$NODES_WORK"; }
fi
files_dir="$NODES_WORK/files"
pulled_dir="$NODES_WORK/pulled"

cores=$(nproc)
echo "machine: $cores cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"

# --- the set ---------------------------------------------------------------
mkdir -p "$files_dir" "$pulled_dir"
file_bytes=$((total_mib * 1048576 / file_count))
names=()
for ((f = 0; f < file_count; f++)); do
  if ((f % 2 == 0)); then
    name="text-$f.txt"
    gen_text "$file_bytes" "$((f + 1))" >"$files_dir/$name"
  else
    name="random-$f.bin"
    gen_random "$file_bytes" >"$files_dir/$name"
  fi
  names+=("$name")
done
total_bytes=$((file_bytes * file_count))
declare -A want_sum=()
for name in "${names[@]}"; do want_sum[$name]=$(sha256sum <"$files_dir/$name" | cut -d' ' -f1); done
echo "set: $file_count files of $file_bytes bytes, half text, half random ($total_bytes bytes)"

# --- restic on the same set --------------------------------------------------
# A short run installs nothing: without restic it leaves the comparison out.
with_restic=1
if [ "$smoke" = 1 ] && ! command -v restic >/dev/null; then
  with_restic=0
  echo "restic is not installed: no comparison in this short run"
fi
if ((with_restic)) && ! command -v restic >/dev/null; then
  echo "installing restic for the comparison..."
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q restic >/dev/null ||
    { apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q restic >/dev/null; }
fi
restic_compare() {
  echo "restic $(restic version | cut -d' ' -f2): backup and restore of the same set..."
  restic_repo="$NODES_WORK/restic-repo"
  restic_target="$NODES_WORK/restic-restore"
  export RESTIC_PASSWORD
  RESTIC_PASSWORD=$(head -c 18 /dev/urandom | base64)
  restic_run() { restic --quiet --repo "$restic_repo" --cache-dir "$NODES_WORK/restic-cache" "$@" >/dev/null; }
  restic_run init
  started=$(now_secs)
  restic_run backup "$files_dir"
  backup_secs=$(awk -v a="$started" -v b="$(now_secs)" 'BEGIN { print b - a }')
  started=$(now_secs)
  restic_run restore latest --target "$restic_target"
  restore_secs=$(awk -v a="$started" -v b="$(now_secs)" 'BEGIN { print b - a }')
  for name in "${names[@]}"; do
    if [ "$(sha256sum <"$restic_target$files_dir/$name" | cut -d' ' -f1)" != "${want_sum[$name]}" ]; then
      echo "restic restored $name with other bytes" >&2
      exit 1
    fi
  done
  rm -rf "$restic_repo" "$restic_target" "$NODES_WORK/restic-cache"
  backup_rate=$(mb_per_sec "$total_bytes" "$backup_secs")
  restore_rate=$(mb_per_sec "$total_bytes" "$restore_secs")
}
if ((with_restic)); then restic_compare; fi

# --- the stage benchmark on the same data ----------------------------------
echo "stage benchmark (one core, 4+2, on the first chunk of text-0.txt and random-1.bin)..."
stage_out=$("$stage_bench" "${stage_args[@]}" --text_input="$files_dir/text-0.txt" --random_input="$files_dir/random-1.bin" \
  --benchmark_filter='^(compress|encrypt|blake3|rs_encode_4\+2|sequence_4\+2)/')
seal_text=$(awk '$1 == "text" && $3 == "4+2" { for (i = 1; i < NF; i++) if ($i == "whole") print $(i + 1) }' <<<"$stage_out")
seal_random=$(awk '$1 == "random" && $3 == "4+2" { for (i = 1; i < NF; i++) if ($i == "whole") print $(i + 1) }' <<<"$stage_out")
if [ -z "$seal_text" ] || [ -z "$seal_random" ]; then
  echo "$stage_out"
  echo "no seal figures from $stage_bench" >&2
  exit 1
fi
grep -E '^ +(text|random) +RS 4\+2' <<<"$stage_out" || true
# Half the bytes of each kind: the time per byte is the mean of the two.
seal_mix=$(awk -v t="$seal_text" -v r="$seal_random" 'BEGIN { printf "%.1f\n", 2 / (1 / t + 1 / r) }')
bound=$(awk -v s="$seal_mix" -v c="$cores" 'BEGIN { printf "%.1f\n", s * c }')

# --- the network -----------------------------------------------------------
netns_network_up "mvbench-$$" "$node_count"
passphrase=$(head -c 18 /dev/urandom | base64)
for ((i = 1; i <= node_count; i++)); do
  # A long interval: no background pass runs during the measurements.
  node_init "$i" "$passphrase" 3600
  node_start "$i"
done
nodes_link_all "$node_count"
node_await_key 1

cpu_node1() { proc_cpu_seconds "${NODE_PID[1]}"; }
# "tid name ticks" for every thread of node 1.
thread_ticks() {
  local t
  for t in /proc/"${NODE_PID[1]}"/task/*; do
    awk -v tid="${t##*/}" '{ sub(/^[^(]*\(/, ""); name = $0; sub(/\).*/, "", name); sub(/^[^)]*\) /, "");
                            print tid, name, $12 + $13 }' "$t/stat" 2>/dev/null || true
  done
}
threads=${MORVANE_BENCH_THREADS:-0}
cpu_peers() {
  local i sum=0
  for ((i = 2; i <= node_count; i++)); do
    sum=$(awk -v a="$sum" -v b="$(proc_cpu_seconds "${NODE_PID[i]}")" 'BEGIN { print a + b }')
  done
  echo "$sum"
}
sub() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f\n", a - b }'; }

# The sum over all nodes of the TCP counters that show connections waiting
# on the kernel: "overflows drops synretrans retrans timeouts".
tcp_counters() {
  local i
  for ((i = 1; i <= node_count; i++)); do
    netns_run "$i" nstat -az 2>/dev/null || true
  done | awk '
    $1 == "TcpExtListenOverflows" { o += $2 } $1 == "TcpExtListenDrops" { d += $2 }
    $1 == "TcpExtTCPSynRetrans" { s += $2 } $1 == "TcpRetransSegs" { r += $2 }
    $1 == "TcpExtTCPTimeouts" { t += $2 }
    END { printf "%d %d %d %d %d\n", o, d, s, r, t }'
}
tcp_delta() {
  local -a a b
  read -ra a <<<"$1"
  read -ra b <<<"$2"
  printf 'listen overflows %d, listen drops %d, retried connection requests %d, retransmitted segments %d, retransmission time-outs %d' \
    $((b[0] - a[0])) $((b[1] - a[1])) $((b[2] - a[2])) $((b[3] - a[3])) $((b[4] - a[4]))
}
profile=${MORVANE_BENCH_PROFILE:-0}
if [ "$profile" = 1 ] && ! command -v perf >/dev/null; then
  echo "MORVANE_BENCH_PROFILE=1 needs perf (package linux-perf)" >&2
  exit 1
fi

declare -A phase_secs=() phase_cpu1=() phase_cpup=() phase_tcp=() phase_peak=()
# Runs one phase: `command name` for every file; only the commands are timed.
run_phase() {
  local phase=$1 command=$2 name started secs=0 c1 cp tcp perf_pid=""
  c1=$(cpu_node1)
  cp=$(cpu_peers)
  tcp=$(tcp_counters)
  local ticks_before=""
  if [ "$threads" = 1 ]; then ticks_before=$(thread_ticks); fi
  # Peak memory per phase: the kernel's high-water mark starts again here.
  echo 5 >"/proc/${NODE_PID[1]}/clear_refs"
  if [ "$profile" = 1 ]; then
    perf record -q -g -o "$NODES_WORK/perf-$phase.data" -p "${NODE_PID[1]}" >/dev/null 2>&1 &
    perf_pid=$!
    sleep 0.5
  fi
  for name in "${names[@]}"; do
    started=$(now_secs)
    "$command" "$name"
    secs=$(awk -v s="$secs" -v a="$started" -v b="$(now_secs)" 'BEGIN { print s + b - a }')
    if [ "$command" = pull_one ]; then check_pulled "$name"; fi
  done
  phase_secs[$phase]=$secs
  phase_cpu1[$phase]=$(sub "$(cpu_node1)" "$c1")
  phase_cpup[$phase]=$(sub "$(cpu_peers)" "$cp")
  phase_tcp[$phase]=$(tcp_delta "$tcp" "$(tcp_counters)")
  phase_peak[$phase]=$(proc_peak_mib "${NODE_PID[1]}")
  if [ "$threads" = 1 ]; then
    echo "node 1, $phase: CPU seconds of its busiest threads over ${secs} s"
    join <(sort <<<"$ticks_before") <(thread_ticks | sort) |
      awk -v hz="$(getconf CLK_TCK)" '{ d = $NF - $(NF - 2); if (d > 0) printf "%8.2f  %s %s\n", d / hz, $1, $2 }' |
      sort -rn | head -16
  fi
  if [ -n "$perf_pid" ]; then
    kill -INT "$perf_pid"
    wait "$perf_pid" || true
    echo "node 1, $phase: where the CPU time went"
    perf report -q -i "$NODES_WORK/perf-$phase.data" --no-children --sort symbol --percent-limit 1.5 \
      --stdio -g none 2>/dev/null | sed -E 's/[[:space:]]+-[[:space:]]+-[[:space:]]*$//' | head -30
  fi
}
push_one() { node_client 1 push "$files_dir/$1" --path "$1" </dev/null >/dev/null; }
pull_one() { node_client 1 pull "$1" --dest "$pulled_dir/$1" </dev/null >/dev/null; }
check_pulled() {
  local got
  got=$(sha256sum <"$pulled_dir/$1" | cut -d' ' -f1)
  rm -f "$pulled_dir/$1"
  if [ "$got" != "${want_sum[$1]}" ]; then
    echo "$1 came back different" >&2
    exit 1
  fi
}

echo "push..."
run_phase push push_one
echo "pull from the cache..."
run_phase cached pull_one
node_drop_cache 1
echo "pull cold, from the peers..."
run_phase cold pull_one

# --- report ----------------------------------------------------------------
echo
echo "Whole system: $node_count nodes, 4+2 shards, $total_bytes bytes in $file_count files, pushed and pulled on node 1"
printf '  %-22s %9s %10s %16s %18s %12s %14s\n' phase seconds "MB/s" "node 1 CPU s" "other nodes CPU s" "cores busy" \
  "node 1 peak MiB"
for phase in push cached cold; do
  case $phase in
    push) label="push" ;;
    cached) label="pull, from the cache" ;;
    cold) label="pull, cold (peers)" ;;
  esac
  printf '  %-22s %9.2f %10s %16s %18s %12s %14s\n' "$label" "${phase_secs[$phase]}" \
    "$(mb_per_sec "$total_bytes" "${phase_secs[$phase]}")" "${phase_cpu1[$phase]}" "${phase_cpup[$phase]}" \
    "$(awk -v a="${phase_cpu1[$phase]}" -v b="${phase_cpup[$phase]}" -v s="${phase_secs[$phase]}" \
      'BEGIN { printf "%.1f", (a + b) / s }')" "${phase_peak[$phase]}"
done
echo "  TCP, all nodes:"
for phase in push cached cold; do
  printf '    %-8s %s\n' "$phase" "${phase_tcp[$phase]}"
done
echo "  daemons (whole run):"
for ((i = 1; i <= node_count; i++)); do
  peak=$(proc_peak_mib "${NODE_PID[i]}")
  if ((i == 1)); then  # its mark was started again at each phase
    for phase in push cached cold; do ((phase_peak[$phase] > peak)) && peak=${phase_peak[$phase]}; done
  fi
  printf '    node %d  CPU %6s s  peak memory %5s MiB  shards %s\n' "$i" \
    "$(proc_cpu_seconds "${NODE_PID[i]}")" "$peak" "$(node_shard_count "$i")"
done
push_rate=$(mb_per_sec "$total_bytes" "${phase_secs[push]}")
cached_rate=$(mb_per_sec "$total_bytes" "${phase_secs[cached]}")
cold_rate=$(mb_per_sec "$total_bytes" "${phase_secs[cold]}")
echo "  stage benchmark, one core, 4+2: seal text $seal_text MB/s, random $seal_random MB/s, this set $seal_mix MB/s"
echo "  push / (per-core seal x $cores cores = $bound MB/s): $(awk -v p="$push_rate" -v b="$bound" 'BEGIN { printf "%.3f", p / b }')"
echo "  CPU seconds of all nodes per GiB pushed: $(awk -v a="${phase_cpu1[push]}" -v b="${phase_cpup[push]}" \
  -v t="$total_bytes" 'BEGIN { printf "%.1f", (a + b) / (t / 1073741824) }')"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
if ((with_restic)); then
  echo "  restic on the same set: backup $backup_rate MB/s, restore $restore_rate MB/s"
  echo "  push / restic backup: $(ratio "$push_rate" "$backup_rate") (goal at least 0.8)"
  echo "  cold pull / restic restore: $(ratio "$cold_rate" "$restore_rate") (goal at least 1.0)"
  echo "  cached pull / restic restore: $(ratio "$cached_rate" "$restore_rate") (goal at least 2.5)"
fi
echo "  load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

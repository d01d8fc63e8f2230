#!/usr/bin/env bash
# Runs a whole-system benchmark script short for its smoke test
# (morvane_bench_script in bench/CMakeLists.txt):
#
#   BenchScriptSmoke.sh <script> <bin dir> <seconds> <needs> <program>... -- [VAR=value...]
#
# The programs are linked into <bin dir> (made anew, removed after the run),
# where each finds the others beside itself as in an installed tree; "{bin}"
# in the VAR=value words stands for that directory. The script runs with
# MORVANE_BENCH_SMOKE=1 and the given variables, and is sent SIGTERM after
# <seconds> (its traps then end the nodes and remove the namespaces, which a
# kill by the test driver would leave behind).
#
# <needs>, comma-separated: root, netns (ip netns works), fuse (/dev/fuse and
# fusermount3), own-net (the script runs in a network namespace of its own,
# for scripts that listen on fixed ports), or a program that must be found.
# A need this machine does not meet ends the run with 77 (skipped).
set -euo pipefail
script=$1 bin=$2 bound=$3 needs=$4
shift 4
programs=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  programs+=("$1")
  shift
done
[ $# -gt 0 ] && shift

skip() {
  echo "skipped: $*"
  exit 77
}
wrap=()
for need in ${needs//,/ }; do
  case $need in
    root) [ "$(id -u)" = 0 ] || skip "needs root" ;;
    netns) { command -v ip >/dev/null && ip netns list >/dev/null 2>&1; } || skip "needs ip netns" ;;
    fuse) { [ -c /dev/fuse ] && command -v fusermount3 >/dev/null; } || skip "needs /dev/fuse and fusermount3" ;;
    own-net)
      command -v unshare >/dev/null || skip "needs unshare"
      wrap=(unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh)
      ;;
    /*) [ -x "$need" ] || skip "needs $need" ;;
    *) command -v "$need" >/dev/null || skip "needs $need" ;;
  esac
done

rm -rf "$bin"
mkdir -p "$bin"
trap 'rm -rf "$bin"' EXIT
# Hard links, not symbolic ones: a program looks for the others beside the
# path it was started from (/proc/self/exe), which a symbolic link resolves.
for program in "${programs[@]}"; do
  ln -f "$program" "$bin/" 2>/dev/null || cp "$program" "$bin/"
done
vars=()
for var in "$@"; do vars+=("${var//\{bin\}/$bin}"); done
timeout -k 15 "$bound" "${wrap[@]}" env MORVANE_BENCH_SMOKE=1 "${vars[@]}" bash "$script"

# shellcheck shell=bash
# Network namespaces for a small network of nodes on this machine, sourced by
# scripts/demo-network and the benchmarks in bench/. Needs root and `ip netns`.
#
# Node i (1..count) lives in the namespace "{prefix}-{i}" with its own
# loopback and one interface, eth0, holding 192.0.2.i/24. The other end of
# each node's link sits in the hub namespace "{prefix}-hub", on one bridge
# that joins them all. Nothing is added to the host's own namespace, and the
# nodes have no route out of their /24: their traffic never leaves the hub.
#
#   netns_network_up mvdemo-$$ 6
#   netns_run 1 ping -c1 192.0.2.2
#   netns_network_down

NETNS_PREFIX=""
NETNS_COUNT=0

netns_node_ns() { printf '%s-%s\n' "$NETNS_PREFIX" "$1"; }
netns_node_ip() { printf '192.0.2.%s\n' "$1"; }

# Runs a command inside node i's namespace.
netns_run() {
  local i=$1
  shift
  ip netns exec "$(netns_node_ns "$i")" "$@"
}

# Creates the hub and `count` node namespaces; fails (after removing what it
# made) when any step fails.
netns_network_up() {
  NETNS_PREFIX=$1
  NETNS_COUNT=$2
  local hub="$NETNS_PREFIX-hub" i ns
  if ! command -v ip >/dev/null || ! ip netns list >/dev/null 2>&1; then
    echo "ip netns is not available (package iproute2, and root)" >&2
    return 1
  fi
  if (( NETNS_COUNT < 1 || NETNS_COUNT > 250 )); then
    echo "node count must be within 1..250" >&2
    return 1
  fi
  if ! {
    ip netns add "$hub" &&
      ip -n "$hub" link set lo up &&
      ip -n "$hub" link add br0 type bridge &&
      ip -n "$hub" link set br0 up
  }; then
    netns_network_down 5
    return 1
  fi
  for ((i = 1; i <= NETNS_COUNT; i++)); do
    ns=$(netns_node_ns "$i")
    # The pair is made inside the hub with its far end placed straight into
    # the node's namespace, so no interface ever appears on the host.
    if ! {
      ip netns add "$ns" &&
        ip -n "$hub" link add "p$i" type veth peer name eth0 netns "$ns" &&
        ip -n "$hub" link set "p$i" master br0 &&
        ip -n "$hub" link set "p$i" up &&
        ip -n "$ns" link set lo up &&
        ip -n "$ns" addr add "$(netns_node_ip "$i")/24" dev eth0 &&
        ip -n "$ns" link set eth0 up
    }; then
      netns_network_down 5
      return 1
    fi
  done
}

# Ends every process still running inside the namespaces (SIGTERM, then
# SIGKILL after `grace` seconds, default 5) and removes the namespaces.
# Safe to call more than once and after a partial netns_network_up.
netns_network_down() {
  local grace=${1:-5} ns pids waited
  [ -n "$NETNS_PREFIX" ] || return 0
  local all=("$NETNS_PREFIX-hub")
  for ((i = 1; i <= NETNS_COUNT; i++)); do all+=("$(netns_node_ns "$i")"); done
  for ns in "${all[@]}"; do
    [ -e "/var/run/netns/$ns" ] || continue
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    if [ -n "$pids" ]; then
      # Only processes inside our own namespaces: the ones this script started.
      # shellcheck disable=SC2086 # one pid a word
      kill -TERM $pids 2>/dev/null || true
      for ((waited = 0; waited < grace * 10; waited++)); do
        pids=$(ip netns pids "$ns" 2>/dev/null || true)
        [ -z "$pids" ] && break
        sleep 0.1
      done
      if [ -n "$pids" ]; then
        # shellcheck disable=SC2086
        kill -KILL $pids 2>/dev/null || true
        sleep 0.2
      fi
    fi
    ip netns del "$ns" 2>/dev/null || true
  done
  NETNS_PREFIX=""
  NETNS_COUNT=0
}

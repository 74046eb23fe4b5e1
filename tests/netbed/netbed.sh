#!/bin/bash
# A network test bed of two namespaces joined by a veth pair: the service's side and the devices'
# side. Multicast and broadcast tests run only here, never in the host's own namespace.
#
#   netbed.sh up BED                 make BEDs (service) and BEDd (devices)
#   netbed.sh host BED N ADDR MAC    add simulated host N (1..150): its own macvlan, address and MAC
#   netbed.sh silent BED ADDR        drop every reply from ADDR (a host that never answers)
#   netbed.sh down BED               end the processes inside the bed and delete it
#
# Layout (the addresses are the documentation ranges, which no real network routes):
#   service side: obs0 192.0.2.1/24; 224.0.0.0/4 and 198.51.100.0/24 routed on obs0; no default
#                 route.
#   device side:  obd0 192.0.2.254/24 (the way to 198.51.100.0/24); every host a macvlan on obd0
#                 with arp_ignore=1 and arp_announce=2, and a routing rule for its own source
#                 address, so that each answers ARP and sends from its own MAC: the service keys
#                 neighbours by the ARP table's MAC, and hosts sharing one interface would merge.
#                 198.51.100.0/24 is local there (`ip route add local ... dev lo`): every address
#                 in it refuses a connection at once unless a server is bound to it.
#   both sides:   IPv6 off, lo without MULTICAST (so lo is never a search interface).
set -euo pipefail

usage() { sed -n '4,8p' "$0" >&2; exit 2; }
[ $# -ge 2 ] || usage
command=$1 bed=$2
svc=${bed}s dev=${bed}d

in_ns() { ip netns exec "$1" "${@:2}"; }

case $command in
up)
    ip netns add "$svc"
    ip netns add "$dev"
    for ns in "$svc" "$dev"; do
        in_ns "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
        ip -n "$ns" link set lo multicast off
        ip -n "$ns" link set lo up
    done
    ip -n "$svc" link add obs0 type veth peer name obd0 netns "$dev"
    ip -n "$svc" addr add 192.0.2.1/24 dev obs0
    ip -n "$svc" link set obs0 up
    ip -n "$svc" route add 224.0.0.0/4 dev obs0
    ip -n "$svc" route add 198.51.100.0/24 via 192.0.2.254 dev obs0
    in_ns "$dev" sysctl -qw net.ipv4.conf.all.arp_ignore=1 net.ipv4.conf.all.arp_announce=2 \
        net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
    ip -n "$dev" addr add 192.0.2.254/24 dev obd0
    ip -n "$dev" link set obd0 up
    ip -n "$dev" route add 224.0.0.0/4 dev obd0
    ip -n "$dev" route add local 198.51.100.0/24 dev lo
    # The table that silenced addresses are looked up in.
    ip -n "$dev" route add blackhole default table 90
    ;;
host)
    [ $# -eq 5 ] || usage
    n=$3 addr=$4 mac=$5 ifname=h$3 table=$((100 + $3))
    ip -n "$dev" link add link obd0 name "$ifname" address "$mac" type macvlan mode bridge
    in_ns "$dev" sysctl -qw "net.ipv4.conf.$ifname.arp_ignore=1" "net.ipv4.conf.$ifname.arp_announce=2" \
        "net.ipv4.conf.$ifname.rp_filter=0"
    ip -n "$dev" addr add "$addr/24" dev "$ifname" noprefixroute
    ip -n "$dev" link set "$ifname" up
    ip -n "$dev" rule add from "$addr" table "$table" pref "$table"
    ip -n "$dev" route add 192.0.2.0/24 dev "$ifname" src "$addr" table "$table"
    ip -n "$dev" route add 224.0.0.0/4 dev "$ifname" src "$addr" table "$table"
    ;;
silent)
    [ $# -eq 3 ] || usage
    ip -n "$dev" rule add from "$3" table 90 pref 90
    ;;
down)
    # Only the processes inside this bed's namespaces, by their ids.
    for ns in "$svc" "$dev"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    done
    ip netns del "$svc" 2>/dev/null || true
    ip netns del "$dev" 2>/dev/null || true
    ;;
*)
    usage
    ;;
esac

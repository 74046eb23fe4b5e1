#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need.
# Idempotent: when every package is already present it returns without touching apt.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libxml2-dev libpcre2-dev libcurl4-openssl-dev libssl-dev ca-certificates curl iproute2
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev lld
  python3 python3-websockets
  libxml2-utils
  ieee-data
  libmodbus-dev mbpoll python3-pymodbus python3-serial-asyncio socat
  # The yardstick of the WebSocket fan-out benchmark: a broadcast server on Node.js's ws package.
  nodejs node-ws
  # The yardstick of the SSDP discovery benchmark.
  gupnp-tools
  # Real TFTP peers of the firmware transfer's tests: three clients.
  tftp-hpa atftp busybox
  # A real mDNS responder for the mDNS adapter's tests, run in the test bed's namespaces only.
  avahi-daemon
  # The yardstick of the mDNS discovery benchmark: avahi-browse, on a second responder over D-Bus.
  avahi-utils dbus
  # The yardstick of the range-scan benchmark: a TCP connect scan.
  nmap
  # A real WS-Discovery peer: its answer is the parser's captured fixture.
  wsdd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"

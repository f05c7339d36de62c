#!/usr/bin/env bash
# The one list of Debian packages that building, testing, interop peers and benchmarks need.
# Idempotent: installs only what is missing, running `apt-get update` once when it must.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build lld ccache pkg-config git python3
  # engine libraries
  libboost1.81-dev libboost-url1.81-dev libssl-dev libsodium-dev libfmt-dev
  nlohmann-json3-dev libyaml-cpp-dev libyaml-dev liblmdb-dev libmaxminddb-dev
  # app libraries
  qt6-base-dev qcoro-qt6-dev qtkeychain-qt6-dev
  # the account's secure store in its tests: a Secret Service in a private session bus
  gnome-keyring dbus-daemon dbus-bin
  libldns-dev libpcre2-dev libre2-dev libidn2-dev libpsl-dev publicsuffix zlib1g-dev libzstd-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev clang-16 libclang-rt-16-dev
  # interop peers and load tools (started by the tests on loopback)
  tzdata curl nginx-light dnsmasq-base dante-server microsocks haproxy tinyproxy iproute2 openssl ca-certificates
  ngtcp2-client ngtcp2-server caddy libnghttp3-dev bc squid hey shadowsocks-libev simple-obfs shadowsocks-v2ray-plugin b3sum golang-lukechampine-blake3-dev
  stunnel4 python3-websockets unbound dnsperf chrony socat
  # the port-range redirect of the Hysteria namespace test
  nftables
  # the ShadowsocksR test server (a script of the tests) and its ciphers
  python3 python3-cryptography
  # the YAML anchor of the provider benchmark (its C loader, run by /usr/bin/python3)
  python3-yaml
  bind9-dnsutils
  # the redirect and transparent-proxy tests set netfilter rules in namespaces they make
  iptables
  # nm: the in-process engine's exported symbols
  binutils
  # SSH: the client library, and the server the tests start on loopback
  libssh2-1-dev openssh-server
  # further Shadowsocks AEADs (libgcrypt: AES-GCM-SIV; Crypto++: LEA, Rabbit) and their vectors
  libgcrypt20-dev libcrypto++-dev libcrypto++-utils
  # Snell: Argon2id key derivation, and the crypto of the Python test server
  libargon2-dev python3-argon2 python3-cryptography
  # geo list files (protobuf lite) and the country/ASN database fixtures
  libprotobuf-dev protobuf-compiler libmaxmind-db-writer-perl
  # HTTP/2 and gRPC transports: nghttp2 for both sides, and the peers of their interop tests
  libnghttp2-dev nghttp2-client python3-grpcio python3-h2 v2ray
  # Trojan: a Trojan server for the outbound's interop tests
  trojan
  # DNS over HTTPS: a DoH front peer (cleartext and outgoing DoH)
  dnsdist
  # the own TLS client: brotli-compressed certificates
  libbrotli-dev
  # desktop integration: Qt Quick, gsettings and its schemas, file capabilities, polkit's pkexec,
  # desktop entries, and an X server with a tray host for the tray test; xauth for xvfb-run
  # (`xvfb-run -a make run`) and a session bus for the App
  qt6-declarative-dev libglib2.0-bin gsettings-desktop-schemas libcap2-bin libcap-dev pkexec
  xdg-utils desktop-file-utils xvfb xauth dbus-daemon trayer
  # WireGuard: the user-space TCP/IP stack, and the peer and its configuration tool for interop
  liblwip-dev wireguard-go wireguard-tools
  # the UDP port-forward benchmark's peer: nginx's stream proxy
  libnginx-mod-stream
  # the web UI and engine updaters: zip and tar archives
  libarchive-dev
  # the TUN device's links, addresses, routes and rules by rtnetlink
  libmnl-dev
  # the yamux interop peer (yamux-js from npm, pinned in tests/interop/yamux) runs on node
  nodejs
  # the App's screens: Qt Quick modules, Material style, SVG, ICU, the fonts they draw with
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtquick-shapes
  qml6-module-qtquick-dialogs qml6-module-qtqml-workerscript qml6-module-qtqml-models
  qml6-module-qttest qml6-module-qt5compat-graphicaleffects qt6-5compat-dev qt6-svg-dev libicu-dev
  fonts-material-design-icons-iconfont fonts-roboto fonts-noto-cjk fonts-noto-color-emoji
  # congestion benchmark: kernel TCP and ngtcp2 senders over a shaped path in namespaces
  iperf3 ngtcp2-server ethtool
)

# Test-only npm packages, pinned by their package-lock.json, installed beside their fixtures.
install_npm() {
  local root dir
  root="$(cd "$(dirname "$0")/.." && pwd)"
  for dir in tests/interop/yamux; do
    [ -d "$root/$dir/node_modules" ] && continue
    (cd "$root/$dir" && npm ci --no-audit --no-fund --silent)
  done
}

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  install_npm
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
# Packages that ship services (nginx, dante, haproxy, tinyproxy, squid, unbound, stunnel) must not start them here:
# the tests start their own instances on ports the OS picks.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod +x "$policy"
  made_policy=1
fi
trap '[ "$made_policy" = 1 ] && $SUDO rm -f "$policy"' EXIT
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
install_npm

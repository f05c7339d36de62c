#!/usr/bin/env bash
# Start-up of the engine process with 20,000 DOMAIN-SUFFIX rules against `squid -N` with the same
# domains in a dstdomain ACL: time to the first answer through the proxy, CPU and RSS then.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec /usr/bin/python3 bench/engine_start/start.py "${1:-build/release}"

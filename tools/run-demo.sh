#!/usr/bin/env bash
# Runs zorvi-server on the demo configuration: CPU only, the demo page under tools/demo/static.
#
#   bash tools/run-demo.sh            # listens on 127.0.0.1:8080
#   PORT=9000 ADDR=0.0.0.0 bash tools/run-demo.sh
#
# The configuration is written to build/demo/config.toml on every run. Its API key comes from
# ZORVI_DEMO_API_KEY, or is drawn at random once and kept in build/demo/api-key (mode 600), so
# the demo never ships a fixed password.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
server="${ZORVI_SERVER:-$root/build/server/zorvi-server}"
demo_dir="$root/build/demo"
port="${PORT:-8080}"
addr="${ADDR:-127.0.0.1}"

if [[ ! -x "$server" ]]; then
  echo "run-demo: $server not found; build first: cmake -S . -B build -G Ninja && cmake --build build" >&2
  exit 1
fi

mkdir -p "$demo_dir/logs"
umask 077
key_file="$demo_dir/api-key"
if [[ -n "${ZORVI_DEMO_API_KEY:-}" ]]; then
  key="$ZORVI_DEMO_API_KEY"
else
  if [[ ! -s "$key_file" ]]; then
    od -An -tx1 -N16 /dev/urandom | tr -d ' \n' > "$key_file"
  fi
  key="$(cat "$key_file")"
fi

if [[ "$key" == *[\"\\]* ]]; then
  echo "run-demo: ZORVI_DEMO_API_KEY may not hold a double quote or a backslash" >&2
  exit 1
fi

config="$demo_dir/config.toml"
{
  printf 'static_dir = "%s"\n' "$root/tools/demo/static"
  printf 'log_dir = "%s"\n' "$demo_dir/logs"
  printf 'instance_name = "demo"\n'
  printf 'authorized_ids = ["%s"]\n' "$key"
  # Service modules join this file as they land.
} > "$config"

echo "run-demo: API key in $key_file; open http://$addr:$port/" >&2
exec "$server" worker --cpu --config "$config" --addr "$addr" --port "$port"

#!/usr/bin/env bash
# Runs every benchmark of a build folder, then reports the resident memory of
# an idle tidemill right after start-up.
# Usage: scripts/bench.sh [BUILD_FOLDER]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="$(cd "${1:-build}" && pwd)"

status=0
for b in "$BUILD"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" || status=1
done

echo "== idle memory of tidemill"
work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')"
(cd "$work" && exec env -i PATH="$PATH" PORT="$port" "$BUILD/tidemill" >"$work/stdout.log" 2>"$work/stderr.log") &
pid=$!

ready=""
for _ in $(seq 1 200); do
  if curl -s -o /dev/null "http://127.0.0.1:$port/web"; then ready=1; break; fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$ready" ]; then
  echo "tidemill did not start:" >&2
  cat "$work/stderr.log" >&2
  exit 1
fi
sleep 1
rss_kb="$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")"
threads="$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")"
echo "tidemill idle after start-up: VmRSS ${rss_kb} kB ($((rss_kb / 1024)) MiB), ${threads} threads"
exit $status

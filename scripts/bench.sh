#!/usr/bin/env bash
# Runs every benchmark of a build folder, then reports the resident memory of
# a running tidemill: idle right after start-up, after 10,000 requests and
# after 100 requests with 1 MiB headers.
# Usage: scripts/bench.sh [BUILD_FOLDER]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="$(cd "${1:-build}" && pwd)"

# No bench may hold up the rest: one still running past this is ended.
LIMIT_SECONDS=2700
status=0
for b in "$BUILD"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  rc=0
  timeout --kill-after=10 "$LIMIT_SECONDS" "$b" || rc=$?
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    echo "$(basename "$b"): still running past its ${LIMIT_SECONDS} s: SHORT"
  fi
  [ "$rc" -eq 0 ] || status=1
done

echo "== memory of tidemill: idle, after load"
work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Port 0: the service takes a free port, read back from /proc.
(cd "$work" && exec env -i PATH="$PATH" PORT=0 "$BUILD/tidemill" >"$work/stdout.log" 2>"$work/stderr.log") &
pid=$!

# Bounded as the benches are: a service that stops answering ends the run.
rc=0
timeout --kill-after=10 300 python3 - "$pid" <<'PY' || rc=$?
import concurrent.futures, os, socket, sys, time

pid = int(sys.argv[1])

def listening_port():
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            t = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if t.startswith("socket:["):
            inodes.add(t[8:-1])
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:
                    return int(fields[1].rsplit(":", 1)[1], 16)
    return 0

port = 0
for _ in range(400):
    try:
        port = listening_port()
    except OSError:
        sys.exit("tidemill did not start")
    if port:
        break
    time.sleep(0.05)
if not port:
    sys.exit("tidemill did not start")

def status():
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            fields[k] = (v.split() or [""])[0]
    return int(fields["VmRSS"]), int(fields["Threads"])

def report(what):
    time.sleep(1)
    rss, threads = status()
    print(f"tidemill {what}: VmRSS {rss} kB ({rss // 1024} MiB), {threads} threads", flush=True)
    return rss

def read_answer(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    while len(rest) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        rest += chunk
    return int(head.split(b" ")[1]) if head else 0

# A loopback Host: the service refuses any other name (a page elsewhere could
# otherwise reach it through a name that points here).
host = f"127.0.0.1:{port}".encode()

def keep_alive_client(n, fresh_every):
    s = None
    codes = {}
    for i in range(n):
        if s is None or i % fresh_every == 0:
            if s:
                s.close()
            s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /api/v1/health HTTP/1.1\r\nHost: " + host + b"\r\n\r\n")
        code = read_answer(s)
        codes[code] = codes.get(code, 0) + 1
    s.close()
    return codes

def big_header_client(n):
    codes = {}
    # About 1 MiB of headers, in lines the service takes (at most 8 KiB each).
    lines = b"".join(b"X-Big-%d: " % i + b"a" * 8000 + b"\r\n" for i in range(128))
    big = b"GET /api/v1/health HTTP/1.1\r\nHost: " + host + b"\r\n" + lines + b"\r\n"
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        try:
            s.sendall(big)
        except OSError:
            pass
        try:
            code = read_answer(s)
        except OSError:
            code = 0
        codes[code] = codes.get(code, 0) + 1
        s.close()
    return codes

def merge(results):
    total = {}
    for r in results:
        for k, v in r.items():
            total[k] = total.get(k, 0) + v
    return ", ".join(f"{v} x {k}" for k, v in sorted(total.items()))

idle = report("idle after start-up")
with concurrent.futures.ThreadPoolExecutor(20) as pool:
    start = time.time()
    res = list(pool.map(lambda _: keep_alive_client(500, 50), range(20)))
    took = time.time() - start
res_all = list(res)
print(f"10000 requests from 20 clients in {took:.2f}s: {merge(res)}")
after_10k = report("after 10000 requests")
with concurrent.futures.ThreadPoolExecutor(10) as pool:
    res = list(pool.map(lambda _: big_header_client(10), range(10)))
res_all += res
print(f"100 requests with 1 MiB headers: {merge(res)}")
after_big = report("after 100 requests with 1 MiB headers")
worst = max(after_10k, after_big) / idle
# Refusals cost the service next to nothing: only whole answers measure it.
answered = all(set(r) == {200} for r in res_all)
verdict = "ok" if worst <= 1.5 and answered else "SHORT"
print(f"memory after load vs idle: {worst:.2f}x (goal <= 1.50x, every request answered 200): {verdict}")
if verdict != "ok":
    sys.exit(1)
PY
if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
  echo "memory of tidemill: still running past 300 s: SHORT"
fi
[ "$rc" -eq 0 ] || status=1
exit $status

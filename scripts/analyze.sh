#!/usr/bin/env bash
# Compiles every translation unit with clang's thread-safety analysis and
# warnings as errors. Compile only: nothing is linked or run.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-analyze}
JOBS=${JOBS:-$(nproc)}
CLANG=${CLANG:-clang++-19}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER="$CLANG" \
  -DCMAKE_CXX_COMPILER_LAUNCHER= -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DTIDEMILL_WERROR=ON >/dev/null

python3 - "$BUILD/compile_commands.json" "$JOBS" <<'PY'
import json, shlex, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

entries = json.load(open(sys.argv[1]))
jobs = int(sys.argv[2])

def check(e):
    args = shlex.split(e["command"])
    # Drop the output so each unit is only checked.
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a == "-o":
            skip = True
            continue
        # g++ keeps the general warnings; this pass is about lock discipline.
        if a in ("-Wall", "-Wextra"):
            continue
        out.append(a)
    out += ["-fsyntax-only", "-Wthread-safety", "-Wthread-safety-beta", "-Werror",
            # libstdc++ 12 marks a helper of std::stable_sort deprecated in C++23.
            "-Wno-deprecated-declarations"]
    p = subprocess.run(out, cwd=e["directory"], capture_output=True, text=True)
    return e["file"], p.returncode, p.stderr

failed = 0
with ThreadPoolExecutor(max_workers=jobs) as pool:
    for f, rc, err in pool.map(check, entries):
        if rc != 0:
            failed += 1
            sys.stderr.write(err)
print(f"analyze: {len(entries)} units, {failed} with findings")
sys.exit(1 if failed else 0)
PY

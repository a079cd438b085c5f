"""Stand-in for the AI tool, run as `python3 -m vantyr_ai <command> ...`.

Commands:
  process --input IN --output DIR [--title-id ID] [--chapter-id ID] [--update-existing]
      writes DIR/<stem>_results.json (stem: base name of IN less its extension)
  translate-cues --input IN --language LANG --output OUT
      copies IN to OUT (with FAKE_AI_TRANSLATE_MARK, each cue text marked)

Driven by environment variables:
  FAKE_AI_RECORD   file that receives, as JSON, the arguments, the environment,
                   the working folder, this process's pid and the pid of the
                   sleeping grandchild (written whole, by rename)
  FAKE_AI_STDERR   text written to standard error
  FAKE_AI_EXIT     exit with this status after writing FAKE_AI_STDERR
  FAKE_AI_SLEEP    seconds to sleep before the command; a grandchild
                   sleeping as long is started first
  FAKE_AI_SETSID   when "1", that grandchild runs in a session of its own
  FAKE_AI_ORPHANS  this many processes are started that outlive the tool
                   for a moment (a quarter second) and then exit; their pids
                   are appended, one a line, to the file FAKE_AI_ORPHAN_LOG
  FAKE_AI_RESULTS  text written as the results file instead of the usual one
  FAKE_AI_NO_RESULTS  when "1", `process` writes no results file
  FAKE_AI_TRANSLATE_MARK  when "1", translated cue texts start with "[LANG] "
  FAKE_AI_TRANSLATE_EXIT  translate-cues writes half a file to OUT, then
                   exits with this status
"""

import json
import os
import subprocess
import sys
import time


def parse_args(argv):
    command = argv[0] if argv else ""
    opts = {}
    flags = []
    i = 1
    while i < len(argv):
        arg = argv[i]
        if arg == "--update-existing":
            flags.append(arg)
            i += 1
        elif arg.startswith("--") and i + 1 < len(argv):
            opts[arg[2:]] = argv[i + 1]
            i += 2
        else:
            sys.stderr.write("fake vantyr_ai: unexpected argument %r\n" % arg)
            sys.exit(64)
    return command, opts, flags


def record(extra):
    path = os.environ.get("FAKE_AI_RECORD")
    if not path:
        return
    data = {
        "args": sys.argv[1:],
        "env": dict(os.environ),
        "cwd": os.getcwd(),
        "pid": os.getpid(),
    }
    data.update(extra)
    # Runs of one test may overlap (an analysis and a caption run of one
    # track): each writes through a name of its own, or one run's rename
    # would take the other's file away.
    tmp = "%s.tmp-%d" % (path, os.getpid())
    with open(tmp, "w") as f:
        json.dump(data, f)
    os.rename(tmp, path)


def write_results(opts):
    base = os.path.basename(opts["input"].rstrip("/"))
    stem = base[: base.rfind(".")] if "." in base else base
    path = os.path.join(opts["output"], stem + "_results.json")
    text = os.environ.get("FAKE_AI_RESULTS")
    if text is None:
        text = json.dumps({
            "transcription": "Hello world. Second line.",
            "segments": [
                {"start": 0.0, "end": 1.5, "text": "Hello world."},
                {"start": 1.5, "end": 3.25, "text": "Second line."},
            ],
            "metadata": {"duration": 3.25, "model": "fake"},
            "seo": {"keywords": ["hello", "world"], "description": "A greeting."},
            "extra": True,
        })
    with open(path, "w") as f:
        f.write(text)


def translate(opts):
    with open(opts["input"], "rb") as src:
        data = src.read()
    if os.environ.get("FAKE_AI_TRANSLATE_MARK") == "1":
        out = []
        for block in data.decode("utf-8").split("\n\n"):
            lines = block.split("\n")
            if len(lines) >= 2 and " --> " in lines[0]:
                lines[1:] = ["[%s] %s" % (opts["language"], l) for l in lines[1:]]
            out.append("\n".join(lines))
        data = "\n\n".join(out).encode("utf-8")
    code = os.environ.get("FAKE_AI_TRANSLATE_EXIT")
    if code:
        with open(opts["output"], "wb") as dst:
            dst.write(data[: len(data) // 2])
        sys.stderr.write("no model for %s\n" % opts["language"])
        sys.exit(int(code))
    with open(opts["output"], "wb") as dst:
        dst.write(data)


def leave_orphans():
    count = int(os.environ.get("FAKE_AI_ORPHANS", "0") or "0")
    if count <= 0:
        return
    pids = []
    for _ in range(count):
        # Not waited for: each ends after the tool, whose reaper takes it.
        orphan = subprocess.Popen(
            [sys.executable, "-c", "import time; time.sleep(0.25)"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        pids.append(orphan.pid)
    log = os.environ.get("FAKE_AI_ORPHAN_LOG")
    if log:
        with open(log, "a") as f:
            f.write("".join("%d\n" % pid for pid in pids))


def main():
    command, opts, _ = parse_args(sys.argv[1:])
    extra = {}
    sleep = float(os.environ.get("FAKE_AI_SLEEP", "0") or "0")
    grandchild = None
    if sleep > 0:
        grandchild = subprocess.Popen(
            [sys.executable, "-c", "import time, sys; time.sleep(float(sys.argv[1]))", str(sleep)],
            start_new_session=os.environ.get("FAKE_AI_SETSID") == "1")
        extra["grandchild_pid"] = grandchild.pid
    record(extra)
    leave_orphans()

    if sleep > 0:
        time.sleep(sleep)
        grandchild.wait()

    stderr_text = os.environ.get("FAKE_AI_STDERR")
    if stderr_text:
        sys.stderr.write(stderr_text)
        sys.stderr.flush()
    code = os.environ.get("FAKE_AI_EXIT")
    if code:
        sys.exit(int(code))

    if command == "process":
        if os.environ.get("FAKE_AI_NO_RESULTS") != "1":
            write_results(opts)
    elif command == "translate-cues":
        translate(opts)
    else:
        sys.stderr.write("fake vantyr_ai: unknown command %r\n" % command)
        sys.exit(64)


if __name__ == "__main__":
    main()

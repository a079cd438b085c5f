#!/bin/sh
# A stand-in for ffmpeg in tests, for what the real program cannot show on
# demand. It reads its behaviour from arguments of the form fake_NAME=VALUE,
# which the command builders pass along as "-metadata" values:
#   fake_nice_file=PATH  write the nice value this process runs at to PATH
#   fake_pid_file=PATH   write this process's pid, then its sleeping child's
#   fake_progress=1      print a one-minute Duration line, then statistics
#                        lines at 30 s and 60 s, each ended by a bare CR
#   fake_sleep=SECONDS   wait that long in a child process before exiting;
#                        also found inside an argument, such as an input
#                        path ".../fake_sleep=30" (whole seconds)
#   fake_exit=N          exit with status N (default 0)
#   fake_fail_calls=COUNTER:LIST  count the runs in the file COUNTER and exit
#                        with status 1 on the runs LIST names (1-based,
#                        comma-separated)
#   fake_write_output=1  create the output (the last argument) and, for HLS,
#                        the first segment the segment pattern names
#   fake_running_dir=DIR keep a file named after this process in DIR while it
#                        runs, and append the number of files there at its
#                        start to DIR.counts
exit_code=0
nice_file=
pid_file=
progress=
sleep_for=
fail_spec=
write_output=
running_dir=
last=
segment_pattern=
prev=
for arg in "$@"; do
  last=$arg
  if [ "$prev" = "-hls_segment_filename" ]; then segment_pattern=$arg; fi
  prev=$arg
  case "$arg" in
    fake_exit=*) exit_code=${arg#fake_exit=} ;;
    fake_nice_file=*) nice_file=${arg#fake_nice_file=} ;;
    fake_pid_file=*) pid_file=${arg#fake_pid_file=} ;;
    fake_progress=*) progress=1 ;;
    fake_fail_calls=*) fail_spec=${arg#fake_fail_calls=} ;;
    fake_write_output=*) write_output=1 ;;
    fake_running_dir=*) running_dir=${arg#fake_running_dir=} ;;
    *fake_sleep=*)
      sleep_for=${arg##*fake_sleep=}
      sleep_for=${sleep_for%%[!0-9]*}
      ;;
  esac
done

if [ -n "$fail_spec" ]; then
  counter=${fail_spec%%:*}
  calls=$(( $(cat "$counter" 2>/dev/null || echo 0) + 1 ))
  echo "$calls" >"$counter"
  case ",${fail_spec#*:}," in *",$calls,"*) exit_code=1 ;; esac
fi
if [ -n "$running_dir" ]; then
  : >"$running_dir/$$"
  ls "$running_dir" | wc -l >>"$running_dir.counts"
fi
if [ -n "$nice_file" ]; then
  nice >"$nice_file"
fi
if [ -n "$progress" ]; then
  printf 'Input #0, mov,mp4,m4a,3gp,3g2,mj2, from '"'"'in.mp4'"'"':\n' >&2
  printf '  Duration: 00:01:00.00, start: 0.000000, bitrate: 128 kb/s\n' >&2
  printf 'frame=  750 fps=250 q=28.0 size=     256kB time=00:00:30.00 bitrate=  69.9kbits/s speed=10x\r' >&2
  printf 'frame= 1500 fps=250 q=28.0 size=     512kB time=00:01:00.00 bitrate=  69.9kbits/s speed=10x\r' >&2
fi
if [ -n "$sleep_for" ]; then
  sleep "$sleep_for" &
  child=$!
  if [ -n "$pid_file" ]; then
    printf '%s\n%s\n' "$$" "$child" >"$pid_file.tmp-$$"
    mv "$pid_file.tmp-$$" "$pid_file"
  fi
  wait "$child"
fi
if [ -n "$running_dir" ]; then
  rm -f "$running_dir/$$"
fi
if [ -n "$write_output" ] && [ "$exit_code" = 0 ]; then
  : >"$last"
  if [ -n "$segment_pattern" ]; then
    # shellcheck disable=SC2059
    : >"$(printf "$segment_pattern" 0)"
  fi
fi
exit "$exit_code"

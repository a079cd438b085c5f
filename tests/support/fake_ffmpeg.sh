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
exit_code=0
nice_file=
pid_file=
progress=
sleep_for=
for arg in "$@"; do
  case "$arg" in
    fake_exit=*) exit_code=${arg#fake_exit=} ;;
    fake_nice_file=*) nice_file=${arg#fake_nice_file=} ;;
    fake_pid_file=*) pid_file=${arg#fake_pid_file=} ;;
    fake_progress=*) progress=1 ;;
    *fake_sleep=*)
      sleep_for=${arg##*fake_sleep=}
      sleep_for=${sleep_for%%[!0-9]*}
      ;;
  esac
done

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
    printf '%s\n%s\n' "$$" "$child" >"$pid_file.tmp"
    mv "$pid_file.tmp" "$pid_file"
  fi
  wait "$child"
fi
exit "$exit_code"

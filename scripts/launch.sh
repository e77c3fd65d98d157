#!/bin/bash
# Runs the server in the foreground and starts it again when it ends after the page asked for a
# restart (the restart route leaves ~/.qrvn-restart-requested behind). Ctrl-C or a TERM sent to this
# script is passed on to the server and ends both, restart marker or not.
#
#   scripts/launch.sh            runs build/quorvane beside this folder
#   QUORVANE_PROGRAM=<path>      runs another build
#
# A server that keeps ending within QUICK_EXIT_SECONDS of its start is given up after MAX_QUICK_EXITS
# restarts in a row, so a broken build does not spin for ever.
set -u

script_dir="${BASH_SOURCE[0]%/*}"
[ "$script_dir" = "${BASH_SOURCE[0]}" ] && script_dir=.
here="$(cd "$script_dir/.." && pwd)"
program="${QUORVANE_PROGRAM:-$here/build/quorvane}"
marker="${HOME:-.}/.qrvn-restart-requested"
QUICK_EXIT_SECONDS=10
MAX_QUICK_EXITS=5

child=0
stopping=0
quick_exits=0

# The server decides how to wind down; this script only passes the signal on. The marker goes after
# the signal, so that a restart asked for a moment earlier cannot bring the server back.
forward() {
  stopping=1
  if [ "$child" -ne 0 ]; then kill -s "$1" "$child" 2>/dev/null; fi
  rm -f -- "$marker"
}
trap 'forward INT' INT
trap 'forward TERM' TERM

while :; do
  started=$SECONDS
  "$program" &
  child=$!
  # A trapped signal interrupts `wait` (which then reports the signal, not the server): keep waiting
  # until the server itself has ended, then ask once more for its own exit status.
  while kill -0 "$child" 2>/dev/null; do
    wait "$child"
  done
  wait "$child"
  status=$?
  child=0

  if [ "$stopping" -eq 1 ] || [ ! -e "$marker" ]; then
    exit "$status"
  fi
  rm -f -- "$marker"
  if [ $((SECONDS - started)) -lt "$QUICK_EXIT_SECONDS" ]; then
    quick_exits=$((quick_exits + 1))
  else
    quick_exits=0
  fi
  if [ "$quick_exits" -ge "$MAX_QUICK_EXITS" ]; then
    echo "launch.sh: the server ended $MAX_QUICK_EXITS times in a row right after starting; not restarting." >&2
    exit 1
  fi
  echo "launch.sh: restarting the server" >&2
done

# Sourced by scripts/test and scripts/demo: each command (a step) runs in a
# process group of its own, in the background, so that a stop (Ctrl-C,
# SIGTERM, SIGHUP) is taken at once rather than when the step ends, and
# reaches everything the step started: ctest, killed, leaves its tests
# running, and the tests' ferrycat sides never see the terminal's Ctrl-C.
# The tests and the benchmark take their SIGTERM as a stop of their own
# (scripts/stopping.py); whatever still runs after STOP_WAIT seconds is
# killed. A script that ends early, through set -e, ends its steps the same
# way.
#
# A step's group is made by this shell at the fork (job control, set -m),
# so it exists before the step can run; a stop that comes before the step
# is recorded still finds it ($!). A group is signalled only while it is
# this script's for sure: its leader, the step's first process, still runs
# (its parent and start time tell it from a process that got the same
# number later),
# or, once signalled, it has had members at every look since. A step whose
# first process has already ended is left alone: its number may belong to
# another process by then.

STOP_WAIT=10
# This script's own output, for the line at a stop: the stop may come while
# a step's output goes to a file.
exec {report}>&1
steps=()    # "pid:start time" of each step's first process
before=     # $! before the step being started; empty between steps
starting=

# Called once every step has ended, at a stop or at the script's end;
# scripts remove their files here.
on_end() { :; }

# Sets $start_time to the start time of process $1 if it is a child of
# this script, empty otherwise. Not a command substitution: a Ctrl-C while
# bash parses one can make it fail with a syntax error instead of running
# the trap.
start_time() {
  local line fields
  start_time=
  read -r line 2>/dev/null < "/proc/$1/stat" || return 0
  read -ra fields <<< "${line##*) }"
  if [ "${fields[1]}" = "$$" ]; then start_time=${fields[19]}; fi
}

record() {
  start_time "$1"
  steps+=("$1:$start_time")
}

# Starts "$@"; $started is then its process id and group.
start() {
  before=${!-}
  starting=1
  set -m
  "$@" {report}>&- &
  set +m
  started=$!
  record "$started"
  starting=
}

# Has process $1, which leads a session of its own (setsid) but was started
# otherwise than by start (a process substitution, say), ended as the steps
# are.
end_with_steps() {
  record "$1"
}

# Waits for the step $1; returns its status. Forgotten then: once its
# group is empty, its number may name another one.
finish() {
  local status=0 step kept=()
  wait "$1" || status=$?
  for step in "${steps[@]}"; do
    [ "${step%%:*}" = "$1" ] || kept+=("$step")
  done
  steps=("${kept[@]}")
  return "$status"
}

# Runs "$@" to its end, as a command in the foreground would; returns its
# status.
run() {
  start "$@"
  finish "$started"
}

# Sets $live to the groups of the steps whose first process still runs.
live_groups() {
  local step
  live=()
  for step in "${steps[@]}"; do
    start_time "${step%%:*}"
    if [ -n "${step#*:}" ] && [ "$start_time" = "${step#*:}" ]; then
      live+=("${step%%:*}")
    fi
  done
}

# Ends every step: SIGTERM to each group that is surely this script's,
# then SIGKILL to those that still have members after STOP_WAIT seconds.
end_steps() {
  set +m
  if [ -n "$starting" ] && [ "${!-}" != "$before" ]; then
    record "$!"     # forked, not yet recorded
  fi
  local groups group waited=0 members
  live_groups
  groups=("${live[@]}")
  for group in "${groups[@]}"; do
    kill -TERM -- "-$group" 2>/dev/null || true
  done
  while [ ${#groups[@]} -gt 0 ] && [ "$waited" -lt $((STOP_WAIT * 10)) ]; do
    sleep 0.1
    waited=$((waited + 1))
    members=()
    for group in "${groups[@]}"; do
      if kill -0 -- "-$group" 2>/dev/null; then members+=("$group"); fi
    done
    groups=("${members[@]}")
  done
  for group in "${groups[@]}"; do
    kill -KILL -- "-$group" 2>/dev/null || true
  done
  steps=()
}

stop() {
  trap '' INT TERM HUP
  echo "== stopped by SIG$1: ending what runs" >&"$report"
  end_steps
  on_end
  trap - "$1" EXIT
  kill -"$1" $$
}

trap 'stop INT' INT
trap 'stop TERM' TERM
trap 'stop HUP' HUP
# At the end, a stop that comes meanwhile must not cut the clean-up short:
# it ends the steps and removes the files all the same.
trap 'trap "" INT TERM HUP; end_steps; on_end' EXIT

# Sourced by scripts/test and scripts/demo: each command runs in a session
# and process group of its own, in the background, so that a stop (Ctrl-C,
# SIGTERM, SIGHUP) is taken at once rather than when the command ends, and
# reaches everything the command started: ctest, killed, leaves its tests
# running, and the tests' ferrycat sides never see the terminal's Ctrl-C.
# The tests and the benchmark take their SIGTERM as a stop of their own
# (scripts/stopping.py); whatever still runs after STOP_WAIT seconds is
# killed.

STOP_WAIT=10
groups=()

# Called at a stop, once every command has ended; scripts remove their
# files here.
on_stop() { :; }

# Starts "$@"; $started is then its process group.
start() {
  setsid "$@" &
  started=$!
  groups+=("$started")
}

# Waits for the command that started group $1; returns its status. The
# group is forgotten: once it is empty its number may name another one.
finish() {
  local status=0 group kept=()
  wait "$1" || status=$?
  for group in "${groups[@]}"; do
    [ "$group" = "$1" ] || kept+=("$group")
  done
  groups=("${kept[@]}")
  return "$status"
}

# Runs "$@" to its end, as a command in the foreground would; returns its
# status.
run() {
  start "$@"
  finish "$started"
}

stop() {
  trap '' INT TERM HUP
  echo "== stopped by SIG$1: ending what runs"
  local group waited=0
  for group in "${groups[@]}"; do
    kill -TERM -- "-$group" 2>/dev/null || true
  done
  while any_running && [ "$waited" -lt $((STOP_WAIT * 10)) ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  for group in "${groups[@]}"; do
    kill -KILL -- "-$group" 2>/dev/null || true
  done
  on_stop
  trap - "$1" EXIT
  kill -"$1" $$
}

any_running() {
  local group
  for group in "${groups[@]}"; do
    kill -0 -- "-$group" 2>/dev/null && return 0
  done
  return 1
}

trap 'stop INT' INT
trap 'stop TERM' TERM
trap 'stop HUP' HUP

# Sourced by scripts/test and scripts/run (not run directly): starts the
# servers with build/tests/test-servers in the background and stops them
# (another build tree's when servers_build names it).

servers_pid=""
servers_tmp=""

# servers_start [test-servers arguments]: starts the servers, waits until they
# are up and exports their VESPRIN_TEST_* variables. Non-zero on failure.
servers_start() {
  servers_tmp=$(mktemp -d "${TMPDIR:-/tmp}/vesprin-servers.XXXXXX")
  mkfifo "$servers_tmp/ready"
  "${servers_build:-build}/tests/test-servers" --env-file "$servers_tmp/env" "$@" >"$servers_tmp/ready" &
  servers_pid=$!
  local line=""
  # The tool says "ready" once every server answers; EOF means it gave up.
  read -r line <"$servers_tmp/ready" || true
  if [ "$line" != "ready" ]; then
    wait "$servers_pid" || true
    servers_pid=""
    echo "test-servers did not start the servers" >&2
    return 1
  fi
  # shellcheck source=/dev/null
  . "$servers_tmp/env"
}

# servers_stop: stops the servers; non-zero when one had died or was killed.
servers_stop() {
  local rc=0
  if [ -n "$servers_pid" ]; then
    kill -TERM "$servers_pid" 2>/dev/null || true
    wait "$servers_pid" || rc=$?
    servers_pid=""
  fi
  if [ -n "$servers_tmp" ]; then
    rm -rf "$servers_tmp"
    servers_tmp=""
  fi
  return "$rc"
}

# servers_trap: stop the servers however the script ends, and fail the script
# when they did not stop cleanly.
servers_on_exit() {
  local rc=$?
  if ! servers_stop; then
    echo "test servers did not stop cleanly (see above)" >&2
    if [ "$rc" -eq 0 ]; then rc=1; fi
  fi
  exit "$rc"
}
servers_trap() {
  trap servers_on_exit EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
}

#!/usr/bin/env bash
# Runs a command beside a private PostgreSQL server of its own:
#
#   bash scripts/with-postgres.sh COMMAND [ARGS...]
#
# Creates a throw-away cluster in a temporary folder (owned by the
# unprivileged user "postgres" when run as root: the server refuses to run as
# root), starts it on 127.0.0.1 and a free port, exports VYR_TEST_PG_URL for
# the command, and stops the server and removes the folder when the command
# ends, however it ends. The exit status is the command's; 1 when no server
# could be started (so the test command never skips the PostgreSQL suite
# silently). The server binaries come from Debian's postgresql package
# (scripts/deps.sh installs it).
set -euo pipefail
if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi

BIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
if [ -z "$BIN" ] || [ ! -x "$BIN/initdb" ]; then
  echo "error: no PostgreSQL server found (apt-get install postgresql)" >&2
  exit 1
fi

DIR=$(mktemp -d "${TMPDIR:-/tmp}/vyr-pg.XXXXXX")
RUN=()
if [ "$(id -u)" -eq 0 ]; then
  OWNER=postgres
  id "$OWNER" >/dev/null 2>&1 || OWNER=nobody
  chown "$OWNER" "$DIR"
  RUN=(runuser -u "$OWNER" --)
fi

PID_STARTED=0
cleanup() {
  if [ "$PID_STARTED" = 1 ]; then
    "${RUN[@]}" "$BIN/pg_ctl" -D "$DIR/data" -m fast -w -t 60 stop >/dev/null 2>&1 || true
  fi
  rm -rf "$DIR"
}
trap cleanup EXIT

"${RUN[@]}" "$BIN/initdb" -D "$DIR/data" -U vyr --auth=trust -E UTF8 --locale=C --no-sync \
  >"$DIR/initdb.log" 2>&1 || {
  cat "$DIR/initdb.log" >&2
  echo "error: initdb failed" >&2
  exit 1
}

# A port of our own: the first in the range that nothing listens on and that
# the server then manages to bind (another run may take it in between).
port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
PORT=""
for candidate in $(shuf -i 20000-29999 -n 20); do
  port_busy "$candidate" && continue
  if "${RUN[@]}" "$BIN/pg_ctl" -D "$DIR/data" -l "$DIR/server.log" -w -t 60 \
    -o "-h 127.0.0.1 -p $candidate -k $DIR -c max_connections=50" start >/dev/null 2>&1; then
    PORT=$candidate
    PID_STARTED=1
    break
  fi
done
if [ -z "$PORT" ]; then
  cat "$DIR/server.log" >&2 2>/dev/null || true
  echo "error: the PostgreSQL server did not start" >&2
  exit 1
fi

"${RUN[@]}" "$BIN/psql" -h 127.0.0.1 -p "$PORT" -U vyr -d postgres -q -c "CREATE DATABASE vyr_test" >/dev/null
export VYR_TEST_PG_URL="postgresql://vyr@127.0.0.1:$PORT/vyr_test"
echo "PostgreSQL for the tests: $VYR_TEST_PG_URL"
status=0
"$@" || status=$?
exit $status

# Shared set-up for ./run and ./test: packages, build, private PostgreSQL.
# Sourced, not executed. Everything here is idempotent and quick when done.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
LOCAL="$ROOT/.local"
PGBIN=/usr/lib/postgresql/15/bin
PGDATA_DIR="$LOCAL/pgdata"
PGSOCK_DIR="$LOCAL/run"
PGPORT_PRIVATE=${DBSHEET_PGPORT:-54329}
PG_USER=postgres

say() { printf '==> %s\n' "$*" >&2; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the Debian packages given that are not installed yet.
apt_updated=
ensure_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  say "installing ${missing[*]}"
  if [ -z "$apt_updated" ]; then
    as_root apt-get update -qq
    apt_updated=1
  fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

BUILD_PACKAGES=(g++ cmake ninja-build pkg-config make libpqxx-dev libcpp-httplib-dev
  libre2-dev libfmt-dev libgtest-dev zlib1g-dev libbrotli-dev libzstd-dev libssl-dev postgresql postgresql-client ca-certificates)

ensure_node() {
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    ensure_packages nodejs npm
  fi
}

ensure_build_deps() {
  ensure_packages "${BUILD_PACKAGES[@]}"
  ensure_node
}

# Browser libraries and icons from the npm registry (pinned by the lock file).
vendor_assets() {
  "$ROOT/scripts/vendor"
}

# build DIR [CMAKE_ARGS...]: configures and builds DIR; BUILD_TARGETS limits
# what is built (default: everything).
build() {
  local dir=${1:-build}
  shift || true
  say "building $dir"
  cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja "$@" >/dev/null
  # shellcheck disable=SC2086
  ninja -C "$ROOT/$dir" -j"${BUILD_JOBS:-2}" ${BUILD_TARGETS:-} >&2
}

# The postgres OS user must be able to reach .local/ through every parent
# folder; a clone under a private temporary folder may not allow that, so
# grant search (not read) permission where it is missing.
make_path_reachable() {
  local d="$ROOT"
  while [ "$d" != "/" ]; do
    if ! runuser -u "$PG_USER" -- test -x "$d" 2>/dev/null; then
      chmod o+x "$d"
    fi
    d=$(dirname "$d")
  done
}

# Starts the private cluster under .local/ (socket and loopback only) unless
# it runs already, and exports DATABASE_URL for database $1.
start_private_pg() {
  local db=${1:-dbsheet}
  local runas=()
  if [ "$(id -u)" -eq 0 ]; then
    runas=(runuser -u "$PG_USER" --)
    mkdir -p "$LOCAL"
    make_path_reachable
    install -d -o "$PG_USER" -g "$PG_USER" -m 700 "$PGDATA_DIR"
    install -d -o "$PG_USER" -g "$PG_USER" -m 755 "$PGSOCK_DIR"
  else
    mkdir -p "$PGDATA_DIR" "$PGSOCK_DIR"
    chmod 700 "$PGDATA_DIR"
  fi
  if [ ! -f "$PGDATA_DIR/PG_VERSION" ]; then
    say "creating a private PostgreSQL cluster in $PGDATA_DIR"
    "${runas[@]}" "$PGBIN/initdb" -D "$PGDATA_DIR" -A peer --auth-host=scram-sha-256 \
      -E UTF8 --locale=C.UTF-8 >/dev/null
  fi
  if ! "${runas[@]}" "$PGBIN/pg_ctl" -D "$PGDATA_DIR" status >/dev/null 2>&1; then
    say "starting PostgreSQL on $PGSOCK_DIR (port $PGPORT_PRIVATE)"
    "${runas[@]}" "$PGBIN/pg_ctl" -D "$PGDATA_DIR" -l "$PGDATA_DIR/postgres.log" -w -t 60 \
      -o "-c listen_addresses=127.0.0.1 -c port=$PGPORT_PRIVATE -c unix_socket_directories='$PGSOCK_DIR' -c fsync=off" \
      start >/dev/null
  fi
  local me
  me=$(id -un)
  local psql=("${runas[@]}" psql -h "$PGSOCK_DIR" -p "$PGPORT_PRIVATE" -d postgres -v ON_ERROR_STOP=1 -qtA)
  if [ "$me" != "$PG_USER" ] &&
    [ -z "$("${psql[@]}" -c "SELECT 1 FROM pg_roles WHERE rolname = '$me'")" ]; then
    "${psql[@]}" -c "CREATE ROLE \"$me\" LOGIN CREATEDB" >/dev/null
  fi
  if [ -z "$("${psql[@]}" -c "SELECT 1 FROM pg_database WHERE datname = '$db'")" ]; then
    "${psql[@]}" -c "CREATE DATABASE \"$db\" OWNER \"$me\"" >/dev/null
  fi
  export DATABASE_URL="postgresql:///$db?host=$PGSOCK_DIR&port=$PGPORT_PRIVATE"
  export PGHOST="$PGSOCK_DIR" PGPORT="$PGPORT_PRIVATE"
}

# True when the private cluster is up.
private_pg_running() {
  local runas=()
  [ "$(id -u)" -eq 0 ] && runas=(runuser -u "$PG_USER" --)
  [ -f "$PGDATA_DIR/PG_VERSION" ] &&
    "${runas[@]}" "$PGBIN/pg_ctl" -D "$PGDATA_DIR" status >/dev/null 2>&1
}

stop_private_pg() {
  local runas=()
  [ "$(id -u)" -eq 0 ] && runas=(runuser -u "$PG_USER" --)
  "${runas[@]}" "$PGBIN/pg_ctl" -D "$PGDATA_DIR" -m fast stop >/dev/null 2>&1 || true
}

# True when the database of DATABASE_URL certainly lacks the example schema.
# Any doubt (psql cannot connect) counts as "present": rebuilding the
# example drops tables of schema "test", so it must never run on a guess.
example_schema_missing() {
  local found
  found=$(psql "$DATABASE_URL" -qtA -c "SELECT 1 FROM pg_namespace WHERE nspname = 'test'" 2>/dev/null) ||
    return 1
  [ -z "$found" ]
}

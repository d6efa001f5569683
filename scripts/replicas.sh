#!/usr/bin/env bash
# The whole of a shared catalogue on this machine, for trying and measuring: PostgreSQL in a
# temporary folder holding the catalogue (quillet-tool catalogue import), N replicas of
# quillet-server (3) each keeping its copy of it (--store), HAProxy with the shipped configuration
# (packaging/quillet-haproxy.cfg) in front, then a load of uploads through it (bench_serverload),
# then everything stopped. PostgreSQL refuses to run as root: as root it runs as the postgres user
# that Debian's package makes.
#
#     scripts/replicas.sh [--replicas N] [--catalogue DIR] [--clients N] [--seconds S] [--keep] [--build DIR]
#
# Without --catalogue the replicas serve 2 000 demo stamps made in the temporary folder. --keep
# leaves it all running until Ctrl-C instead of loading it (the front on 127.0.0.1:8710, the
# replicas on 8711 and on, PostgreSQL on 8709, the administration on with the token in the
# temporary folder).
# Uses an existing build (build/, or --build DIR; QUILLET_BUILD_DIR likewise).
set -euo pipefail
cd "$(dirname "$0")/.."
replicas=3
catalogue=""
clients=8
seconds=20
keep=0
build=${QUILLET_BUILD_DIR:-build}
while [ $# -gt 0 ]; do
  case "$1" in
    --replicas) replicas=$2; shift 2 ;;
    --catalogue) catalogue=$2; shift 2 ;;
    --clients) clients=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: scripts/replicas.sh [--replicas N] [--catalogue DIR] [--clients N] [--seconds S] [--keep] [--build DIR]" >&2; exit 2 ;;
  esac
done
bin=$build/bin
for program in quillet-server quillet-tool bench_serverload; do
  [ -x "$bin/$program" ] || { echo "replicas.sh: $bin/$program is not built (cmake --build $build)" >&2; exit 1; }
done
command -v haproxy >/dev/null || PATH=$PATH:/usr/sbin
command -v haproxy >/dev/null || { echo "replicas.sh: haproxy is not installed (scripts/install-deps.sh)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quillet-replicas.XXXXXX")
pg=/usr/lib/postgresql/15/bin
[ -x $pg/initdb ] || { echo "replicas.sh: PostgreSQL 15 is not installed (scripts/install-deps.sh)" >&2; exit 1; }
as_postgres=()
if [ "$(id -u)" -eq 0 ]; then
  as_postgres=(runuser -u postgres --)
  chmod 755 "$work"
  mkdir "$work/pg" && chown postgres:postgres "$work/pg"
fi
pids=()
stop() {
  set +e # everything is stopped, whatever failed before
  # SIGTERM: each replica drains for a second, then ends.
  [ ${#pids[@]} -gt 0 ] && kill "${pids[@]}" 2>/dev/null && wait "${pids[@]}" 2>/dev/null
  [ -f "$work/pg/data/postmaster.pid" ] && "${as_postgres[@]}" $pg/pg_ctl stop -D "$work/pg/data" -m fast -w >/dev/null
  rm -rf "$work"
}
trap stop EXIT
trap 'exit 130' INT TERM

if [ -z "$catalogue" ]; then
  catalogue=$work/catalogue
  "$bin/quillet-tool" demo-catalogue "$catalogue" 2000 >/dev/null
fi
front=8710
store=postgresql://quillet@127.0.0.1:8709/quillet
"${as_postgres[@]}" $pg/initdb -D "$work/pg/data" -U quillet --auth=trust -E UTF8 --no-sync >/dev/null
"${as_postgres[@]}" $pg/pg_ctl start -D "$work/pg/data" -w -l "$work/pg/server.log" \
  -o "-p 8709 -k $work/pg/data -c listen_addresses=127.0.0.1" >/dev/null
"${as_postgres[@]}" $pg/createdb -h 127.0.0.1 -p 8709 -U quillet quillet
imported=$SECONDS
"$bin/quillet-tool" catalogue import "$catalogue" --store "$store"
echo "imported in $((SECONDS - imported)) s"
# The shipped configuration with a server line per replica.
{
  grep -v '^    server replica' packaging/quillet-haproxy.cfg
  for k in $(seq 1 "$replicas"); do echo "    server replica$k 127.0.0.1:$((front + k))"; done
} >"$work/haproxy.cfg"

started=$SECONDS
for k in $(seq 1 "$replicas"); do
  "$bin/quillet-server" --store "$store" --catalogue "$work/copy-$k" --port $((front + k)) --drain-seconds 1 \
    --admin-token "$work/admin.token" >"$work/replica-$k.log" 2>&1 &
  pids+=($!)
done
QUILLET_LISTEN=127.0.0.1:$front haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
pids+=($!)

# Ready when every replica says it listens (the first start of a new catalogue computes its index).
for k in $(seq 1 "$replicas"); do
  until grep -q '^listening on' "$work/replica-$k.log"; do
    kill -0 "${pids[$((k - 1))]}" 2>/dev/null || { cat "$work/replica-$k.log" >&2; exit 1; }
    sleep 0.5
  done
done
echo "replicas ready $((SECONDS - started)) s after their start (each copies the catalogue from the store and indexes it)"
sleep 2 # HAProxy's health checks see them all
echo "$replicas replicas of quillet-server on 127.0.0.1:$((front + 1)) and on, HAProxy in front on 127.0.0.1:$front"
echo "serving $catalogue from $store; administration token in $work/admin.token; logs in $work"
if [ "$keep" = 1 ]; then
  echo "Ctrl-C stops them all"
  wait "${pids[-1]}"
  exit 0
fi
"$bin/bench_serverload" --port "$front" --good "$clients" --seconds "$seconds" --good-only
for k in $(seq 1 "$replicas"); do
  echo "replica $k answered $(grep -c ' POST /db3/index.php?os=' "$work/replica-$k.log") uploads"
done

#!/usr/bin/env bash
# bench/spoolbench.sh - the spool's calls timed on both backends in one run: a SQLite file
# (WAL, synchronous=FULL) and a PostgreSQL 15 started here in a temporary folder on a
# loopback port, with the server's default durability (fsync, synchronous_commit on), both
# on the same disk. Builds bench/spoolbench.cpp in build-bench first.
#
#     bench/spoolbench.sh [N]          # N calls of each kind, 500 by default
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-500}
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTONEWIRE_TESTS=OFF >/dev/null
cmake --build build-bench --target spoolbench >/dev/null
bin=/usr/lib/postgresql/15/bin
[ -x $bin/initdb ] || { echo "bench/spoolbench.sh: apt-get install postgresql" >&2; exit 1; }
dir=$(mktemp -d /tmp/tw-spoolbench-XXXXXX)
as=()
if [ "$(id -u)" = 0 ]; then chown postgres "$dir"; as=(runuser -u postgres --); fi
stop() { "${as[@]}" $bin/pg_ctl -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true; rm -rf "$dir"; }
trap stop EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"${as[@]}" $bin/initdb -D "$dir/data" -U tonewire --auth=trust -E UTF8 --locale=C >"$dir/initdb.log"
"${as[@]}" $bin/pg_ctl -D "$dir/data" -l "$dir/log" -w \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $dir" start >/dev/null
echo "SQLite (a file in $dir, synchronous=FULL):"
build-bench/spoolbench "$dir/spool.db" "$n"
echo "PostgreSQL 15 on 127.0.0.1:$port (fsync and synchronous_commit on):"
build-bench/spoolbench "postgresql://tonewire@127.0.0.1:$port/postgres" "$n"

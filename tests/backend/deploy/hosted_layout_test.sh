#!/usr/bin/env bash
# Deploys the migrations to a fresh cluster laid out like a hosted project: the platform's
# stand-ins alone, applied by a superuser, then scripts/backend-deploy as the ordinary postgres
# role. Runs the schema test programs given as arguments against it, then deploys again, which must
# change nothing. Also checks that a bare database and an edited migration are refused.
# Usage: hosted_layout_test.sh <source dir> <work dir> <test program>...
set -euo pipefail
src=$1
work_arg=$2
shift 2
pgbin=/usr/lib/postgresql/15/bin
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -x "$pgbin/initdb" ] || fail "PostgreSQL 15 is not installed"

mkdir -p "$work_arg"
work=$(cd "$work_arg" && pwd)
as_pg() { "$@"; }
pg_home="$work/pg"
if [ "$(id -u)" -eq 0 ]; then
  as_pg() { runuser -u postgres -- "$@"; }
  mkdir -p "$pg_home" && chown postgres: "$pg_home" && chmod 700 "$pg_home"
  if ! runuser -u postgres -- test -w "$pg_home"; then
    rmdir "$pg_home"
    pg_home=/var/tmp/velkaro-hosted-layout-$(printf '%s' "$work" | sha256sum | cut -c1-16)
    mkdir -p "$pg_home" && chown postgres: "$pg_home" && chmod 700 "$pg_home"
  fi
fi
as_pg rm -rf "$pg_home/data" "$pg_home/run"
as_pg mkdir -p "$pg_home/run"
sock="$pg_home/run"

# The platform's own superuser is not the postgres role, which stays an ordinary one.
as_pg "$pgbin/initdb" -D "$pg_home/data" -U platform_admin -E UTF8 --locale=C.UTF-8 \
  --auth-local=trust --auth-host=scram-sha-256 >"$work/initdb.log" 2>&1 || fail "initdb, see $work/initdb.log"
port=
for _ in $(seq 1 50); do
  p=$((20000 + RANDOM % 12000))  # below the ports the system hands to outgoing connections
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then port=$p; break; fi
done
[ -n "$port" ] || fail "no free port"
as_pg "$pgbin/pg_ctl" -D "$pg_home/data" -l "$pg_home/postgresql.log" -w -t 60 start \
  -o "-p $port -k $sock -c listen_addresses=127.0.0.1 -c unix_socket_permissions=0700" >/dev/null \
  || fail "PostgreSQL did not start, see $pg_home/postgresql.log"
trap 'as_pg "$pgbin/pg_ctl" -D "$pg_home/data" -m fast -w stop >/dev/null 2>&1 || true' EXIT

export PGOPTIONS="-c client_min_messages=warning"
admin() { as_pg "$pgbin/psql" -h "$sock" -p "$port" -U platform_admin -X -q -v ON_ERROR_STOP=1 "$@"; }
dump() {
  # Newer pg_dump releases guard their output with a random key per run.
  as_pg "$pgbin/pg_dump" -h "$sock" -p "$port" -U platform_admin -d postgres --schema-only \
    | grep -v '^\\\(un\)\?restrict '
}

for f in "$src"/backend/local/0*.sql; do
  admin -d postgres <"$f" || fail "stand-in $(basename "$f")"
done
password=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
admin -d postgres -c "ALTER ROLE postgres LOGIN PASSWORD '$password'"
admin -d postgres -c "CREATE DATABASE bare OWNER postgres"
base="postgresql://postgres:$password@127.0.0.1:$port"
deploy() { "$src/scripts/backend-deploy" "$@" 2>&1; }

echo "== a database without the platform is refused"
if out=$(deploy "$base/bare"); then fail "deploying to a bare database succeeded: $out"; fi
echo "$out"
for need in "the table auth.users" "the function storage.foldername(text)" "the publication supabase_realtime"; do
  grep -qF -- "- $need" <<<"$out" || fail "the refusal does not name $need"
done
[ -z "$(admin -d bare -At -c "select 1 from pg_namespace where nspname in ('migrations', 'internal', 'jobs')")" ] \
  || fail "the refused deploy left schemas behind"

echo "== first deploy"
out=$(deploy "$base/postgres") || fail "first deploy: $out"
echo "$out"
[ "$(grep -c '^backend-deploy: applied ' <<<"$out")" -eq "$(ls "$src"/backend/migrations/*.sql | wc -l)" ] \
  || fail "not every migration was applied"

echo "== layout"
layout=$(admin -d postgres -At <<'SQL'
select 'postgres is a superuser' from pg_roles where rolname = 'postgres' and rolsuper
union all
select 'no row security on public.' || relname from pg_class
 where relnamespace = 'public'::regnamespace and relkind in ('r', 'p') and not relrowsecurity
union all
select 'anon may run public.' || p.oid::regprocedure from pg_proc p
 where p.pronamespace = 'public'::regnamespace and has_function_privilege('anon', p.oid, 'EXECUTE')
   and p.proname <> 'username_available'
   and not exists (select 1 from pg_depend d where d.objid = p.oid and d.deptype = 'e')
union all
select 'not streamed: ' || t from unnest(array['messages', 'chat_members', 'calls', 'call_link_requests']) t
 where not exists (select 1 from pg_publication_tables
                   where pubname = 'supabase_realtime' and schemaname = 'public' and tablename = t)
union all
select 'no buckets' where (select count(*) from storage.buckets) <> 4
SQL
) || fail "layout query"
[ -z "$layout" ] || fail "layout: $layout"

before=$(dump)
recorded=$(admin -d postgres -At -c "select string_agg(name || ' ' || applied_at, ',' order by name) from migrations.applied")

echo "== schema tests on the deployed database"
printf '{"DATABASE_URL": "%s/postgres"}\n' "$base" >"$work/env.json"
chmod 600 "$work/env.json"
for t in "$@"; do
  VELKARO_BACKEND_ENV="$work/env.json" "$t" || fail "$(basename "$t") on the deployed database"
done

echo "== second deploy"
out=$(deploy "$base/postgres") || fail "second deploy: $out"
echo "$out"
grep -q "up to date" <<<"$out" || fail "the second deploy applied something"
[ "$before" = "$(dump)" ] || fail "the second deploy changed the schema: $(diff <(echo "$before") <(dump) | head -20)"
[ "$recorded" = "$(admin -d postgres -At -c "select string_agg(name || ' ' || applied_at, ',' order by name) from migrations.applied")" ] \
  || fail "the second deploy changed the migrations record"

echo "== an edited migration is refused"
copy="$work/edited"
rm -rf "$copy" && mkdir -p "$copy/scripts" "$copy/backend"
cp "$src/scripts/backend-deploy" "$copy/scripts/"
cp -r "$src/backend/migrations" "$copy/backend/"
echo "-- edited" >>"$copy/backend/migrations/40_procedures.sql"
if out=$("$copy/scripts/backend-deploy" "$base/postgres" 2>&1); then fail "an edited migration was accepted: $out"; fi
grep -q "40_procedures.sql" <<<"$out" || fail "the refusal does not name the edited file: $out"
[ "$before" = "$(dump)" ] || fail "the refused deploy changed the schema"
echo "PASS"

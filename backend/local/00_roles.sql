-- The hosted platform's roles: the three request roles, and postgres, which owns and applies the
-- migrations (a superuser in the local cluster, an ordinary role on a hosted project). Then the
-- local gateway's login role. Roles belong to the cluster, so this file must survive being
-- applied to a second database.
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'anon') THEN
    CREATE ROLE anon NOLOGIN NOINHERIT;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'authenticated') THEN
    CREATE ROLE authenticated NOLOGIN NOINHERIT;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'service_role') THEN
    CREATE ROLE service_role NOLOGIN NOINHERIT BYPASSRLS;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'postgres') THEN
    CREATE ROLE postgres LOGIN CREATEROLE CREATEDB BYPASSRLS;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'velkaro_gateway') THEN
    -- NOINHERIT: the login role holds none of the three roles' rights until it switches to one.
    CREATE ROLE velkaro_gateway LOGIN NOINHERIT;
  END IF;
END
$$;

GRANT anon, authenticated, service_role TO postgres;
GRANT anon, authenticated, service_role TO velkaro_gateway;

-- The database and its public schema as a hosted project hands them over: postgres creates
-- schemas, and whatever postgres creates in public is open to the request roles until the
-- migrations close it (they revoke and grant per table and function).
DO $$
BEGIN
  EXECUTE format('GRANT CREATE ON DATABASE %I TO postgres', current_database());
END
$$;
GRANT USAGE, CREATE ON SCHEMA public TO postgres;
GRANT USAGE ON SCHEMA public TO anon, authenticated, service_role;
ALTER DEFAULT PRIVILEGES FOR ROLE postgres IN SCHEMA public
  GRANT ALL ON TABLES TO anon, authenticated, service_role;
ALTER DEFAULT PRIVILEGES FOR ROLE postgres IN SCHEMA public
  GRANT ALL ON SEQUENCES TO anon, authenticated, service_role;
ALTER DEFAULT PRIVILEGES FOR ROLE postgres IN SCHEMA public
  GRANT EXECUTE ON FUNCTIONS TO anon, authenticated, service_role;

-- The gateway reads the catalogue and the tests create their own fixtures through the login role.
GRANT USAGE, CREATE ON SCHEMA public TO velkaro_gateway;

-- The local gateway's auth service hashes with it; hosted projects have it already.
CREATE EXTENSION IF NOT EXISTS pgcrypto;

-- Streamed tables join this publication; the local change log (03_realtime.sql) follows it.
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_publication WHERE pubname = 'supabase_realtime') THEN
    -- The local cluster has no logical decoding, which the publication would warn about.
    PERFORM set_config('client_min_messages', 'error', true);
    CREATE PUBLICATION supabase_realtime;
  END IF;
  ALTER PUBLICATION supabase_realtime OWNER TO postgres;
END
$$;

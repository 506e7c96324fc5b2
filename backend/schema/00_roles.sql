-- Roles the gateway switches to for each request, and the gateway's own login role.
-- Roles belong to the cluster, so this file must survive being applied to a second database.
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
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'velkaro_gateway') THEN
    -- NOINHERIT: the login role holds none of the three roles' rights until it switches to one.
    CREATE ROLE velkaro_gateway LOGIN NOINHERIT;
  END IF;
END
$$;

GRANT anon, authenticated, service_role TO velkaro_gateway;

CREATE EXTENSION IF NOT EXISTS pgcrypto;

GRANT USAGE ON SCHEMA public TO anon, authenticated, service_role;
-- The gateway reads the catalogue and the tests create their own fixtures through the login role.
GRANT USAGE, CREATE ON SCHEMA public TO velkaro_gateway;

-- The service role sees everything in public, now and later.
ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT ALL ON TABLES TO service_role;
ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT ALL ON SEQUENCES TO service_role;
ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT EXECUTE ON FUNCTIONS TO service_role;

-- Storage metadata under the hosted platform's names. The bytes live in the gateway's data folder
-- under each object's id; the gateway reads and writes these rows as the caller, so row-level
-- security decides.
CREATE SCHEMA storage;

CREATE TABLE storage.buckets (
  id text PRIMARY KEY,
  name text NOT NULL,
  public boolean NOT NULL DEFAULT false,
  file_size_limit bigint,
  allowed_mime_types text[],
  created_at timestamptz DEFAULT now(),
  updated_at timestamptz DEFAULT now()
);

CREATE TABLE storage.objects (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  bucket_id text REFERENCES storage.buckets(id),
  name text NOT NULL,
  owner uuid,
  metadata jsonb,
  created_at timestamptz DEFAULT now(),
  updated_at timestamptz DEFAULT now(),
  last_accessed_at timestamptz DEFAULT now(),
  UNIQUE (bucket_id, name)
);
CREATE INDEX objects_bucket_name_idx ON storage.objects(bucket_id, name text_pattern_ops);

ALTER TABLE storage.objects ENABLE ROW LEVEL SECURITY;
ALTER TABLE storage.buckets ENABLE ROW LEVEL SECURITY;

-- The path segments before the file name: 'a/b/c.png' gives {a,b}.
CREATE FUNCTION storage.foldername(name text) RETURNS text[]
LANGUAGE sql IMMUTABLE AS $$
  SELECT CASE WHEN array_length(p, 1) > 1 THEN p[1:array_length(p, 1) - 1] ELSE '{}'::text[] END
  FROM (SELECT string_to_array(name, '/') AS p) s
$$;

CREATE FUNCTION storage.filename(name text) RETURNS text
LANGUAGE sql IMMUTABLE AS $$
  SELECT (string_to_array(name, '/'))[array_length(string_to_array(name, '/'), 1)]
$$;

GRANT USAGE ON SCHEMA storage TO anon, authenticated, service_role, velkaro_gateway;
GRANT EXECUTE ON FUNCTION storage.foldername(text), storage.filename(text)
  TO anon, authenticated, service_role, velkaro_gateway;
GRANT SELECT, INSERT, UPDATE, DELETE ON storage.objects TO authenticated, service_role;
GRANT SELECT ON storage.objects TO anon;
GRANT SELECT ON storage.buckets TO anon, authenticated;
GRANT ALL ON storage.buckets TO service_role;
-- The gateway looks buckets up itself before it switches to the caller's role.
GRANT SELECT ON storage.buckets TO velkaro_gateway;
CREATE POLICY buckets_gateway_read ON storage.buckets FOR SELECT TO velkaro_gateway USING (true);
CREATE POLICY buckets_read ON storage.buckets FOR SELECT TO anon, authenticated USING (true);

-- As on a hosted project, the storage tables belong to the storage service's role, of which the
-- migrations' owner is a member: it adds buckets, policies and triggers.
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'supabase_storage_admin') THEN
    CREATE ROLE supabase_storage_admin NOLOGIN NOINHERIT;
  END IF;
END
$$;
GRANT supabase_storage_admin TO postgres;
GRANT USAGE ON SCHEMA storage TO postgres;
ALTER SCHEMA storage OWNER TO supabase_storage_admin;
ALTER TABLE storage.buckets OWNER TO supabase_storage_admin;
ALTER TABLE storage.objects OWNER TO supabase_storage_admin;

-- Bytes of removed objects, for the gateway to delete from disk: rows go inside transactions
-- (jobs, cascades, procedures), files only once those have committed.
CREATE TABLE storage.deleted_files (
  object_id uuid PRIMARY KEY,
  deleted_at timestamptz NOT NULL DEFAULT now()
);
GRANT SELECT, DELETE ON storage.deleted_files TO velkaro_gateway;

CREATE FUNCTION storage.queue_deleted_files() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  INSERT INTO storage.deleted_files (object_id) SELECT id FROM gone ON CONFLICT DO NOTHING;
  RETURN NULL;
END $$;
REVOKE ALL ON FUNCTION storage.queue_deleted_files() FROM public;
CREATE TRIGGER objects_after_delete AFTER DELETE ON storage.objects
  REFERENCING OLD TABLE AS gone FOR EACH STATEMENT EXECUTE FUNCTION storage.queue_deleted_files();

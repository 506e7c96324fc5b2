-- Storage metadata. The bytes live in the gateway's data folder under each object's id;
-- the gateway reads and writes these rows as the caller, so row-level security decides.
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

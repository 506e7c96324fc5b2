-- The local realtime change log. A trigger on each table of the realtime publication stores the
-- change in realtime.changes and announces it whole when it fits in a NOTIFY payload (under 8000
-- bytes), else only its id, so rows of any size travel. The gateway's listening connection wakes its
-- fan-out, which re-reads each row as every subscriber before sending it; a whole announcement spares
-- it reading the change back first.

CREATE SCHEMA realtime;
GRANT USAGE ON SCHEMA realtime TO velkaro_gateway, anon, authenticated, service_role;

-- The tables whose changes reach subscribers: those the migrations put in the publication.
CREATE VIEW realtime.published AS
  SELECT tablename::text AS table_name FROM pg_publication_tables
  WHERE pubname = 'supabase_realtime' AND schemaname = 'public';
GRANT SELECT ON realtime.published TO velkaro_gateway;

CREATE TABLE realtime.changes (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  table_schema text NOT NULL,
  table_name text NOT NULL,
  op text NOT NULL CHECK (op IN ('INSERT', 'UPDATE', 'DELETE')),
  -- the new row, for INSERT and UPDATE
  record jsonb,
  -- the old row's key columns and chat_id, for UPDATE and DELETE; never more, because a DELETE
  -- cannot be re-read and goes out without the row's content
  old_keys jsonb,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX changes_created_idx ON realtime.changes (created_at);
-- The gateway reads the changes and drops them once they are old.
GRANT SELECT, DELETE ON realtime.changes TO velkaro_gateway;

-- TG_ARGV holds the key columns, then chat_id when the table has one.
CREATE FUNCTION realtime.capture() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  v_id bigint;
  v_at timestamptz;
  v_old jsonb;
  v_row jsonb;
  v_new jsonb;
  v_whole text;
BEGIN
  IF tg_op <> 'INSERT' THEN
    v_row := to_jsonb(old);
    SELECT jsonb_object_agg(k, v_row -> k) INTO v_old FROM unnest(tg_argv) k;
  END IF;
  IF tg_op <> 'DELETE' THEN
    v_new := to_jsonb(new);
  END IF;
  INSERT INTO realtime.changes (table_schema, table_name, op, record, old_keys)
  VALUES (tg_table_schema, tg_table_name, tg_op, v_new, v_old)
  RETURNING id, created_at INTO v_id, v_at;
  -- The same fields the gateway reads back from realtime.changes.
  v_whole := jsonb_build_object('id', v_id, 'schema', tg_table_schema, 'table', tg_table_name, 'op', tg_op,
                                'record', v_new, 'old_keys', v_old,
                                'at', to_char(v_at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'))::text;
  PERFORM pg_notify('realtime_changes', CASE WHEN octet_length(v_whole) < 8000 THEN v_whole ELSE v_id::text END);
  RETURN NULL;
END $$;
REVOKE ALL ON FUNCTION realtime.capture() FROM public;

-- Gives every published table its capture trigger and takes it from tables that left.
CREATE FUNCTION realtime.follow_publication() RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  t regclass;
  cols text[];
BEGIN
  FOR t IN
    SELECT tg.tgrelid::regclass FROM pg_trigger tg
    WHERE tg.tgfoid = 'realtime.capture()'::regprocedure
      AND NOT EXISTS (SELECT 1 FROM pg_publication_rel pr JOIN pg_publication p ON p.oid = pr.prpubid
                      WHERE p.pubname = 'supabase_realtime' AND pr.prrelid = tg.tgrelid)
  LOOP
    EXECUTE format('DROP TRIGGER realtime_capture ON %s', t);
  END LOOP;

  FOR t IN
    SELECT format('public.%I', table_name)::regclass FROM realtime.published
    EXCEPT
    SELECT tgrelid::regclass FROM pg_trigger WHERE tgfoid = 'realtime.capture()'::regprocedure
  LOOP
    SELECT array_agg(a.attname::text ORDER BY array_position(i.indkey::int2[], a.attnum))
      INTO cols
      FROM pg_index i
      JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY (i.indkey)
     WHERE i.indrelid = t AND i.indisprimary;
    IF cols IS NULL THEN
      RAISE EXCEPTION 'published table % has no primary key', t;
    END IF;
    IF NOT 'chat_id' = ANY (cols) AND EXISTS (
         SELECT 1 FROM pg_attribute WHERE attrelid = t AND attname = 'chat_id' AND NOT attisdropped) THEN
      cols := cols || 'chat_id'::text;
    END IF;
    EXECUTE format('CREATE TRIGGER realtime_capture AFTER INSERT OR UPDATE OR DELETE ON %s FOR EACH ROW '
                   'EXECUTE FUNCTION realtime.capture(%s)',
                   t, (SELECT string_agg(quote_literal(c), ', ') FROM unnest(cols) c));
  END LOOP;
END $$;
REVOKE ALL ON FUNCTION realtime.follow_publication() FROM public;

CREATE FUNCTION realtime.on_publication_change() RETURNS event_trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  PERFORM realtime.follow_publication();
END $$;
REVOKE ALL ON FUNCTION realtime.on_publication_change() FROM public;

-- Migrations only name the tables in the publication, as they would on a hosted project.
CREATE EVENT TRIGGER realtime_follow_publication ON ddl_command_end
  WHEN TAG IN ('ALTER PUBLICATION') EXECUTE FUNCTION realtime.on_publication_change();

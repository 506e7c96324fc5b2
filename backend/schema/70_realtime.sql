-- Row changes for the realtime socket. A trigger on each published table stores the change in
-- realtime.changes and announces only its id, so rows of any size travel (a NOTIFY payload is
-- limited to 8000 bytes). The gateway's listening connection wakes its fan-out, which re-reads each
-- row as every subscriber before sending it.

create schema realtime;
grant usage on schema realtime to velkaro_gateway, anon, authenticated, service_role;

-- The tables whose changes reach subscribers.
create table realtime.published (
  table_name text primary key
);
insert into realtime.published (table_name) values
  ('messages'), ('chat_members'), ('reactions'), ('poll_votes'), ('message_views'), ('events'),
  ('event_rsvps'), ('live_locations'), ('calls'), ('call_link_requests');
grant select on realtime.published to velkaro_gateway;

create table realtime.changes (
  id bigint generated always as identity primary key,
  table_schema text not null,
  table_name text not null,
  op text not null check (op in ('INSERT', 'UPDATE', 'DELETE')),
  -- the new row, for INSERT and UPDATE
  record jsonb,
  -- the old row's key columns and chat_id, for UPDATE and DELETE; never more, because a DELETE
  -- cannot be re-read and goes out without the row's content
  old_keys jsonb,
  created_at timestamptz not null default now()
);
create index changes_created_idx on realtime.changes (created_at);
-- The gateway reads the changes and drops them once they are old.
grant select, delete on realtime.changes to velkaro_gateway;

-- TG_ARGV holds the key columns, then chat_id when the table has one.
create function realtime.capture() returns trigger
language plpgsql security definer set search_path = pg_catalog, pg_temp as $$
declare
  v_id bigint;
  v_old jsonb;
  v_row jsonb;
begin
  if tg_op <> 'INSERT' then
    v_row := to_jsonb(old);
    select jsonb_object_agg(k, v_row -> k) into v_old from unnest(tg_argv) k;
  end if;
  insert into realtime.changes (table_schema, table_name, op, record, old_keys)
  values (tg_table_schema, tg_table_name, tg_op, case when tg_op <> 'DELETE' then to_jsonb(new) end, v_old)
  returning id into v_id;
  perform pg_notify('realtime_changes', v_id::text);
  return null;
end $$;
revoke all on function realtime.capture() from public;

do $$
declare
  t text;
  cols text[];
begin
  for t in select table_name from realtime.published loop
    select array_agg(a.attname::text order by array_position(i.indkey::int2[], a.attnum))
      into cols
      from pg_index i
      join pg_attribute a on a.attrelid = i.indrelid and a.attnum = any (i.indkey)
     where i.indrelid = format('public.%I', t)::regclass and i.indisprimary;
    if cols is null then
      raise exception 'published table % has no primary key', t;
    end if;
    if not 'chat_id' = any (cols) and exists (
         select 1 from pg_attribute
          where attrelid = format('public.%I', t)::regclass and attname = 'chat_id' and not attisdropped) then
      cols := cols || 'chat_id'::text;
    end if;
    execute format('create trigger %I after insert or update or delete on public.%I for each row '
                   'execute function realtime.capture(%s)',
                   t || '_realtime', t,
                   (select string_agg(quote_literal(c), ', ') from unnest(cols) c));
  end loop;
end $$;

-- Whether the caller may learn that a row was deleted. The row is gone and cannot be re-read, so
-- the question goes to what it belonged to: a chat the caller can read, a call link it owns, or the
-- caller itself. Runs as the subscriber (not a definer function), so the policies decide.
create function realtime.may_see_delete(p_table text, p_old jsonb) returns boolean
language sql stable set search_path = public, pg_temp as $$
  select current_user = 'service_role'
      or (auth.uid() is not null and p_old ->> 'user_id' = auth.uid()::text)
      or case
           when p_table = 'call_link_requests' then
             exists (select 1 from public.call_links l where l.id = internal.try_uuid(p_old ->> 'link_id'))
           when p_old ? 'chat_id' then
             exists (select 1 from public.chats c where c.id = internal.try_uuid(p_old ->> 'chat_id'))
           else false
         end
$$;
revoke all on function realtime.may_see_delete(text, jsonb) from public;
grant execute on function realtime.may_see_delete(text, jsonb) to anon, authenticated, service_role;

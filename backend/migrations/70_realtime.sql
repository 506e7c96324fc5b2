-- The tables whose row changes reach subscribers join the platform's realtime publication.
do $$
declare
  t text;
begin
  if (select puballtables from pg_publication where pubname = 'supabase_realtime') then
    return;
  end if;
  -- A server without logical decoding (the local one follows the publication with triggers) warns
  -- about every table; that is no fault here.
  perform set_config('client_min_messages', 'error', true);
  foreach t in array array['messages', 'chat_members', 'reactions', 'poll_votes', 'message_views', 'events',
    'event_rsvps', 'live_locations', 'calls', 'call_link_requests']
  loop
    if not exists (select 1 from pg_publication_tables
                   where pubname = 'supabase_realtime' and schemaname = 'public' and tablename = t) then
      execute format('alter publication supabase_realtime add table public.%I', t);
    end if;
  end loop;
end $$;

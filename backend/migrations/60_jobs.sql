-- Server-side jobs. jobs.run_due() runs every few seconds: scheduled by the database's job
-- extension where there is one (hosted projects), else by the local gateway's timer.

create schema jobs;

-- Scheduled rows become messages under the same id, so the sender's cached text still opens them.
create function jobs.deliver_scheduled() returns integer
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  n integer;
begin
  with due as (
    delete from scheduled_messages s
    where s.id in (select id from scheduled_messages where send_at <= now()
                   order by send_at limit 500 for update skip locked)
    returning s.*)
  insert into messages (id, chat_id, sender_id, kind, body, cipher, reply_to)
  select d.id, d.chat_id, d.sender_id, 'text', d.body, d.cipher, d.reply_to
  from due d
  where internal.can_post(d.chat_id, d.sender_id)
  on conflict (id) do nothing;
  get diagnostics n = row_count;
  return n;
end $$;

-- A due reminder becomes a message from the user in the user's saved notes.
create function jobs.deliver_reminders() returns integer
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  n integer;
begin
  with due as (
    delete from reminders r
    where r.id in (select id from reminders where remind_at <= now()
                   order by remind_at limit 500 for update skip locked)
    returning r.*)
  insert into messages (chat_id, sender_id, kind, body, cipher, meta)
  select internal.saved_chat_of(d.user_id), d.user_id, 'text',
         case when d.cipher is null then '⏰ ' || coalesce(nullif(btrim(d.note), ''), 'Recordatorio') end,
         d.cipher,
         jsonb_strip_nulls(jsonb_build_object('reminder', true, 'chat_id', d.chat_id, 'message_id', d.message_id))
  from due d
  where internal.saved_chat_of(d.user_id) is not null;
  get diagnostics n = row_count;
  return n;
end $$;

-- Drops a stored object unless a remaining row still points at it.
create function jobs.drop_unused_objects(p_bucket text, p_names text[]) returns void
language sql security definer set search_path = public, pg_temp as $$
  delete from storage.objects o
  where o.bucket_id = p_bucket and o.name = any (p_names)
    and not (p_bucket = 'attachments' and exists (select 1 from messages m where m.attachment_path = o.name))
    and not (p_bucket = 'stories' and exists (select 1 from stories s where s.media_path = o.name))
$$;

-- Whatever removes a message or story (expiry, deletion for everybody, a deleted chat or account)
-- also removes its file, unless another row still uses it.
create function internal.messages_drop_files() returns trigger
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  v_paths text[];
begin
  if tg_op = 'DELETE' then
    select array_agg(distinct attachment_path) into v_paths from gone where attachment_path is not null;
  else
    select array_agg(distinct o.attachment_path) into v_paths
    from gone o join kept n on n.id = o.id
    where o.attachment_path is not null and n.attachment_path is distinct from o.attachment_path;
  end if;
  if v_paths is not null then
    perform jobs.drop_unused_objects('attachments', v_paths);
  end if;
  return null;
end $$;
create trigger messages_drop_files_delete after delete on public.messages
  referencing old table as gone for each statement execute function internal.messages_drop_files();
create trigger messages_drop_files_update after update on public.messages
  referencing old table as gone new table as kept for each statement execute function internal.messages_drop_files();

create function internal.stories_drop_files() returns trigger
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  v_paths text[];
begin
  select array_agg(distinct media_path) into v_paths from gone where media_path is not null;
  if v_paths is not null then
    perform jobs.drop_unused_objects('stories', v_paths);
  end if;
  return null;
end $$;
create trigger stories_drop_files after delete on public.stories
  referencing old table as gone for each statement execute function internal.stories_drop_files();
revoke all on function internal.messages_drop_files(), internal.stories_drop_files() from public;

-- Disappearing messages and stories past their time are removed with their files (by the triggers
-- above).
create function jobs.expire() returns integer
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  n integer;
begin
  delete from messages m
  where m.id in (select id from messages where expires_at <= now() limit 5000 for update skip locked);
  get diagnostics n = row_count;
  delete from stories s
  where s.id in (select id from stories where expires_at <= now() limit 5000 for update skip locked);
  return n;
end $$;

-- Removes an account with everything it owns, stored objects included (their rows go; the
-- gateway drops the bytes queued in storage.deleted_files). Also used by the delete-account function.
create function jobs.delete_account(p_user uuid) returns void
language sql security definer set search_path = public, pg_temp as $$
  delete from storage.objects where owner = p_user;
  delete from auth.users where id = p_user;
$$;

-- The dead-man's switch: a warning in the saved notes 24 hours before (12 with a one-day
-- switch), then the letters to their chats, then the account (at once, or 7 days after the
-- letters so that they can be read). Any sign of life since the firing stops the deletion.
create function jobs.dead_man() returns integer
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  s record;
  v_due timestamptz;
  v_lead interval;
  v_saved uuid;
  n integer := 0;
begin
  for s in
    select ds.*, greatest(coalesce(p.last_seen, p.created_at), p.created_at, ds.updated_at,
                          coalesce(dc.last_seen, '-infinity')) as active_at
    from dead_man_settings ds
    join profiles p on p.id = ds.user_id
    left join device_claims dc on dc.user_id = ds.user_id
    where ds.enabled
    for update of ds skip locked
  loop
    if s.sent_at is not null then
      if s.delete_account and s.send_message and s.sent_at <= now() - interval '7 days'
         and s.active_at <= s.sent_at then
        perform jobs.delete_account(s.user_id);
        n := n + 1;
      end if;
      continue;
    end if;

    v_due := s.active_at + make_interval(days => s.days);
    v_lead := case when s.days = 1 then interval '12 hours' else interval '24 hours' end;

    if now() >= v_due then
      update dead_man_settings set sent_at = now(), warned_at = coalesce(warned_at, now()) where user_id = s.user_id;
      if s.send_message then
        insert into messages (chat_id, sender_id, kind, cipher, meta)
        select l.chat_id, l.user_id, 'text', 'd1:' || l.id || ':' || l.sealed, jsonb_build_object('dead_man', true)
        from dead_man_letters l where l.user_id = s.user_id and not l.released;
        update dead_man_letters set released = true where user_id = s.user_id and not released;
      end if;
      if s.delete_account and not s.send_message then
        perform jobs.delete_account(s.user_id);
      end if;
      n := n + 1;
    elsif now() >= v_due - v_lead and (s.warned_at is null or s.warned_at < s.active_at) then
      v_saved := internal.saved_chat_of(s.user_id);
      if v_saved is not null then
        insert into messages (chat_id, sender_id, kind, body)
        values (v_saved, s.user_id, 'text',
                '⏳ Interruptor de inactividad: si no abres Velkaro, se activará en '
                || case when s.days = 1 then '12 horas' else '24 horas' end || '.');
      end if;
      update dead_man_settings set warned_at = now() where user_id = s.user_id;
      n := n + 1;
    end if;
  end loop;
  return n;
end $$;

create function jobs.free_device_claims() returns integer
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  n integer;
begin
  delete from device_claims where last_seen < now() - interval '7 days';
  get diagnostics n = row_count;
  return n;
end $$;

-- Runs every job; a failing one is reported as a warning and does not stop the others.
create function jobs.run_due() returns jsonb
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  result jsonb := '{}';
  step text;
  n integer;
begin
  foreach step in array array['deliver_scheduled', 'deliver_reminders', 'expire', 'dead_man', 'free_device_claims'] loop
    begin
      execute format('select jobs.%I()', step) into n;
      result := result || jsonb_build_object(step, n);
    exception when others then
      raise warning 'jobs.%: %', step, sqlerrm;
      result := result || jsonb_build_object(step, sqlerrm);
    end;
  end loop;
  return result;
end $$;

revoke all on all functions in schema jobs from public;
grant usage on schema jobs to service_role;
grant execute on function jobs.run_due(), jobs.delete_account(uuid) to service_role;

-- Scheduling by name replaces an earlier schedule, so applying this again changes nothing. The
-- extension needs the server's preloaded library; a server without it keeps the gateway's timer.
do $$
begin
  if not exists (select 1 from pg_extension where extname = 'pg_cron')
     and exists (select 1 from pg_available_extensions where name = 'pg_cron') then
    begin
      create extension pg_cron;
    exception when others then
      raise notice 'pg_cron cannot be enabled here (%): the jobs need another timer', sqlerrm;
    end;
  end if;
  if exists (select 1 from pg_extension where extname = 'pg_cron') then
    begin
      perform cron.schedule('velkaro-run-due', '10 seconds', 'select jobs.run_due()');
    exception when others then
      -- Releases before 1.5 know no seconds: once a minute (any other fault shows again here).
      perform cron.schedule('velkaro-run-due', '* * * * *', 'select jobs.run_due()');
    end;
  end if;
end $$;

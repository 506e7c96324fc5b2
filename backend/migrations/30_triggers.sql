-- Triggers: columns forced to the caller, checks that column grants cannot express, the profile
-- made from the sign-up data, and the clean-up when members leave.

-- True when the statement comes straight from a user's request (the gateway's SET ROLE), false
-- inside procedures and jobs, which run as their owner.
create function internal.from_client() returns boolean
language sql stable as $$
  select current_user in ('authenticated', 'anon')
$$;
grant execute on function internal.from_client() to authenticated, anon, service_role;

-- Rows a user writes carry the user's id in their owner column (TG_ARGV[0]), whatever was sent.
create function internal.force_owner() returns trigger
language plpgsql as $$
begin
  if internal.from_client() then
    if tg_op = 'INSERT' then
      new := jsonb_populate_record(new, jsonb_build_object(tg_argv[0], auth.uid()));
    else
      new := jsonb_populate_record(new, jsonb_build_object(tg_argv[0], to_jsonb(old) -> tg_argv[0]));
    end if;
  end if;
  return new;
end $$;

do $$
declare
  pair text[];
begin
  foreach pair slice 1 in array array[
    ['messages', 'sender_id'], ['scheduled_messages', 'sender_id'], ['contacts', 'owner_id'], ['blocks', 'blocker'],
    ['presence_hidden', 'owner_id'], ['reactions', 'user_id'], ['poll_votes', 'user_id'], ['message_views', 'user_id'],
    ['event_rsvps', 'user_id'], ['reminders', 'user_id'], ['live_locations', 'user_id'], ['stories', 'user_id'],
    ['story_views', 'user_id'], ['chat_folders', 'user_id'], ['dead_man_settings', 'user_id'],
    ['dead_man_letters', 'user_id'], ['signal_identities', 'user_id'], ['signal_prekeys', 'user_id'],
    ['group_key_shares', 'sender_id'], ['call_links', 'owner_id'], ['sticker_packs', 'owner_id'],
    ['sticker_installs', 'user_id']]
  loop
    execute format('create trigger %I before insert or update on public.%I for each row '
                   'execute function internal.force_owner(%L)', pair[1] || '_force_owner', pair[1], pair[2]);
  end loop;
end $$;

-- Updates may change a row's content but never move it to another message, chat or story: the
-- insert policies check where a row goes, and an upsert must not get round them.
create function internal.keep_keys() returns trigger
language plpgsql as $$
declare
  k text;
  n jsonb;
  o jsonb;
begin
  if internal.from_client() then
    n := to_jsonb(new);
    o := to_jsonb(old);
    foreach k in array tg_argv loop
      if n -> k is distinct from o -> k then
        raise exception 'Esta fila no se puede mover' using errcode = '42501';
      end if;
    end loop;
  end if;
  return new;
end $$;

do $$
declare
  t record;
begin
  for t in select * from (values ('reactions', array['message_id', 'chat_id']), ('poll_votes', array['message_id', 'chat_id']),
                                 ('message_views', array['message_id', 'chat_id']), ('event_rsvps', array['event_id', 'chat_id']),
                                 ('story_views', array['story_id']), ('group_key_shares', array['chat_id', 'recipient_id', 'key_id']))
                    as v (tab, keys)
  loop
    execute format('create trigger %I before update on public.%I for each row execute function internal.keep_keys(%s)',
                   t.tab || '_keep_keys', t.tab, (select string_agg(quote_literal(k), ', ') from unnest(t.keys) k));
  end loop;
end $$;

-- End-to-end encrypted chats hold only cipher texts of what users write. What travels in clear
-- there (reactions, votes, views, answers, system messages of the procedures) lives elsewhere.
create function internal.chat_sealed(p_chat uuid) returns boolean
language sql stable security definer set search_path = public, pg_temp as $$
  select coalesce((select e2ee or kind = 'secret' from chats where id = p_chat), false)
$$;

-- One-to-one ("s1:"), group ("g1:") and self-sealed saved-notes ("l1:") cipher texts.
create function internal.is_sealed_text(p_text text) returns boolean
language sql immutable as $$
  select coalesce(p_text ~ '^(s1|g1|l1):.', false)
$$;

create function internal.refuse_plain() returns void
language plpgsql as $$
begin
  raise exception 'Este chat está cifrado: el contenido tiene que ir cifrado' using errcode = '22023';
end $$;

-- A sealed message carries its text, meta map and forward name inside the cipher text, and its
-- file columns describe the sealed object only.
create function internal.messages_sealed_check() returns trigger
language plpgsql as $$
begin
  if internal.from_client() and internal.chat_sealed(new.chat_id)
     and (nullif(new.body, '') is not null or new.meta <> '{}' or new.forwarded_from is not null
          or not internal.is_sealed_text(new.cipher)
          or (new.attachment_path is not null
              and (coalesce(new.attachment_name, 'cifrado.bin') <> 'cifrado.bin'
                   or coalesce(new.attachment_mime, 'application/octet-stream') <> 'application/octet-stream'))) then
    perform internal.refuse_plain();
  end if;
  return new;
end $$;
create trigger messages_sealed_check before insert on public.messages
  for each row execute function internal.messages_sealed_check();

create function internal.scheduled_sealed_check() returns trigger
language plpgsql as $$
begin
  if internal.from_client() and internal.chat_sealed(new.chat_id)
     and (nullif(new.body, '') is not null or not internal.is_sealed_text(new.cipher)) then
    perform internal.refuse_plain();
  end if;
  return new;
end $$;
create trigger scheduled_sealed_check before insert on public.scheduled_messages
  for each row execute function internal.scheduled_sealed_check();

-- A reminder's note is sealed with the key of the saved notes, where the notice arrives.
create function internal.notes_sealed(p_user uuid) returns boolean
language sql stable security definer set search_path = public, pg_temp as $$
  select internal.chat_sealed(internal.saved_chat_of(p_user))
$$;

create function internal.reminders_sealed_check() returns trigger
language plpgsql as $$
begin
  if internal.from_client() and nullif(btrim(new.note), '') is not null and internal.chat_sealed(new.chat_id)
     and internal.notes_sealed(new.user_id) then
    perform internal.refuse_plain();
  end if;
  return new;
end $$;
create trigger reminders_sealed_check before insert on public.reminders
  for each row execute function internal.reminders_sealed_check();

-- A shared place travels only under its live key.
create function internal.live_locations_sealed_check() returns trigger
language plpgsql as $$
begin
  if internal.from_client() and (new.lat, new.lng, new.accuracy) is distinct from (null::float8, null::float8, null::float8)
     and internal.chat_sealed(new.chat_id) then
    perform internal.refuse_plain();
  end if;
  return new;
end $$;
create trigger live_locations_sealed_check before insert or update on public.live_locations
  for each row execute function internal.live_locations_sealed_check();

-- Read receipts off: the other members see no read time; on again: they see the real one.
create function internal.profiles_read_receipts() returns trigger
language plpgsql security definer set search_path = public, pg_temp as $$
begin
  if new.read_receipts then
    update chat_members m set last_read_at = r.read_at
    from internal.read_marks r where r.chat_id = m.chat_id and r.user_id = m.user_id and m.user_id = new.id;
  else
    update chat_members set last_read_at = null where user_id = new.id and last_read_at is not null;
  end if;
  return null;
end $$;
create trigger profiles_read_receipts after update of read_receipts on public.profiles
  for each row when (old.read_receipts is distinct from new.read_receipts)
  execute function internal.profiles_read_receipts();

-- Messages: the chat's disappearing time sets the expiry of every new row.
create function internal.messages_before_insert() returns trigger
language plpgsql as $$
declare
  ttl integer;
begin
  select ttl_seconds into ttl from public.chats where id = new.chat_id;
  if ttl is not null and new.expires_at is null then
    new.expires_at := new.created_at + make_interval(secs => ttl);
  end if;
  return new;
end $$;
create trigger messages_before_insert before insert on public.messages
  for each row execute function internal.messages_before_insert();

-- Only the sender edits or deletes a message; pinning follows the chat's pin right; a deletion
-- cannot be undone and drops the content for everybody.
create function internal.messages_before_update() returns trigger
language plpgsql as $$
begin
  if internal.from_client() then
    if (new.body, new.cipher, new.edited_at, new.deleted) is distinct from (old.body, old.cipher, old.edited_at, old.deleted) then
      if old.sender_id is distinct from auth.uid() or old.kind = 'system' then
        raise exception 'Solo quien envió el mensaje puede cambiarlo' using errcode = '42501';
      end if;
      if old.deleted and not new.deleted then
        raise exception 'Un mensaje eliminado no se puede recuperar' using errcode = '42501';
      end if;
    end if;
    if new.pinned is distinct from old.pinned and not internal.can_pin(old.chat_id) then
      raise exception 'No puedes fijar mensajes en este chat' using errcode = '42501';
    end if;
    if internal.chat_sealed(old.chat_id) and not new.deleted
       and ((new.body is distinct from old.body and nullif(new.body, '') is not null)
            or (new.cipher is distinct from old.cipher and not internal.is_sealed_text(new.cipher))) then
      perform internal.refuse_plain();
    end if;
  end if;
  -- The file goes too (the statement trigger of 60_jobs.sql drops it unless another row uses it).
  if new.deleted and not old.deleted then
    new.body := null;
    new.cipher := null;
    new.meta := '{}';
    new.attachment_path := null;
    new.attachment_name := null;
    new.attachment_mime := null;
    new.attachment_size := null;
    new.forwarded_from := null;
    new.pinned := false;
  end if;
  return new;
end $$;
create trigger messages_before_update before update on public.messages
  for each row execute function internal.messages_before_update();

-- A blank user name is no user name (the unique index would collide on '').
create function internal.profiles_normalise() returns trigger
language plpgsql as $$
begin
  new.username := nullif(lower(btrim(new.username)), '');
  return new;
end $$;
create trigger profiles_normalise before insert or update on public.profiles
  for each row execute function internal.profiles_normalise();

-- An empty verified key means "not verified".
create function internal.contacts_normalise() returns trigger
language plpgsql as $$
begin
  new.verified_key := nullif(new.verified_key, '');
  new.nickname := btrim(coalesce(new.nickname, ''));
  return new;
end $$;
create trigger contacts_normalise before insert or update on public.contacts
  for each row execute function internal.contacts_normalise();

-- The profile and the saved-notes chat come from the sign-up data.
create function internal.handle_new_user() returns trigger
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  wanted text := lower(btrim(coalesce(new.raw_user_meta_data ->> 'username', '')));
  saved uuid;
begin
  if wanted !~ '^[a-z0-9_]{3,32}$' or exists (select 1 from profiles where username = wanted) then
    wanted := null;
  end if;
  insert into profiles (id, username, display_name, is_bot)
  values (new.id, wanted, btrim(coalesce(new.raw_user_meta_data ->> 'display_name', '')),
          coalesce((new.raw_app_meta_data ->> 'is_bot')::boolean, false));
  insert into chats (kind, title) values ('saved', 'Notas') returning id into saved;
  insert into chat_members (chat_id, user_id, role) values (saved, new.id, 'owner');
  return new;
end $$;
create trigger on_auth_user_created after insert on auth.users
  for each row execute function internal.handle_new_user();

-- A group or channel whose owner left goes to its longest-standing admin, else its
-- longest-standing member; a chat without members is gone.
create function internal.chat_members_after_delete() returns trigger
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  heir uuid;
begin
  if not exists (select 1 from chat_members where chat_id = old.chat_id) then
    delete from chats where id = old.chat_id;
    return null;
  end if;
  if old.role = 'owner'
     and exists (select 1 from chats where id = old.chat_id and kind in ('group', 'channel'))
     and not exists (select 1 from chat_members where chat_id = old.chat_id and role = 'owner') then
    select user_id into heir from chat_members
    where chat_id = old.chat_id and status = 'accepted'
    order by (role = 'admin') desc, joined_at, user_id limit 1;
    if heir is not null then
      update chat_members set role = 'owner' where chat_id = old.chat_id and user_id = heir;
    end if;
  end if;
  return null;
end $$;
create trigger chat_members_after_delete after delete on public.chat_members
  for each row execute function internal.chat_members_after_delete();

revoke all on function internal.handle_new_user(), internal.chat_members_after_delete(),
  internal.force_owner(), internal.messages_before_insert(), internal.messages_before_update(),
  internal.profiles_normalise(), internal.contacts_normalise(), internal.keep_keys(),
  internal.messages_sealed_check(), internal.scheduled_sealed_check(), internal.reminders_sealed_check(),
  internal.live_locations_sealed_check(), internal.profiles_read_receipts() from public;
grant execute on function internal.chat_sealed(uuid), internal.notes_sealed(uuid), internal.is_sealed_text(text),
  internal.refuse_plain()
  to authenticated, service_role;

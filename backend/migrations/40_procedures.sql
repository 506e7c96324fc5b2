-- Remote procedures. Each runs as its owner and checks the caller (auth.uid()) itself.
-- Procedures that answer an id return text, which reaches the client as a JSON string.

create function internal.require_user() returns uuid
language plpgsql stable as $$
declare
  me uuid := auth.uid();
begin
  if me is null then
    raise exception 'Inicia sesión para continuar' using errcode = 'PT401';
  end if;
  return me;
end $$;

create function internal.require_member(p_chat uuid, p_user uuid) returns void
language plpgsql stable security definer set search_path = public, pg_temp as $$
begin
  if not internal.is_member(p_chat, p_user) then
    raise exception 'No se encontró el chat' using errcode = 'PT404';
  end if;
end $$;

-- Puts the user into the chat, or back into it after a declined request.
create function internal.join_member(p_chat uuid, p_user uuid) returns void
language sql security definer set search_path = public, pg_temp as $$
  insert into chat_members (chat_id, user_id) values (p_chat, p_user)
  on conflict (chat_id, user_id) do update set status = 'accepted' where chat_members.status = 'declined'
$$;

-- The chat list rows of a user: every chat (or the one asked for) with its last message,
-- the user's own settings and the counts the list shows.
create function internal.chat_rows(p_user uuid, p_chat uuid)
returns table (
  id uuid, kind text, title text, avatar_url text, other_user_id uuid, last_body text, last_kind text,
  last_at timestamptz, last_sender uuid, unread integer, muted boolean, pinned boolean, role text,
  member_count integer, description text, invite_code text, archived boolean, ttl_seconds integer,
  secret_keys jsonb, status text, other_status text, cleared_at timestamptz, muted_until timestamptz,
  unread_mentions integer, protected boolean, community_id uuid, public_username text, e2ee boolean,
  last_id uuid, last_deleted boolean, last_read_by_other boolean)
language sql stable security definer set search_path = public, pg_temp as $$
  select c.id, c.kind,
         case when c.kind = 'saved' then 'Notas'
              when c.kind in ('direct', 'secret') then coalesce(internal.name_of(o.user_id), 'Usuario')
              else c.title end,
         case when c.kind in ('direct', 'secret') then op.avatar_url else c.avatar_url end,
         o.user_id,
         l.body, l.kind, coalesce(l.created_at, c.created_at), l.sender_id,
         coalesce(u.unread, 0), me.muted and (me.muted_until is null or me.muted_until > now()), me.pinned, me.role,
         (select count(*)::integer from chat_members x where x.chat_id = c.id and x.status <> 'declined'),
         c.description, c.invite_code, me.archived, c.ttl_seconds, c.secret_keys, me.status, o.status,
         me.cleared_at, me.muted_until, coalesce(u.mentions, 0), c.protected, c.community_id, c.public_username,
         c.e2ee or c.kind = 'secret',
         l.id, coalesce(l.deleted, false),
         coalesce(l.sender_id = p_user and exists (
           select 1 from chat_members r join profiles rp on rp.id = r.user_id
           where r.chat_id = c.id and r.user_id <> p_user and r.status <> 'declined'
             and rp.read_receipts and r.last_read_at >= l.created_at), false)
  from chat_members me
  join chats c on c.id = me.chat_id
  join profiles mine on mine.id = p_user
  left join lateral (
    select x.user_id, x.status from chat_members x
    where x.chat_id = c.id and x.user_id <> p_user and c.kind in ('direct', 'secret')
    limit 1) o on true
  left join profiles op on op.id = o.user_id
  left join internal.read_marks rm on rm.chat_id = me.chat_id and rm.user_id = p_user
  left join lateral (
    select m.id, m.body, m.kind, m.created_at, m.sender_id, m.deleted from messages m
    where m.chat_id = c.id and (m.expires_at is null or m.expires_at > now())
      and m.created_at > coalesce(me.cleared_at, '-infinity')
    order by m.created_at desc limit 1) l on true
  left join lateral (
    select count(*)::integer as unread,
           (count(*) filter (where mine.username is not null
                                   and strpos(lower(coalesce(m.body, '')), '@' || mine.username) > 0))::integer as mentions
    from messages m
    where m.chat_id = c.id and m.sender_id <> p_user and not m.deleted and m.kind <> 'system'
      and m.created_at > coalesce(greatest(rm.read_at, me.last_read_at, me.cleared_at), '-infinity')
      and (m.expires_at is null or m.expires_at > now())) u on true
  where me.user_id = p_user and me.status <> 'declined'
    and (c.id = p_chat
         or (p_chat is null
             -- a one-to-one chat deleted for oneself stays out of the list until a new message
             and not (c.kind in ('direct', 'secret') and me.cleared_at is not null and l.id is null)))
  order by me.pinned desc, coalesce(l.created_at, c.created_at) desc
$$;

create function public.my_chats()
returns table (
  id uuid, kind text, title text, avatar_url text, other_user_id uuid, last_body text, last_kind text,
  last_at timestamptz, last_sender uuid, unread integer, muted boolean, pinned boolean, role text,
  member_count integer, description text, invite_code text, archived boolean, ttl_seconds integer,
  secret_keys jsonb, status text, other_status text, cleared_at timestamptz, muted_until timestamptz,
  unread_mentions integer, protected boolean, community_id uuid, public_username text, e2ee boolean,
  last_id uuid, last_deleted boolean, last_read_by_other boolean)
language sql stable security definer set search_path = public, pg_temp as $$
  select * from internal.chat_rows(auth.uid(), null)
$$;

create function public.chat_summary(p_chat uuid)
returns table (
  id uuid, kind text, title text, avatar_url text, other_user_id uuid, last_body text, last_kind text,
  last_at timestamptz, last_sender uuid, unread integer, muted boolean, pinned boolean, role text,
  member_count integer, description text, invite_code text, archived boolean, ttl_seconds integer,
  secret_keys jsonb, status text, other_status text, cleared_at timestamptz, muted_until timestamptz,
  unread_mentions integer, protected boolean, community_id uuid, public_username text, e2ee boolean,
  last_id uuid, last_deleted boolean, last_read_by_other boolean)
language sql stable security definer set search_path = public, pg_temp as $$
  select * from internal.chat_rows(auth.uid(), p_chat) where p_chat is not null
$$;

-- A chat turns encrypted once every member has published keys; bots never do, so chats with a
-- bot stay plain.
create function public.ensure_chat_e2ee(p_chat uuid) returns boolean
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  me uuid := internal.require_user();
  c chats;
begin
  if not internal.is_member(p_chat, me) then
    return false;
  end if;
  select * into c from chats where id = p_chat for update;
  if c.e2ee or c.kind = 'secret' then
    return true;
  end if;
  if exists (select 1 from chat_members m
             where m.chat_id = p_chat and m.status <> 'declined'
               and not exists (select 1 from signal_identities s where s.user_id = m.user_id)) then
    return false;
  end if;
  update chats set e2ee = true where id = p_chat;
  return true;
end $$;

-- Last-seen times, for people the caller shares a chat with or who keep the caller as a contact;
-- hidden where the person hides them, hides them from the caller, or where either blocks the other.
create function public.presence(p_ids uuid[])
returns table (id uuid, last_seen timestamptz)
language sql stable security definer set search_path = public, pg_temp as $$
  select p.id,
         case when p.id = auth.uid() then p.last_seen
              when p.show_last_seen
                   and not internal.blocked_between(p.id, auth.uid())
                   and not exists (select 1 from presence_hidden h where h.owner_id = p.id and h.hidden_from = auth.uid())
                   and (exists (select 1 from contacts k where k.owner_id = p.id and k.contact_id = auth.uid())
                        or exists (select 1 from chat_members a
                                   join chat_members b on b.chat_id = a.chat_id and b.user_id = auth.uid()
                                   where a.user_id = p.id and a.status <> 'declined' and b.status <> 'declined'))
                then p.last_seen
         end
  from profiles p
  where auth.uid() is not null and p.id = any (p_ids)
$$;

create function public.touch_last_seen() returns void
language plpgsql security definer set search_path = public, pg_temp as $$
begin
  update profiles set last_seen = now() where id = internal.require_user();
end $$;

create function public.create_chat(p_kind text, p_title text, p_description text default '',
                                   p_members uuid[] default '{}') returns text
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  me uuid := internal.require_user();
  v_title text := btrim(coalesce(p_title, ''));
  v_members uuid[];
  v_chat uuid;
  v_other uuid;
  v_my_key text;
  v_other_key text;
begin
  select coalesce(array_agg(distinct u), '{}') into v_members
  from unnest(coalesce(p_members, '{}')) u
  where u <> me and exists (select 1 from profiles where profiles.id = u) and not internal.blocked_between(me, u);

  if p_kind in ('group', 'channel') then
    if v_title = '' then
      raise exception 'Ponle un nombre al chat' using errcode = '22023';
    end if;
    insert into chats (kind, title, description, invite_code)
    values (p_kind, v_title, btrim(coalesce(p_description, '')), internal.new_code())
    returning id into v_chat;
    insert into chat_members (chat_id, user_id, role) values (v_chat, me, 'owner');
    insert into chat_members (chat_id, user_id) select v_chat, u from unnest(v_members) u;
  elsif p_kind = 'secret' then
    if cardinality(v_members) <> 1 then
      raise exception 'Un chat secreto es entre dos personas' using errcode = '22023';
    end if;
    v_other := v_members[1];
    select identity_key into v_my_key from signal_identities where user_id = me;
    select identity_key into v_other_key from signal_identities where user_id = v_other;
    if v_my_key is null then
      raise exception 'Tu cifrado todavía no está activo en este dispositivo' using errcode = '22023';
    end if;
    if v_other_key is null then
      raise exception 'Esta persona todavía no tiene el cifrado activado' using errcode = '22023';
    end if;
    insert into chats (kind, e2ee, secret_keys)
    values ('secret', true, jsonb_build_object(me::text, v_my_key, v_other::text, v_other_key))
    returning id into v_chat;
    insert into chat_members (chat_id, user_id) values (v_chat, me);
    insert into chat_members (chat_id, user_id, status)
    values (v_chat, v_other,
            case when exists (select 1 from contacts where owner_id = v_other and contact_id = me)
                 then 'accepted' else 'pending' end);
  else
    raise exception 'Tipo de chat no válido' using errcode = '22023';
  end if;
  return v_chat::text;
end $$;

-- One direct chat per pair. A message to someone who does not keep the caller as a contact
-- arrives as a request.
create function public.get_or_create_direct_chat(other uuid) returns text
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  me uuid := internal.require_user();
  v_key text;
  v_chat uuid;
begin
  if other is null or not exists (select 1 from profiles where id = other) then
    raise exception 'No se encontró a esa persona' using errcode = 'PT404';
  end if;
  if other = me then
    return internal.saved_chat_of(me)::text;
  end if;
  v_key := least(me::text, other::text) || ':' || greatest(me::text, other::text);
  perform pg_advisory_xact_lock(hashtext('direct:' || v_key));
  select id into v_chat from chats where direct_key = v_key;
  if v_chat is not null then
    perform internal.join_member(v_chat, me);
    return v_chat::text;
  end if;
  if internal.blocked_between(me, other) then
    raise exception 'No puedes escribir a esta persona' using errcode = '42501';
  end if;
  insert into chats (kind, direct_key) values ('direct', v_key) returning id into v_chat;
  insert into chat_members (chat_id, user_id) values (v_chat, me);
  insert into chat_members (chat_id, user_id, status)
  values (v_chat, other,
          case when exists (select 1 from contacts where owner_id = other and contact_id = me)
                 or exists (select 1 from profiles where id = other and is_bot)
               then 'accepted' else 'pending' end);
  return v_chat::text;
end $$;

create function public.join_chat(p_code text) returns text
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  me uuid := internal.require_user();
  v_chat uuid;
begin
  select id into v_chat from chats
  where invite_code = lower(btrim(coalesce(p_code, ''))) and kind in ('group', 'channel');
  if v_chat is null then
    raise exception 'El código de invitación no es válido' using errcode = 'PT404';
  end if;
  perform internal.join_member(v_chat, me);
  return v_chat::text;
end $$;

create function public.delete_chat(p_chat uuid, p_for_all boolean default false) returns void
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  me uuid := internal.require_user();
  v_kind text;
  v_role text := internal.role_in(p_chat, me);
begin
  if v_role is null then
    raise exception 'No se encontró el chat' using errcode = 'PT404';
  end if;
  select kind into v_kind from chats where id = p_chat;
  if v_kind = 'saved' then
    delete from messages where chat_id = p_chat;
  elsif v_kind in ('direct', 'secret') then
    if coalesce(p_for_all, false) then
      delete from chats where id = p_chat;
    else
      update chat_members set cleared_at = now(), pinned = false
      where chat_id = p_chat and user_id = me;
    end if;
  elsif coalesce(p_for_all, false) then
    if v_role <> 'owner' then
      raise exception 'Solo quien creó el chat puede eliminarlo para todos' using errcode = '42501';
    end if;
    delete from chats where id = p_chat;
  else
    delete from chat_members where chat_id = p_chat and user_id = me;
  end if;
end $$;

create function public.set_chat_ttl(p_chat uuid, p_ttl integer default null) returns void
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  me uuid := internal.require_user();
  v_kind text;
begin
  perform internal.require_member(p_chat, me);
  select kind into v_kind from chats where id = p_chat;
  if v_kind not in ('direct', 'secret', 'saved') and not internal.is_admin(p_chat, me) then
    raise exception 'Solo los administradores pueden cambiar los mensajes temporales' using errcode = '42501';
  end if;
  if p_ttl is not null and p_ttl < 0 then
    raise exception 'Tiempo no válido' using errcode = '22023';
  end if;
  update chats set ttl_seconds = nullif(p_ttl, 0) where id = p_chat;
end $$;

create function public.set_chat_protected(p_chat uuid, p_on boolean) returns void
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  me uuid := internal.require_user();
  v_kind text;
begin
  perform internal.require_member(p_chat, me);
  select kind into v_kind from chats where id = p_chat;
  if v_kind = 'saved' or (v_kind in ('group', 'channel') and not internal.is_admin(p_chat, me)) then
    raise exception 'No puedes proteger este chat' using errcode = '42501';
  end if;
  update chats set protected = coalesce(p_on, false) where id = p_chat;
end $$;

create function public.set_chat_public(p_chat uuid, p_username text) returns void
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  me uuid := internal.require_user();
  v_name text := nullif(lower(btrim(coalesce(p_username, ''))), '');
begin
  perform internal.require_member(p_chat, me);
  if not exists (select 1 from chats where id = p_chat and kind in ('group', 'channel'))
     or not internal.is_admin(p_chat, me) then
    raise exception 'Solo los administradores pueden hacer público el chat' using errcode = '42501';
  end if;
  if v_name is not null and v_name !~ '^[a-z0-9_]{3,32}$' then
    raise exception 'De 3 a 32 caracteres: letras, números o _' using errcode = '22023';
  end if;
  begin
    update chats set public_username = v_name where id = p_chat;
  exception when unique_violation then
    raise exception '@% ya está en uso', v_name using errcode = '23505';
  end;
end $$;

create function public.set_chat_community(p_chat uuid, p_community uuid) returns void
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  me uuid := internal.require_user();
begin
  if not exists (select 1 from chats where id = p_chat and kind in ('group', 'channel'))
     or not internal.is_admin(p_chat, me) then
    raise exception 'Solo los administradores pueden mover el chat' using errcode = '42501';
  end if;
  if p_community is not null and not exists (select 1 from communities where id = p_community and owner_id = me) then
    raise exception 'No se encontró la comunidad' using errcode = 'PT404';
  end if;
  update chats set community_id = p_community where id = p_chat;
end $$;

create function public.accept_request(p_chat uuid) returns void
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  me uuid := internal.require_user();
begin
  perform internal.require_member(p_chat, me);
  update chat_members set status = 'accepted' where chat_id = p_chat and user_id = me and status = 'pending';
end $$;

create function public.decline_request(p_chat uuid, p_block boolean default false) returns void
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  me uuid := internal.require_user();
  v_other uuid;
begin
  perform internal.require_member(p_chat, me);
  v_other := internal.other_member(p_chat, me);
  update chat_members set status = 'declined' where chat_id = p_chat and user_id = me;
  if coalesce(p_block, false) and v_other is not null then
    insert into blocks (blocker, blocked) values (me, v_other) on conflict do nothing;
  end if;
end $$;

create function public.add_members(p_chat uuid, p_users uuid[]) returns void
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  me uuid := internal.require_user();
begin
  if not exists (select 1 from chats where id = p_chat and kind in ('group', 'channel'))
     or not internal.is_admin(p_chat, me) then
    raise exception 'Solo los administradores pueden añadir personas' using errcode = '42501';
  end if;
  insert into chat_members (chat_id, user_id)
  select distinct p_chat, u from unnest(coalesce(p_users, '{}')) u
  where exists (select 1 from profiles where id = u) and not internal.blocked_between(me, u)
  on conflict (chat_id, user_id) do nothing;
end $$;

create function public.set_member_role(p_chat uuid, p_user uuid, p_role text) returns void
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  me uuid := internal.require_user();
begin
  if internal.role_in(p_chat, me) is distinct from 'owner' then
    raise exception 'Solo quien creó el chat puede cambiar los roles' using errcode = '42501';
  end if;
  if p_role not in ('admin', 'member') then
    raise exception 'Rol no válido' using errcode = '22023';
  end if;
  update chat_members set role = p_role
  where chat_id = p_chat and user_id = p_user and user_id <> me and role <> 'owner';
end $$;

create function public.set_member_tag(p_chat uuid, p_user uuid, p_tag text) returns void
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  me uuid := internal.require_user();
begin
  if p_user is distinct from me and not internal.is_admin(p_chat, me) then
    raise exception 'Solo los administradores pueden poner etiquetas' using errcode = '42501';
  end if;
  update chat_members set tag = nullif(btrim(coalesce(p_tag, '')), '')
  where chat_id = p_chat and user_id = p_user;
end $$;

-- The other members see the read time only while the reader sends read receipts.
create function public.mark_read(p_chat uuid) returns void
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  me uuid := internal.require_user();
begin
  insert into internal.read_marks (chat_id, user_id, read_at)
  select chat_id, user_id, now() from chat_members where chat_id = p_chat and user_id = me
  on conflict (chat_id, user_id) do update set read_at = excluded.read_at;
  update chat_members set last_read_at = case when p.read_receipts then now() end
  from profiles p
  where chat_id = p_chat and user_id = me and p.id = me and (p.read_receipts or last_read_at is not null);
end $$;

-- Each member counts once per post; the views are kept as message_views rows.
create function public.mark_posts_seen(p_chat uuid, p_ids uuid[]) returns void
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  me uuid := internal.require_user();
begin
  if not internal.is_member(p_chat, me) then
    return;
  end if;
  with seen as (
    insert into message_views (message_id, chat_id, user_id)
    select m.id, m.chat_id, me from messages m
    where m.chat_id = p_chat and m.id = any (coalesce(p_ids, '{}')) and m.sender_id <> me and not m.view_once
    on conflict do nothing
    returning message_id)
  update messages set views = views + 1 where id in (select message_id from seen);
end $$;

create function public.identity_of(p_user uuid) returns text
language sql stable security definer set search_path = public, pg_temp as $$
  select identity_key from signal_identities where user_id = p_user and auth.uid() is not null
$$;

-- Also asked before sign-up, without a session. The caller's own name counts as available.
create function public.username_available(p_username text) returns boolean
language sql stable security definer set search_path = public, pg_temp as $$
  select coalesce(p_username ~ '^[a-z0-9_]{3,32}$', false)
     and not exists (select 1 from profiles where username = p_username and id is distinct from auth.uid())
$$;

create function public.find_user(p_username text)
returns table (id uuid, username text, display_name text, avatar_url text, bio text,
               show_last_seen boolean, read_receipts boolean, is_bot boolean)
language sql stable security definer set search_path = public, pg_temp as $$
  select p.id, p.username, p.display_name, p.avatar_url, p.bio, p.show_last_seen, p.read_receipts, p.is_bot
  from profiles p
  where auth.uid() is not null
    and p.username = lower(btrim(coalesce(p_username, '')))
    and not exists (select 1 from blocks b where b.blocker = p.id and b.blocked = auth.uid())
$$;

-- In a plain chat the event message is written here; in an encrypted chat the client writes a
-- sealed one and links it, and nothing readable may be stored.
create function public.create_event(p_chat uuid, p_title text, p_starts timestamptz, p_ends timestamptz default null,
                                    p_is_call boolean default false, p_video boolean default false,
                                    p_location text default '', p_description text default '',
                                    p_cipher text default null) returns text
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  me uuid := internal.require_user();
  v_title text := btrim(coalesce(p_title, ''));
  v_sealed boolean;
  v_event uuid;
  v_message uuid;
begin
  if not internal.can_post(p_chat, me) then
    raise exception 'No puedes publicar en este chat' using errcode = '42501';
  end if;
  if v_title = '' then
    raise exception 'Ponle un nombre' using errcode = '22023';
  end if;
  if p_starts is null or (p_ends is not null and p_ends < p_starts) then
    raise exception 'Fechas no válidas' using errcode = '22023';
  end if;
  select e2ee or kind = 'secret' into v_sealed from chats where id = p_chat;
  if v_sealed and p_cipher is null then
    raise exception 'Este chat está cifrado: el evento tiene que ir cifrado' using errcode = '22023';
  end if;
  insert into events (chat_id, created_by, title, description, location, starts_at, ends_at, is_call, video, cipher)
  values (p_chat, me, v_title,
          case when p_cipher is null then btrim(coalesce(p_description, '')) else '' end,
          case when p_cipher is null then btrim(coalesce(p_location, '')) else '' end,
          p_starts, p_ends, coalesce(p_is_call, false), coalesce(p_video, false), p_cipher)
  returning id into v_event;
  if p_cipher is null then
    insert into messages (chat_id, sender_id, kind, body, meta)
    values (p_chat, me, 'event', v_title, jsonb_build_object('event_id', v_event))
    returning id into v_message;
    update events set message_id = v_message where id = v_event;
  end if;
  return v_event::text;
end $$;

create function public.cancel_event(p_event uuid) returns void
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  me uuid := internal.require_user();
  e events;
begin
  select * into e from events where id = p_event;
  if e.id is null or not internal.is_member(e.chat_id, me) then
    raise exception 'No se encontró el evento' using errcode = 'PT404';
  end if;
  if e.created_by <> me and not internal.is_admin(e.chat_id, me) then
    raise exception 'Solo quien creó el evento puede cancelarlo' using errcode = '42501';
  end if;
  update events set cancelled = true where id = p_event;
end $$;

create function public.link_event_message(p_event uuid, p_message uuid) returns void
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  me uuid := internal.require_user();
begin
  update events e set message_id = p_message
  where e.id = p_event and e.created_by = me
    and exists (select 1 from messages m where m.id = p_message and m.chat_id = e.chat_id and m.sender_id = me);
  if not found then
    raise exception 'No se encontró el evento' using errcode = 'PT404';
  end if;
end $$;

-- A community is the caller's when the caller owns it or belongs to one of its chats that are not
-- public: anybody can join a public chat, and that must not open the community's other chats.
create function internal.in_community(p_community uuid, p_user uuid) returns boolean
language sql stable security definer set search_path = public, pg_temp as $$
  select exists (select 1 from communities where id = p_community and owner_id = p_user)
      or exists (select 1 from chats c join chat_members m on m.chat_id = c.id
                 where c.community_id = p_community and c.public_username is null
                   and m.user_id = p_user and m.status <> 'declined')
$$;

create function public.my_communities()
returns table (id uuid, name text, description text, owner_id uuid, announcement_id uuid, chats integer)
language sql stable security definer set search_path = public, pg_temp as $$
  select co.id, co.name, co.description, co.owner_id, co.announcement_id,
         (select count(*)::integer from chats c where c.community_id = co.id)
  from communities co
  where internal.in_community(co.id, auth.uid())
  order by co.created_at desc
$$;

create function public.create_community(p_name text, p_description text default '') returns text
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  me uuid := internal.require_user();
  v_name text := btrim(coalesce(p_name, ''));
  v_community uuid;
  v_chat uuid;
begin
  if v_name = '' then
    raise exception 'Ponle un nombre a la comunidad' using errcode = '22023';
  end if;
  insert into communities (name, description, owner_id)
  values (v_name, btrim(coalesce(p_description, '')), me) returning id into v_community;
  insert into chats (kind, title, invite_code, community_id)
  values ('channel', v_name, internal.new_code(), v_community) returning id into v_chat;
  insert into chat_members (chat_id, user_id, role) values (v_chat, me, 'owner');
  update communities set announcement_id = v_chat where id = v_community;
  return v_community::text;
end $$;

create function public.community_chats(p_community uuid)
returns table (id uuid, kind text, title text, description text, members integer, joined boolean,
               is_announcement boolean)
language sql stable security definer set search_path = public, pg_temp as $$
  select c.id, c.kind, coalesce(c.title, ''), c.description,
         (select count(*)::integer from chat_members m where m.chat_id = c.id and m.status <> 'declined'),
         internal.is_member(c.id, auth.uid()),
         c.id = co.announcement_id
  from communities co join chats c on c.community_id = co.id
  where co.id = p_community and internal.in_community(co.id, auth.uid())
  order by c.id = co.announcement_id desc, c.created_at
$$;

create function public.join_community_chat(p_chat uuid) returns text
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  me uuid := internal.require_user();
  v_community uuid;
begin
  select community_id into v_community from chats where id = p_chat and kind in ('group', 'channel');
  if v_community is null or not internal.in_community(v_community, me) then
    raise exception 'No se encontró el chat' using errcode = 'PT404';
  end if;
  perform internal.join_member(p_chat, me);
  return p_chat::text;
end $$;

create function public.search_public_chats(p_query text)
returns table (id uuid, kind text, title text, username text, description text, avatar_url text,
               members integer, joined boolean)
language sql stable security definer set search_path = public, pg_temp as $$
  with q as (select lower(regexp_replace(btrim(coalesce(p_query, '')), '^@', '')) as t)
  select c.id, c.kind, coalesce(c.title, ''), c.public_username, c.description, c.avatar_url,
         (select count(*)::integer from chat_members m where m.chat_id = c.id and m.status <> 'declined'),
         internal.is_member(c.id, auth.uid())
  from chats c, q
  where auth.uid() is not null and q.t <> '' and c.public_username is not null
    and (strpos(c.public_username, q.t) > 0 or strpos(lower(coalesce(c.title, '')), q.t) > 0)
  order by c.public_username = q.t desc,
           (select count(*) from chat_members m where m.chat_id = c.id) desc, c.created_at
  limit 50
$$;

create function public.join_public_chat(p_chat uuid) returns text
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  me uuid := internal.require_user();
begin
  if not exists (select 1 from chats where id = p_chat and public_username is not null) then
    raise exception 'No se encontró el chat' using errcode = 'PT404';
  end if;
  perform internal.join_member(p_chat, me);
  return p_chat::text;
end $$;

-- Hands out the person's published keys and uses up one of their one-time pre-keys.
create function public.claim_prekey_bundle(p_user uuid) returns jsonb
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  me uuid := internal.require_user();
  s signal_identities;
  v_key_id integer;
  v_key text;
begin
  select * into s from signal_identities where user_id = p_user;
  if s.user_id is null then
    return null;
  end if;
  delete from signal_prekeys k
  where (k.user_id, k.key_id) = (select user_id, key_id from signal_prekeys
                                 where user_id = p_user order by key_id limit 1 for update skip locked)
  returning k.key_id, k.public_key into v_key_id, v_key;
  return jsonb_build_object('identity_key', s.identity_key, 'registration_id', s.registration_id,
                            'prekey_id', v_key_id, 'prekey', v_key, 'signed_prekey_id', s.signed_prekey_id,
                            'signed_prekey', s.signed_prekey, 'signed_prekey_sig', s.signed_prekey_sig);
end $$;

create function public.my_dead_man_keys()
returns table (id uuid, user_id uuid, key_share text)
language sql stable security definer set search_path = public, pg_temp as $$
  select l.id, l.user_id, l.key_share from dead_man_letters l
  where l.recipient_id = auth.uid() and l.released
$$;

-- One device per account; a holder silent for 7 days gives way.
create function public.claim_device(p_device text, p_platform text default '') returns jsonb
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  me uuid := internal.require_user();
  v_device text := btrim(coalesce(p_device, ''));
  d device_claims;
begin
  if v_device = '' or length(v_device) > 64 then
    raise exception 'Dispositivo no válido' using errcode = '22023';
  end if;
  insert into device_claims (user_id, device_id, platform) values (me, v_device, coalesce(p_platform, ''))
  on conflict (user_id) do nothing;
  select * into d from device_claims where user_id = me for update;
  if d.device_id = v_device or d.last_seen < now() - interval '7 days' then
    update device_claims set device_id = v_device, platform = coalesce(p_platform, ''), last_seen = now()
    where user_id = me;
    return jsonb_build_object('ok', true);
  end if;
  return jsonb_build_object('ok', false, 'platform', d.platform, 'last_seen', d.last_seen);
end $$;

create function public.release_device(p_device text) returns void
language plpgsql security definer set search_path = public, pg_temp as $$
begin
  delete from device_claims where user_id = internal.require_user() and device_id = btrim(coalesce(p_device, ''));
end $$;

create function internal.call_note(p_video boolean, p_what text) returns text
language sql immutable as $$
  select case when p_video then 'Videollamada ' else 'Llamada ' end || p_what
$$;

-- Starting while a call of the chat is still open (less than six hours old) joins that call.
create function public.start_call(p_chat uuid, p_video boolean default false) returns text
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  me uuid := internal.require_user();
  v_call uuid;
begin
  if not internal.can_post(p_chat, me) then
    raise exception 'No puedes llamar en este chat' using errcode = '42501';
  end if;
  perform pg_advisory_xact_lock(hashtext('call:' || p_chat::text));
  select id into v_call from calls
  where chat_id = p_chat and ended_at is null and started_at > now() - interval '6 hours'
  order by started_at desc limit 1;
  if v_call is not null then
    return v_call::text;
  end if;
  update calls set ended_at = now(), status = case when answered_at is null then 'missed' else 'ended' end
  where chat_id = p_chat and ended_at is null;
  insert into calls (chat_id, started_by, video) values (p_chat, me, coalesce(p_video, false))
  returning id into v_call;
  insert into messages (chat_id, sender_id, kind, body, meta)
  values (p_chat, me, 'system', internal.call_note(coalesce(p_video, false), 'iniciada'),
          jsonb_build_object('call_id', v_call));
  return v_call::text;
end $$;

create function public.join_call(p_call uuid) returns void
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  me uuid := internal.require_user();
  c calls;
begin
  select * into c from calls where id = p_call;
  if c.id is null or not internal.is_member(c.chat_id, me) then
    raise exception 'No se encontró la llamada' using errcode = 'PT404';
  end if;
  if c.ended_at is not null then
    raise exception 'La llamada ya ha terminado' using errcode = '22023';
  end if;
  if c.started_by <> me then
    update calls set status = 'active', answered_at = coalesce(answered_at, now()) where id = p_call;
  end if;
end $$;

create function public.end_call(p_call uuid, p_reason text default 'ended') returns void
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  me uuid := internal.require_user();
  c calls;
  v_status text;
begin
  select * into c from calls where id = p_call for update;
  if c.id is null or not internal.is_member(c.chat_id, me) then
    raise exception 'No se encontró la llamada' using errcode = 'PT404';
  end if;
  if c.ended_at is not null then
    return;
  end if;
  v_status := case when p_reason = 'declined' then 'declined'
                   when c.answered_at is null then 'missed'
                   else 'ended' end;
  update calls set ended_at = now(), status = v_status where id = p_call;
  insert into messages (chat_id, sender_id, kind, body, meta)
  values (c.chat_id, me, 'system',
          internal.call_note(c.video, case v_status when 'declined' then 'rechazada'
                                                     when 'missed' then 'perdida'
                                                     else 'finalizada' end),
          jsonb_build_object('call_id', c.id));
end $$;

-- Accepts a bare code or a whole link text. Without approval, and for the owner, the state is
-- "ok"; otherwise the caller's request is recorded and its state answered.
create function public.open_call_link(p_code text)
returns table (link_id uuid, name text, is_admin boolean, state text)
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  me uuid := internal.require_user();
  v_code text := regexp_replace(lower(btrim(coalesce(p_code, ''))), '^.*/', '');
  l call_links;
  v_status text;
begin
  select * into l from call_links where call_links.code = v_code;
  if l.id is null then
    return;
  end if;
  if l.owner_id = me or not l.approval then
    return query select l.id, l.name, l.owner_id = me, 'ok'::text;
    return;
  end if;
  insert into call_link_requests (link_id, user_id) values (l.id, me) on conflict do nothing;
  select r.status into v_status from call_link_requests r where r.link_id = l.id and r.user_id = me;
  return query select l.id, l.name, false, case when v_status = 'approved' then 'ok' else v_status end;
end $$;

create function public.answer_call_link_request(p_link uuid, p_user uuid, p_approve boolean) returns void
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  me uuid := internal.require_user();
begin
  if not exists (select 1 from call_links where id = p_link and owner_id = me) then
    raise exception 'No se encontró el enlace' using errcode = 'PT404';
  end if;
  insert into call_link_requests (link_id, user_id, status)
  values (p_link, p_user, case when p_approve then 'approved' else 'denied' end)
  on conflict (link_id, user_id) do update set status = excluded.status, updated_at = now();
end $$;

-- Execute rights: the procedures above to signed-in users, username_available also before
-- sign-up; the internal helpers stay closed.
do $$
declare
  f record;
begin
  for f in
    select p.oid::regprocedure as sig, p.proname
    from pg_proc p join pg_namespace n on n.oid = p.pronamespace
    where n.nspname = 'public'
      and not exists (select 1 from pg_depend d where d.objid = p.oid and d.deptype = 'e')
  loop
    -- The request roles may hold rights of their own from the schema's default privileges.
    execute format('revoke all on function %s from public, anon, authenticated', f.sig);
    execute format('grant execute on function %s to authenticated, service_role', f.sig);
  end loop;
end $$;
grant execute on function public.username_available(text) to anon;

revoke all on function internal.require_user(), internal.require_member(uuid, uuid), internal.join_member(uuid, uuid),
  internal.chat_rows(uuid, uuid), internal.in_community(uuid, uuid), internal.call_note(boolean, text),
  internal.saved_chat_of(uuid), internal.new_code(), internal.name_of(uuid) from public;

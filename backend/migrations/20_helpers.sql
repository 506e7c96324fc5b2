-- Helpers used by the row policies and the procedures. They run as their owner so that a policy on
-- chat_members can ask about chat_members without recursing into its own policy.

create function internal.try_uuid(p_text text) returns uuid
language plpgsql immutable as $$
begin
  return p_text::uuid;
exception when others then
  return null;
end $$;

-- Chats the caller belongs to (a declined request is no membership).
create function internal.my_chat_ids() returns setof uuid
language sql stable security definer set search_path = public, pg_temp as $$
  select chat_id from chat_members where user_id = auth.uid() and status <> 'declined'
$$;

create function internal.is_member(p_chat uuid, p_user uuid default auth.uid()) returns boolean
language sql stable security definer set search_path = public, pg_temp as $$
  select exists (select 1 from chat_members
                 where chat_id = p_chat and user_id = p_user and status <> 'declined')
$$;

create function internal.role_in(p_chat uuid, p_user uuid default auth.uid()) returns text
language sql stable security definer set search_path = public, pg_temp as $$
  select role from chat_members where chat_id = p_chat and user_id = p_user and status <> 'declined'
$$;

create function internal.is_admin(p_chat uuid, p_user uuid default auth.uid()) returns boolean
language sql stable security definer set search_path = public, pg_temp as $$
  select coalesce(internal.role_in(p_chat, p_user) in ('owner', 'admin'), false)
$$;

create function internal.blocked_between(p_a uuid, p_b uuid) returns boolean
language sql stable security definer set search_path = public, pg_temp as $$
  select exists (select 1 from blocks
                 where (blocker = p_a and blocked = p_b) or (blocker = p_b and blocked = p_a))
$$;

-- The other member of a one-to-one chat.
create function internal.other_member(p_chat uuid, p_user uuid default auth.uid()) returns uuid
language sql stable security definer set search_path = public, pg_temp as $$
  select m.user_id from chat_members m join chats c on c.id = m.chat_id
  where m.chat_id = p_chat and m.user_id <> p_user and c.kind in ('direct', 'secret')
  limit 1
$$;

-- May the user write into the chat: an accepted member; in a channel an admin; in a one-to-one
-- chat nobody blocks the other.
create function internal.can_post(p_chat uuid, p_user uuid default auth.uid()) returns boolean
language sql stable security definer set search_path = public, pg_temp as $$
  select exists (
    select 1 from chat_members m join chats c on c.id = m.chat_id
    where m.chat_id = p_chat and m.user_id = p_user and m.status = 'accepted'
      and (c.kind <> 'channel' or m.role in ('owner', 'admin'))
      and (c.kind not in ('direct', 'secret')
           or not internal.blocked_between(p_user, internal.other_member(p_chat, p_user))))
$$;

create function internal.can_pin(p_chat uuid, p_user uuid default auth.uid()) returns boolean
language sql stable security definer set search_path = public, pg_temp as $$
  select exists (
    select 1 from chat_members m join chats c on c.id = m.chat_id
    where m.chat_id = p_chat and m.user_id = p_user and m.status = 'accepted'
      and (m.role in ('owner', 'admin') or c.kind in ('direct', 'secret', 'saved')))
$$;

-- Stories are seen by their author, by people the author keeps as contacts and by people the
-- author shares a one-to-one chat with, unless one blocks the other.
create function internal.story_visible(p_author uuid, p_viewer uuid default auth.uid()) returns boolean
language sql stable security definer set search_path = public, pg_temp as $$
  select p_author = p_viewer
      or (not internal.blocked_between(p_author, p_viewer)
          and (exists (select 1 from contacts where owner_id = p_author and contact_id = p_viewer)
               or exists (select 1 from chat_members a
                          join chat_members b on b.chat_id = a.chat_id and b.user_id = p_viewer
                          join chats c on c.id = a.chat_id and c.kind in ('direct', 'secret')
                          where a.user_id = p_author
                            and a.status = 'accepted' and b.status = 'accepted')))
$$;

-- Attachments are read by the members of the chat named by the first path segment. A view-once
-- photo of someone else is readable until the reader has recorded its view, so a second opening
-- cannot even get a signed address.
create function internal.can_read_attachment(p_name text, p_user uuid default auth.uid()) returns boolean
language sql stable security definer set search_path = public, pg_temp as $$
  select internal.is_member(internal.try_uuid(split_part(p_name, '/', 1)), p_user)
     and not exists (
       select 1 from messages m
       join message_views v on v.message_id = m.id and v.user_id = p_user
       where m.chat_id = internal.try_uuid(split_part(p_name, '/', 1))
         and m.attachment_path = p_name and m.view_once and m.sender_id <> p_user)
$$;

create function internal.saved_chat_of(p_user uuid) returns uuid
language sql stable security definer set search_path = public, pg_temp as $$
  select c.id from chats c join chat_members m on m.chat_id = c.id
  where c.kind = 'saved' and m.user_id = p_user
  order by c.created_at limit 1
$$;

create function internal.new_code() returns text
language sql volatile as $$
  select substr(replace(gen_random_uuid()::text, '-', ''), 1, 12)
$$;

-- Texts that go out as the name of a person.
create function internal.name_of(p_user uuid) returns text
language sql stable security definer set search_path = public, pg_temp as $$
  select coalesce(nullif(btrim(display_name), ''), username, 'Usuario') from profiles where id = p_user
$$;

revoke all on all functions in schema internal from public;
grant usage on schema internal to authenticated, anon, service_role;
grant execute on function internal.try_uuid(text), internal.my_chat_ids(), internal.is_member(uuid, uuid),
  internal.role_in(uuid, uuid), internal.is_admin(uuid, uuid), internal.blocked_between(uuid, uuid),
  internal.other_member(uuid, uuid), internal.can_post(uuid, uuid), internal.can_pin(uuid, uuid),
  internal.story_visible(uuid, uuid), internal.can_read_attachment(text, uuid)
  to authenticated, service_role;

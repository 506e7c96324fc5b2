-- Buckets and the rules for stored objects. The first path segment decides: the chat for
-- attachments (its members), the owner's user id for the other buckets.

insert into storage.buckets (id, name, public) values
  ('attachments', 'attachments', false),
  ('stories', 'stories', false),
  ('avatars', 'avatars', true),
  ('stickers', 'stickers', true)
on conflict (id) do update set public = excluded.public;

grant select, insert, update, delete on storage.objects to authenticated;
grant select on storage.objects to anon;
grant select on storage.buckets to anon, authenticated;

-- The uploader is the caller, whatever the request says.
create function internal.objects_force_owner() returns trigger
language plpgsql as $$
begin
  if internal.from_client() then
    if tg_op = 'INSERT' then
      new.owner := auth.uid();
    else
      new.owner := old.owner;
    end if;
  end if;
  return new;
end $$;
revoke all on function internal.objects_force_owner() from public;
create trigger objects_force_owner before insert or update on storage.objects
  for each row execute function internal.objects_force_owner();

create function internal.can_read_story_object(p_name text, p_user uuid default auth.uid()) returns boolean
language sql stable security definer set search_path = public, pg_temp as $$
  select split_part(p_name, '/', 1) = p_user::text
      or exists (select 1 from stories s
                 where s.media_path = p_name and s.expires_at > now() and internal.story_visible(s.user_id, p_user))
$$;
revoke all on function internal.can_read_story_object(text, uuid) from public;
grant execute on function internal.can_read_story_object(text, uuid) to authenticated, service_role;

create policy objects_read on storage.objects for select to authenticated
  using ((bucket_id = 'attachments' and internal.can_read_attachment(name))
         or (bucket_id = 'stories' and internal.can_read_story_object(name))
         or bucket_id in ('avatars', 'stickers'));

create policy objects_read_public on storage.objects for select to anon
  using (bucket_id in ('avatars', 'stickers'));

create policy objects_insert on storage.objects for insert to authenticated
  with check ((bucket_id = 'attachments' and internal.can_post(internal.try_uuid(split_part(name, '/', 1))))
              or (bucket_id in ('avatars', 'stories', 'stickers') and split_part(name, '/', 1) = auth.uid()::text));

-- Overwriting is for one's own pictures (avatars are uploaded with overwrite allowed).
create policy objects_update on storage.objects for update to authenticated
  using (owner = auth.uid() and bucket_id in ('avatars', 'stories', 'stickers')
         and split_part(name, '/', 1) = auth.uid()::text)
  with check (owner = auth.uid() and bucket_id in ('avatars', 'stories', 'stickers')
              and split_part(name, '/', 1) = auth.uid()::text);

create policy objects_delete on storage.objects for delete to authenticated
  using (owner = auth.uid());

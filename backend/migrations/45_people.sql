-- Rules about people that the tables' own policies do not cover.

-- A block closes the one-to-one chat both ways: besides new messages (the insert policy), an edit
-- puts new content into the chat and is refused too. Deleting one's own message stays possible.
create function internal.messages_edit_needs_post_right() returns trigger
language plpgsql as $$
begin
  if internal.from_client() and not new.deleted
     and (new.body, new.cipher) is distinct from (old.body, old.cipher)
     and not internal.can_post(old.chat_id) then
    raise exception 'No puedes escribir en este chat' using errcode = '42501';
  end if;
  return new;
end $$;
create trigger messages_edit_needs_post_right before update on public.messages
  for each row execute function internal.messages_edit_needs_post_right();
revoke all on function internal.messages_edit_needs_post_right() from public;

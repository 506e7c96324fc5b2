-- A readable note about a message of an encrypted chat is refused whatever the saved notes are:
-- without a sealed saved-notes chat the client cannot seal it, and then it must not be stored.
create or replace function internal.reminders_sealed_check() returns trigger
language plpgsql as $$
begin
  if internal.from_client() and nullif(btrim(new.note), '') is not null and internal.chat_sealed(new.chat_id) then
    perform internal.refuse_plain();
  end if;
  return new;
end $$;

-- The chats of the caller, asked by the read policy of every chat table, once per reader of each
-- row change. The same rule in plpgsql: a session plans its query once and keeps the plan, where a
-- sql function's body is planned again on every statement that calls it (most of the cost of a
-- row check). Replaced in place, so its owner and grants stay.
create or replace function internal.my_chat_ids() returns setof uuid
language plpgsql stable security definer set search_path = public, pg_temp as $$
begin
  return query select chat_id from chat_members where user_id = auth.uid() and status <> 'declined';
end $$;

-- What the local gateway needs beyond the request roles, once the migrations have run.

-- Its timer runs the jobs and its delete-account function removes accounts, as its login role.
grant usage on schema jobs, internal to velkaro_gateway;
grant execute on function jobs.run_due(), jobs.delete_account(uuid) to velkaro_gateway;
-- Its bot-api function keeps the bots' token hashes.
grant select, insert, update, delete on internal.bot_tokens to velkaro_gateway;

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

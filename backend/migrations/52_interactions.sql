-- A reaction is one emoji (a sequence of a few code points), not a place to store text.
alter table public.reactions add constraint reactions_emoji_short check (char_length(emoji) <= 32);

-- A vote names each option once. Where the poll is readable (a plain chat) the backend also holds
-- it to the poll's options and to one choice unless the poll allows several; in an encrypted chat
-- the options travel sealed and only the voters' clients know them.
create function internal.poll_votes_check() returns trigger
language plpgsql as $$
declare
  v_meta jsonb;
  v_count int;
begin
  if not internal.from_client() then
    return new;
  end if;
  if exists (select 1 from unnest(new.options) o where o is null or o < 0)
     or cardinality(new.options) <> (select count(distinct o) from unnest(new.options) o) then
    raise exception 'Voto no válido' using errcode = '22023';
  end if;
  select meta into v_meta from public.messages where id = new.message_id and chat_id = new.chat_id;
  if jsonb_typeof(v_meta -> 'options') = 'array' then
    v_count := jsonb_array_length(v_meta -> 'options');
    if exists (select 1 from unnest(new.options) o where o >= v_count)
       or (cardinality(new.options) > 1 and coalesce(v_meta ->> 'multiple', 'false') <> 'true') then
      raise exception 'Voto no válido' using errcode = '22023';
    end if;
  end if;
  return new;
end $$;
create trigger poll_votes_check before insert or update on public.poll_votes
  for each row execute function internal.poll_votes_check();

-- A live row that was sealed stays sealed, whatever the chat's flag says now: a client that lost
-- the key must not fall back to writing the place in clear.
create function internal.live_locations_stay_sealed() returns trigger
language plpgsql as $$
begin
  if internal.from_client() and old.cipher is not null
     and (new.cipher is null
          or (new.lat, new.lng, new.accuracy) is distinct from (null::float8, null::float8, null::float8)) then
    perform internal.refuse_plain();
  end if;
  return new;
end $$;
create trigger live_locations_stay_sealed before update on public.live_locations
  for each row execute function internal.live_locations_stay_sealed();

-- Only a current member keeps moving a shared place in the chat.
drop policy live_locations_update on public.live_locations;
create policy live_locations_update on public.live_locations for update to authenticated
  using (user_id = auth.uid())
  with check (user_id = auth.uid() and chat_id in (select internal.my_chat_ids()));

revoke all on function internal.poll_votes_check(), internal.live_locations_stay_sealed() from public;

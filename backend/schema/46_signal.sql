-- Signal keys: the guard that keeps another device's identity in place, the atomic take-over,
-- and the bundle claim with its per-caller limit.

-- A plain write may publish a first identity or refresh its own, never replace another device's:
-- that is what take_over_keys() is for.
create function internal.signal_identity_guard() returns trigger
language plpgsql as $$
begin
  if internal.from_client() and new.identity_key is distinct from old.identity_key then
    raise exception 'Tus chats cifrados están activos en otro dispositivo' using errcode = 'PT409';
  end if;
  return new;
end $$;
create trigger signal_identity_guard before update on public.signal_identities
  for each row execute function internal.signal_identity_guard();
revoke all on function internal.signal_identity_guard() from public;

-- Claims per caller in the last minute; old rows go at the caller's next claim.
create table internal.prekey_claims (
  caller uuid not null,
  claimed_at timestamptz not null default now()
);
create index prekey_claims_caller_idx on internal.prekey_claims (caller, claimed_at);

create function internal.prekey_claims_per_minute() returns integer
language sql immutable as $$ select 120 $$;

-- Makes this device the active one: its identity and a new batch of one-time pre-keys replace
-- the old device's in one transaction, so no bundle mixes the two.
create function public.take_over_keys(p_registration_id integer, p_identity_key text, p_signed_prekey_id integer,
                                      p_signed_prekey text, p_signed_prekey_sig text, p_prekeys jsonb)
returns void
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  me uuid := internal.require_user();
begin
  if jsonb_typeof(p_prekeys) is distinct from 'array' then
    raise exception 'Lista de claves no válida' using errcode = '22023';
  end if;
  -- Claims hold the row for share: they finish before this starts, or read what it leaves.
  perform 1 from signal_identities where user_id = me for update;
  delete from signal_prekeys where user_id = me;
  insert into signal_identities (user_id, registration_id, identity_key, signed_prekey_id, signed_prekey,
                                 signed_prekey_sig, updated_at, e2ee_v)
  values (me, p_registration_id, p_identity_key, p_signed_prekey_id, p_signed_prekey, p_signed_prekey_sig, now(), 4)
  on conflict (user_id) do update set
    registration_id = excluded.registration_id, identity_key = excluded.identity_key,
    signed_prekey_id = excluded.signed_prekey_id, signed_prekey = excluded.signed_prekey,
    signed_prekey_sig = excluded.signed_prekey_sig, updated_at = excluded.updated_at, e2ee_v = 4;
  insert into signal_prekeys (user_id, key_id, public_key)
  select me, (k ->> 'key_id')::integer, k ->> 'public_key' from jsonb_array_elements(p_prekeys) k;
end $$;

-- Hands out the person's published keys and uses up one of their one-time pre-keys: each key goes
-- to one caller only, however many claim at once.
create or replace function public.claim_prekey_bundle(p_user uuid) returns jsonb
language plpgsql security definer set search_path = public, pg_temp as $$
declare
  me uuid := internal.require_user();
  s signal_identities;
  v_recent integer;
  v_key_id integer;
  v_key text;
begin
  -- One caller's claims count one after another.
  perform pg_advisory_xact_lock(hashtextextended('prekey_claim:' || me::text, 0));
  delete from internal.prekey_claims where caller = me and claimed_at <= now() - interval '1 minute';
  select count(*) into v_recent from internal.prekey_claims where caller = me;
  if v_recent >= internal.prekey_claims_per_minute() then
    raise exception 'Demasiadas solicitudes de claves. Inténtalo de nuevo en un minuto.' using errcode = 'PT429';
  end if;
  insert into internal.prekey_claims (caller, claimed_at) values (me, now());

  select * into s from signal_identities where user_id = p_user for share;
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

revoke all on function public.take_over_keys(integer, text, integer, text, text, jsonb) from public;
grant execute on function public.take_over_keys(integer, text, integer, text, text, jsonb) to authenticated;
revoke all on function public.claim_prekey_bundle(uuid) from public;
grant execute on function public.claim_prekey_bundle(uuid) to authenticated, service_role;
revoke all on function internal.prekey_claims_per_minute() from public;

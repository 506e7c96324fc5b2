-- Who may read and write which rows. Column grants keep the protected columns (profile bot flag,
-- chat kind and encryption flag, a member's role and status, message counters) out of reach of
-- users; the forced columns are set by the triggers of 30_triggers.sql.

do $$
declare t text;
begin
  foreach t in array array['profiles', 'communities', 'chats', 'chat_members', 'messages', 'contacts', 'blocks',
    'presence_hidden', 'reactions', 'poll_votes', 'message_views', 'events', 'event_rsvps', 'reminders',
    'scheduled_messages', 'live_locations', 'stories', 'story_views', 'chat_folders', 'dead_man_settings',
    'dead_man_letters', 'signal_identities', 'signal_prekeys', 'group_key_shares', 'calls', 'call_links',
    'call_link_requests', 'sticker_packs', 'stickers', 'sticker_installs', 'bots', 'device_claims']
  loop
    execute format('alter table public.%I enable row level security', t);
    execute format('revoke all on public.%I from anon, authenticated, public', t);
    execute format('grant all on public.%I to service_role', t);
  end loop;
end $$;

-- profiles: everyone signed in reads the public columns; last_seen only through presence().
grant select (id, username, display_name, avatar_url, bio, show_last_seen, read_receipts, is_bot, created_at)
  on public.profiles to authenticated;
grant update (display_name, username, bio, show_last_seen, read_receipts, avatar_url) on public.profiles to authenticated;
create policy profiles_read on public.profiles for select to authenticated using (true);
create policy profiles_update on public.profiles for update to authenticated
  using (id = auth.uid()) with check (id = auth.uid());

-- chats: members read; admins change title and description; everything else through procedures.
grant select on public.chats to authenticated;
grant update (title, description) on public.chats to authenticated;
create policy chats_read on public.chats for select to authenticated
  using (id in (select internal.my_chat_ids()));
create policy chats_update on public.chats for update to authenticated
  using (kind in ('group', 'channel') and internal.is_admin(id))
  with check (kind in ('group', 'channel') and internal.is_admin(id));

-- chat_members: members see each other; a member keeps its own list settings; admins remove
-- members below them, and anyone but the owner may remove itself.
grant select on public.chat_members to authenticated;
grant update (pinned, archived, muted, muted_until) on public.chat_members to authenticated;
grant delete on public.chat_members to authenticated;
create policy chat_members_read on public.chat_members for select to authenticated
  using (chat_id in (select internal.my_chat_ids()));
create policy chat_members_update on public.chat_members for update to authenticated
  using (user_id = auth.uid()) with check (user_id = auth.uid());
create policy chat_members_delete on public.chat_members for delete to authenticated
  using (role <> 'owner'
         and exists (select 1 from public.chats c where c.id = chat_id and c.kind in ('group', 'channel'))
         and (user_id = auth.uid()
              or internal.role_in(chat_id) = 'owner'
              or (internal.role_in(chat_id) = 'admin' and role = 'member')));

-- messages
grant select on public.messages to authenticated;
grant insert (chat_id, sender_id, kind, body, attachment_path, attachment_name, attachment_size, attachment_mime,
              meta, reply_to, forwarded_from, view_once, cipher) on public.messages to authenticated;
grant update (body, cipher, edited_at, deleted, pinned) on public.messages to authenticated;
create policy messages_read on public.messages for select to authenticated
  using (chat_id in (select internal.my_chat_ids()) and (expires_at is null or expires_at > now()));
create policy messages_insert on public.messages for insert to authenticated
  with check (sender_id = auth.uid() and kind <> 'system' and internal.can_post(chat_id));
create policy messages_update on public.messages for update to authenticated
  using (chat_id in (select internal.my_chat_ids()))
  with check (chat_id in (select internal.my_chat_ids()));

-- contacts, blocks, presence_hidden: the owner's own lists.
grant select, delete on public.contacts to authenticated;
grant insert (owner_id, contact_id, nickname, verified_key) on public.contacts to authenticated;
grant update (owner_id, contact_id, nickname, verified_key) on public.contacts to authenticated;
create policy contacts_own on public.contacts for all to authenticated
  using (owner_id = auth.uid()) with check (owner_id = auth.uid());

grant select, delete on public.blocks to authenticated;
grant insert (blocker, blocked), update (blocker, blocked) on public.blocks to authenticated;
create policy blocks_own on public.blocks for all to authenticated
  using (blocker = auth.uid()) with check (blocker = auth.uid() and blocked <> auth.uid());

grant select, insert, update, delete on public.presence_hidden to authenticated;
create policy presence_hidden_own on public.presence_hidden for all to authenticated
  using (owner_id = auth.uid()) with check (owner_id = auth.uid());

-- Rows hanging off a message: members read; a member writes only its own row, and the
-- (message, chat) foreign key keeps chat_id equal to the message's chat.
grant select, delete on public.reactions to authenticated;
grant insert (message_id, user_id, chat_id, emoji), update (message_id, user_id, chat_id, emoji)
  on public.reactions to authenticated;
create policy reactions_read on public.reactions for select to authenticated
  using (chat_id in (select internal.my_chat_ids()));
create policy reactions_write on public.reactions for insert to authenticated
  with check (user_id = auth.uid() and chat_id in (select internal.my_chat_ids()));
create policy reactions_update on public.reactions for update to authenticated
  using (user_id = auth.uid()) with check (user_id = auth.uid() and chat_id in (select internal.my_chat_ids()));
create policy reactions_delete on public.reactions for delete to authenticated using (user_id = auth.uid());

grant select, delete on public.poll_votes to authenticated;
grant insert (message_id, chat_id, user_id, options, updated_at), update (message_id, chat_id, user_id, options, updated_at)
  on public.poll_votes to authenticated;
create policy poll_votes_read on public.poll_votes for select to authenticated
  using (chat_id in (select internal.my_chat_ids()));
create policy poll_votes_write on public.poll_votes for insert to authenticated
  with check (user_id = auth.uid() and chat_id in (select internal.my_chat_ids())
              and exists (select 1 from public.messages m where m.id = message_id and m.kind = 'poll'));
create policy poll_votes_update on public.poll_votes for update to authenticated
  using (user_id = auth.uid())
  with check (user_id = auth.uid() and chat_id in (select internal.my_chat_ids())
              and exists (select 1 from public.messages m where m.id = message_id and m.kind = 'poll'));
create policy poll_votes_delete on public.poll_votes for delete to authenticated using (user_id = auth.uid());

grant select on public.message_views to authenticated;
grant insert (message_id, chat_id, user_id), update (message_id, chat_id, user_id) on public.message_views to authenticated;
create policy message_views_read on public.message_views for select to authenticated
  using (chat_id in (select internal.my_chat_ids()));
create policy message_views_write on public.message_views for insert to authenticated
  with check (user_id = auth.uid() and chat_id in (select internal.my_chat_ids()));
create policy message_views_update on public.message_views for update to authenticated
  using (user_id = auth.uid()) with check (user_id = auth.uid() and chat_id in (select internal.my_chat_ids()));

-- events are written by the procedures only.
grant select on public.events to authenticated;
create policy events_read on public.events for select to authenticated
  using (chat_id in (select internal.my_chat_ids()));

grant select, delete on public.event_rsvps to authenticated;
grant insert (event_id, chat_id, user_id, status, updated_at), update (event_id, chat_id, user_id, status, updated_at)
  on public.event_rsvps to authenticated;
create policy event_rsvps_read on public.event_rsvps for select to authenticated
  using (chat_id in (select internal.my_chat_ids()));
create policy event_rsvps_write on public.event_rsvps for insert to authenticated
  with check (user_id = auth.uid() and chat_id in (select internal.my_chat_ids()));
create policy event_rsvps_update on public.event_rsvps for update to authenticated
  using (user_id = auth.uid()) with check (user_id = auth.uid() and chat_id in (select internal.my_chat_ids()));
create policy event_rsvps_delete on public.event_rsvps for delete to authenticated using (user_id = auth.uid());

-- reminders and scheduled messages belong to the user who made them.
grant select, delete on public.reminders to authenticated;
grant insert (user_id, chat_id, message_id, remind_at, note, cipher) on public.reminders to authenticated;
create policy reminders_own on public.reminders for select to authenticated using (user_id = auth.uid());
create policy reminders_insert on public.reminders for insert to authenticated
  with check (user_id = auth.uid() and chat_id in (select internal.my_chat_ids()));
create policy reminders_delete on public.reminders for delete to authenticated using (user_id = auth.uid());

grant select, delete on public.scheduled_messages to authenticated;
grant insert (chat_id, sender_id, body, cipher, send_at, reply_to) on public.scheduled_messages to authenticated;
create policy scheduled_own on public.scheduled_messages for select to authenticated using (sender_id = auth.uid());
create policy scheduled_insert on public.scheduled_messages for insert to authenticated
  with check (sender_id = auth.uid() and internal.can_post(chat_id));
create policy scheduled_delete on public.scheduled_messages for delete to authenticated using (sender_id = auth.uid());

-- live_locations: the sharer of the location message keeps its row.
grant select on public.live_locations to authenticated;
grant insert (message_id, chat_id, user_id, lat, lng, accuracy, cipher, live_until, updated_at),
      update (lat, lng, accuracy, cipher, live_until, updated_at) on public.live_locations to authenticated;
create policy live_locations_read on public.live_locations for select to authenticated
  using (chat_id in (select internal.my_chat_ids()));
create policy live_locations_insert on public.live_locations for insert to authenticated
  with check (user_id = auth.uid() and chat_id in (select internal.my_chat_ids())
              and exists (select 1 from public.messages m
                          where m.id = message_id and m.sender_id = auth.uid() and m.kind = 'location'));
create policy live_locations_update on public.live_locations for update to authenticated
  using (user_id = auth.uid()) with check (user_id = auth.uid());

-- stories
grant select, delete on public.stories to authenticated;
grant insert (user_id, kind, body, media_path, bg) on public.stories to authenticated;
create policy stories_read on public.stories for select to authenticated
  using (internal.story_visible(user_id));
create policy stories_insert on public.stories for insert to authenticated
  with check (user_id = auth.uid()
              and (media_path is null or split_part(media_path, '/', 1) = auth.uid()::text));
create policy stories_delete on public.stories for delete to authenticated using (user_id = auth.uid());

grant select on public.story_views to authenticated;
grant insert (story_id, user_id), update (story_id, user_id) on public.story_views to authenticated;
create policy story_views_read on public.story_views for select to authenticated
  using (user_id = auth.uid()
         or exists (select 1 from public.stories s where s.id = story_id and s.user_id = auth.uid()));
create policy story_views_insert on public.story_views for insert to authenticated
  with check (user_id = auth.uid()
              and exists (select 1 from public.stories s where s.id = story_id and internal.story_visible(s.user_id)));
create policy story_views_update on public.story_views for update to authenticated
  using (user_id = auth.uid())
  with check (user_id = auth.uid()
              and exists (select 1 from public.stories s where s.id = story_id and internal.story_visible(s.user_id)));

-- chat_folders, dead-man settings and letters: the owner's.
grant select, insert, update, delete on public.chat_folders to authenticated;
create policy chat_folders_own on public.chat_folders for all to authenticated
  using (user_id = auth.uid()) with check (user_id = auth.uid());

grant select, insert, update on public.dead_man_settings to authenticated;
create policy dead_man_settings_own on public.dead_man_settings for all to authenticated
  using (user_id = auth.uid()) with check (user_id = auth.uid());

grant select, delete on public.dead_man_letters to authenticated;
grant insert (recipient_id, chat_id, sealed, key_share) on public.dead_man_letters to authenticated;
create policy dead_man_letters_read on public.dead_man_letters for select to authenticated
  using (user_id = auth.uid());
create policy dead_man_letters_insert on public.dead_man_letters for insert to authenticated
  with check (user_id = auth.uid()
              and exists (select 1 from public.chats c where c.id = chat_id and c.kind = 'direct')
              and internal.is_member(chat_id) and internal.is_member(chat_id, recipient_id));
create policy dead_man_letters_delete on public.dead_man_letters for delete to authenticated
  using (user_id = auth.uid() and not released);

-- Signal keys: identities are public to signed-in users; one-time pre-keys are the owner's, and
-- others get one only through claim_prekey_bundle().
grant select on public.signal_identities to authenticated;
grant insert (user_id, registration_id, identity_key, signed_prekey_id, signed_prekey, signed_prekey_sig, updated_at, e2ee_v),
      update (user_id, registration_id, identity_key, signed_prekey_id, signed_prekey, signed_prekey_sig, updated_at, e2ee_v)
  on public.signal_identities to authenticated;
create policy signal_identities_read on public.signal_identities for select to authenticated using (true);
create policy signal_identities_insert on public.signal_identities for insert to authenticated
  with check (user_id = auth.uid());
create policy signal_identities_update on public.signal_identities for update to authenticated
  using (user_id = auth.uid()) with check (user_id = auth.uid());

grant select, insert, delete on public.signal_prekeys to authenticated;
create policy signal_prekeys_own on public.signal_prekeys for all to authenticated
  using (user_id = auth.uid()) with check (user_id = auth.uid());

grant select on public.group_key_shares to authenticated;
grant insert (chat_id, sender_id, recipient_id, key_id, cipher), update (chat_id, sender_id, recipient_id, key_id, cipher)
  on public.group_key_shares to authenticated;
create policy group_key_shares_read on public.group_key_shares for select to authenticated
  using (recipient_id = auth.uid() or sender_id = auth.uid());
create policy group_key_shares_insert on public.group_key_shares for insert to authenticated
  with check (sender_id = auth.uid() and internal.is_member(chat_id) and internal.is_member(chat_id, recipient_id));
create policy group_key_shares_update on public.group_key_shares for update to authenticated
  using (sender_id = auth.uid())
  with check (sender_id = auth.uid() and internal.is_member(chat_id) and internal.is_member(chat_id, recipient_id));

-- calls are written by the procedures; call links are their owner's.
grant select on public.calls to authenticated;
create policy calls_read on public.calls for select to authenticated
  using (chat_id in (select internal.my_chat_ids()));

grant select, delete on public.call_links to authenticated;
grant insert (owner_id, name, approval), update (name, approval) on public.call_links to authenticated;
create policy call_links_own on public.call_links for all to authenticated
  using (owner_id = auth.uid()) with check (owner_id = auth.uid());

grant select on public.call_link_requests to authenticated;
create policy call_link_requests_read on public.call_link_requests for select to authenticated
  using (user_id = auth.uid()
         or exists (select 1 from public.call_links l where l.id = link_id and l.owner_id = auth.uid()));

-- stickers: packs and stickers are public to signed-in users; the owner edits them.
grant select, delete on public.sticker_packs to authenticated;
grant insert (owner_id, name), update (name) on public.sticker_packs to authenticated;
create policy sticker_packs_read on public.sticker_packs for select to authenticated using (true);
create policy sticker_packs_insert on public.sticker_packs for insert to authenticated with check (owner_id = auth.uid());
create policy sticker_packs_update on public.sticker_packs for update to authenticated
  using (owner_id = auth.uid()) with check (owner_id = auth.uid());
create policy sticker_packs_delete on public.sticker_packs for delete to authenticated using (owner_id = auth.uid());

grant select, delete on public.stickers to authenticated;
grant insert (pack_id, path, emoji, animated, position) on public.stickers to authenticated;
create policy stickers_read on public.stickers for select to authenticated using (true);
create policy stickers_insert on public.stickers for insert to authenticated
  with check (exists (select 1 from public.sticker_packs p where p.id = pack_id and p.owner_id = auth.uid())
              and split_part(path, '/', 1) = auth.uid()::text);
create policy stickers_delete on public.stickers for delete to authenticated
  using (exists (select 1 from public.sticker_packs p where p.id = pack_id and p.owner_id = auth.uid()));

grant select, insert, update, delete on public.sticker_installs to authenticated;
create policy sticker_installs_own on public.sticker_installs for all to authenticated
  using (user_id = auth.uid()) with check (user_id = auth.uid());

grant select on public.bots to authenticated;
create policy bots_own on public.bots for select to authenticated using (owner_id = auth.uid());

-- communities and device_claims: procedures only (RLS on, no policy for users).

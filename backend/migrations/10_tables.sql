-- Public tables of the messenger, their keys and indexes.
-- Every user column points at public.profiles, whose row goes with its auth.users row,
-- so deleting an account removes what belongs to it.

create schema if not exists internal;

create table public.profiles (
  id uuid primary key references auth.users (id) on delete cascade,
  username text unique check (username ~ '^[a-z0-9_]{3,32}$'),
  display_name text not null default '',
  avatar_url text,
  bio text not null default '',
  show_last_seen boolean not null default true,
  read_receipts boolean not null default true,
  is_bot boolean not null default false,
  last_seen timestamptz,
  created_at timestamptz not null default now()
);

create table public.communities (
  id uuid primary key default gen_random_uuid(),
  name text not null,
  description text not null default '',
  owner_id uuid not null references public.profiles (id) on delete cascade,
  announcement_id uuid,
  created_at timestamptz not null default now()
);

create table public.chats (
  id uuid primary key default gen_random_uuid(),
  kind text not null check (kind in ('saved', 'direct', 'group', 'channel', 'secret')),
  title text,
  description text not null default '',
  e2ee boolean not null default false,
  avatar_url text,
  invite_code text unique,
  public_username text unique check (public_username ~ '^[a-z0-9_]{3,32}$'),
  ttl_seconds integer check (ttl_seconds > 0),
  protected boolean not null default false,
  community_id uuid references public.communities (id) on delete set null,
  secret_keys jsonb not null default '{}',
  -- "<smaller user id>:<larger user id>" for direct chats, so each pair has one chat
  direct_key text unique,
  created_at timestamptz not null default now()
);
create index chats_community_idx on public.chats (community_id) where community_id is not null;

alter table public.communities
  add constraint communities_announcement_fk foreign key (announcement_id)
  references public.chats (id) on delete set null;

create table public.chat_members (
  chat_id uuid not null references public.chats (id) on delete cascade,
  user_id uuid not null references public.profiles (id) on delete cascade,
  role text not null default 'member' check (role in ('owner', 'admin', 'member')),
  status text not null default 'accepted' check (status in ('accepted', 'pending', 'declined')),
  last_read_at timestamptz,
  tag text,
  pinned boolean not null default false,
  archived boolean not null default false,
  muted boolean not null default false,
  muted_until timestamptz,
  cleared_at timestamptz,
  joined_at timestamptz not null default now(),
  primary key (chat_id, user_id)
);
create index chat_members_user_idx on public.chat_members (user_id);

-- Where each member really read up to. chat_members.last_read_at is what the other members may
-- see, and stays empty while the member has read receipts off.
create table internal.read_marks (
  chat_id uuid not null,
  user_id uuid not null,
  read_at timestamptz not null,
  primary key (chat_id, user_id),
  foreign key (chat_id, user_id) references public.chat_members (chat_id, user_id) on delete cascade
);

create table public.messages (
  id uuid primary key default gen_random_uuid(),
  chat_id uuid not null references public.chats (id) on delete cascade,
  sender_id uuid not null references public.profiles (id) on delete cascade,
  kind text not null default 'text' check (kind in ('text', 'image', 'file', 'voice', 'video_note', 'sticker',
                                                    'poll', 'location', 'event', 'system')),
  body text,
  attachment_path text,
  attachment_name text,
  attachment_mime text,
  attachment_size bigint,
  meta jsonb not null default '{}' check (jsonb_typeof(meta) = 'object'),
  reply_to uuid references public.messages (id) on delete set null,
  forwarded_from text,
  view_once boolean not null default false,
  cipher text,
  pinned boolean not null default false,
  deleted boolean not null default false,
  edited_at timestamptz,
  created_at timestamptz not null default now(),
  expires_at timestamptz,
  views integer not null default 0,
  -- target of the (message, chat) foreign keys that keep side rows in their message's chat
  unique (id, chat_id)
);
create index messages_chat_created_idx on public.messages (chat_id, created_at desc);
create index messages_expires_idx on public.messages (expires_at) where expires_at is not null;
create index messages_sender_idx on public.messages (sender_id);
create index messages_attachment_idx on public.messages (attachment_path) where attachment_path is not null;

create table public.contacts (
  owner_id uuid not null references public.profiles (id) on delete cascade,
  contact_id uuid not null references public.profiles (id) on delete cascade,
  nickname text not null default '',
  created_at timestamptz not null default now(),
  verified_key text,
  primary key (owner_id, contact_id)
);
create index contacts_contact_idx on public.contacts (contact_id);

create table public.blocks (
  blocker uuid not null references public.profiles (id) on delete cascade,
  blocked uuid not null references public.profiles (id) on delete cascade,
  created_at timestamptz not null default now(),
  primary key (blocker, blocked)
);
create index blocks_blocked_idx on public.blocks (blocked);

create table public.presence_hidden (
  owner_id uuid not null references public.profiles (id) on delete cascade,
  hidden_from uuid not null references public.profiles (id) on delete cascade,
  primary key (owner_id, hidden_from)
);

create table public.reactions (
  message_id uuid not null,
  user_id uuid not null references public.profiles (id) on delete cascade,
  chat_id uuid not null,
  emoji text not null default '',
  updated_at timestamptz not null default now(),
  primary key (message_id, user_id),
  foreign key (message_id, chat_id) references public.messages (id, chat_id) on delete cascade
);
create index reactions_chat_idx on public.reactions (chat_id);

create table public.poll_votes (
  message_id uuid not null,
  chat_id uuid not null,
  user_id uuid not null references public.profiles (id) on delete cascade,
  options integer[] not null default '{}',
  updated_at timestamptz not null default now(),
  primary key (message_id, user_id),
  foreign key (message_id, chat_id) references public.messages (id, chat_id) on delete cascade
);
create index poll_votes_chat_idx on public.poll_votes (chat_id);

create table public.message_views (
  message_id uuid not null,
  chat_id uuid not null,
  user_id uuid not null references public.profiles (id) on delete cascade,
  created_at timestamptz not null default now(),
  primary key (message_id, user_id),
  foreign key (message_id, chat_id) references public.messages (id, chat_id) on delete cascade
);
create index message_views_chat_idx on public.message_views (chat_id);

create table public.events (
  id uuid primary key default gen_random_uuid(),
  chat_id uuid not null references public.chats (id) on delete cascade,
  message_id uuid references public.messages (id) on delete set null,
  created_by uuid not null references public.profiles (id) on delete cascade,
  title text not null default '',
  description text not null default '',
  location text not null default '',
  starts_at timestamptz not null,
  ends_at timestamptz,
  is_call boolean not null default false,
  video boolean not null default false,
  cancelled boolean not null default false,
  cipher text,
  created_at timestamptz not null default now(),
  unique (id, chat_id)
);
create index events_chat_idx on public.events (chat_id);

create table public.event_rsvps (
  event_id uuid not null,
  chat_id uuid not null,
  user_id uuid not null references public.profiles (id) on delete cascade,
  status text not null default 'going' check (status in ('going', 'maybe', 'no')),
  updated_at timestamptz not null default now(),
  primary key (event_id, user_id),
  foreign key (event_id, chat_id) references public.events (id, chat_id) on delete cascade
);
create index event_rsvps_chat_idx on public.event_rsvps (chat_id);

create table public.reminders (
  id uuid primary key default gen_random_uuid(),
  user_id uuid not null default auth.uid() references public.profiles (id) on delete cascade,
  chat_id uuid not null references public.chats (id) on delete cascade,
  message_id uuid,
  remind_at timestamptz not null,
  note text not null default '',
  cipher text,
  created_at timestamptz not null default now(),
  foreign key (message_id, chat_id) references public.messages (id, chat_id) on delete set null (message_id)
);
create index reminders_due_idx on public.reminders (remind_at);
create index reminders_user_chat_idx on public.reminders (user_id, chat_id);

create table public.scheduled_messages (
  id uuid primary key default gen_random_uuid(),
  chat_id uuid not null references public.chats (id) on delete cascade,
  sender_id uuid not null references public.profiles (id) on delete cascade,
  body text,
  cipher text,
  send_at timestamptz not null,
  reply_to uuid references public.messages (id) on delete set null,
  created_at timestamptz not null default now()
);
create index scheduled_messages_due_idx on public.scheduled_messages (send_at);
create index scheduled_messages_chat_idx on public.scheduled_messages (chat_id, sender_id);

create table public.live_locations (
  message_id uuid primary key,
  chat_id uuid not null,
  user_id uuid not null references public.profiles (id) on delete cascade,
  lat double precision,
  lng double precision,
  accuracy double precision,
  cipher text,
  live_until timestamptz,
  updated_at timestamptz not null default now(),
  foreign key (message_id, chat_id) references public.messages (id, chat_id) on delete cascade
);
create index live_locations_chat_idx on public.live_locations (chat_id);

create table public.stories (
  id uuid primary key default gen_random_uuid(),
  user_id uuid not null references public.profiles (id) on delete cascade,
  kind text not null default 'text' check (kind in ('text', 'image')),
  body text,
  media_path text,
  bg text,
  created_at timestamptz not null default now(),
  expires_at timestamptz not null default now() + interval '24 hours'
);
create index stories_user_idx on public.stories (user_id, expires_at);
create index stories_media_idx on public.stories (media_path) where media_path is not null;

create table public.story_views (
  story_id uuid not null references public.stories (id) on delete cascade,
  user_id uuid not null references public.profiles (id) on delete cascade,
  created_at timestamptz not null default now(),
  primary key (story_id, user_id)
);
create index story_views_user_idx on public.story_views (user_id);

create table public.chat_folders (
  id uuid primary key default gen_random_uuid(),
  user_id uuid not null references public.profiles (id) on delete cascade,
  name text not null default '',
  chat_ids uuid[] not null default '{}',
  position integer not null default 0,
  created_at timestamptz not null default now()
);
create index chat_folders_user_idx on public.chat_folders (user_id);

create table public.dead_man_settings (
  user_id uuid primary key references public.profiles (id) on delete cascade,
  enabled boolean not null default false,
  days integer not null default 7 check (days between 1 and 30),
  send_message boolean not null default false,
  delete_account boolean not null default false,
  sent_at timestamptz,
  warned_at timestamptz,
  updated_at timestamptz not null default now()
);

create table public.dead_man_letters (
  id uuid primary key default gen_random_uuid(),
  user_id uuid not null default auth.uid() references public.profiles (id) on delete cascade,
  recipient_id uuid not null references public.profiles (id) on delete cascade,
  chat_id uuid not null references public.chats (id) on delete cascade,
  sealed text not null,
  key_share text not null,
  released boolean not null default false,
  created_at timestamptz not null default now()
);
create index dead_man_letters_user_idx on public.dead_man_letters (user_id);
create index dead_man_letters_recipient_idx on public.dead_man_letters (recipient_id) where released;

create table public.signal_identities (
  user_id uuid primary key references public.profiles (id) on delete cascade,
  registration_id integer not null,
  identity_key text not null,
  signed_prekey_id integer not null,
  signed_prekey text not null,
  signed_prekey_sig text not null,
  updated_at timestamptz not null default now(),
  e2ee_v integer
);

create table public.signal_prekeys (
  user_id uuid not null references public.profiles (id) on delete cascade,
  key_id integer not null,
  public_key text not null,
  primary key (user_id, key_id)
);

create table public.group_key_shares (
  chat_id uuid not null references public.chats (id) on delete cascade,
  sender_id uuid not null references public.profiles (id) on delete cascade,
  recipient_id uuid not null references public.profiles (id) on delete cascade,
  key_id bigint not null,
  cipher text not null,
  created_at timestamptz not null default now(),
  primary key (chat_id, sender_id, recipient_id, key_id)
);
create index group_key_shares_recipient_idx on public.group_key_shares (recipient_id);

create table public.calls (
  id uuid primary key default gen_random_uuid(),
  chat_id uuid not null references public.chats (id) on delete cascade,
  started_by uuid not null references public.profiles (id) on delete cascade,
  video boolean not null default false,
  status text not null default 'ringing' check (status in ('ringing', 'active', 'ended', 'declined', 'missed')),
  started_at timestamptz not null default now(),
  answered_at timestamptz,
  ended_at timestamptz
);
create index calls_chat_idx on public.calls (chat_id, started_at desc);
create index calls_open_idx on public.calls (started_at) where ended_at is null;

create table public.call_links (
  id uuid primary key default gen_random_uuid(),
  owner_id uuid not null references public.profiles (id) on delete cascade,
  code text not null unique default substr(replace(gen_random_uuid()::text, '-', ''), 1, 12),
  name text not null default '',
  approval boolean not null default true,
  created_at timestamptz not null default now()
);
create index call_links_owner_idx on public.call_links (owner_id);

create table public.call_link_requests (
  link_id uuid not null references public.call_links (id) on delete cascade,
  user_id uuid not null references public.profiles (id) on delete cascade,
  status text not null default 'pending' check (status in ('pending', 'approved', 'denied')),
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now(),
  primary key (link_id, user_id)
);

create table public.sticker_packs (
  id uuid primary key default gen_random_uuid(),
  owner_id uuid not null references public.profiles (id) on delete cascade,
  name text not null default '',
  created_at timestamptz not null default now()
);
create index sticker_packs_owner_idx on public.sticker_packs (owner_id);

create table public.stickers (
  id uuid primary key default gen_random_uuid(),
  pack_id uuid not null references public.sticker_packs (id) on delete cascade,
  path text not null,
  emoji text not null default '',
  animated boolean not null default false,
  position integer not null default 0,
  created_at timestamptz not null default now()
);
create index stickers_pack_idx on public.stickers (pack_id, position);

create table public.sticker_installs (
  user_id uuid not null references public.profiles (id) on delete cascade,
  pack_id uuid not null references public.sticker_packs (id) on delete cascade,
  position integer,
  created_at timestamptz not null default now(),
  primary key (user_id, pack_id)
);

create table public.bots (
  id uuid primary key references public.profiles (id) on delete cascade,
  owner_id uuid not null references public.profiles (id) on delete cascade,
  description text not null default '',
  created_at timestamptz not null default now()
);
create index bots_owner_idx on public.bots (owner_id, created_at desc);

-- Access tokens of bot accounts (the bot side of the bot-api function), hashed. Only that function
-- reads them, so they stay out of the schema the request roles see.
create table internal.bot_tokens (
  bot_id uuid primary key references auth.users (id) on delete cascade,
  token_hash text not null unique,
  created_at timestamptz not null default now()
);

-- One device holds an account at a time.
create table public.device_claims (
  user_id uuid primary key references public.profiles (id) on delete cascade,
  device_id text not null,
  platform text not null default '',
  last_seen timestamptz not null default now()
);

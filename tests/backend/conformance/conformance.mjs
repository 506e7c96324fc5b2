// The official JavaScript client against the local gateway: every call below is made by a client nobody
// here wrote, and must behave as it does against the hosted service.
import { createClient } from '@supabase/supabase-js';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import ws from 'ws';

const env = JSON.parse(fs.readFileSync(process.env.VELKARO_BACKEND_ENV, 'utf8'));
// Node 20 has no WebSocket of its own; the realtime part of the client wants one at start.
const options = {
  auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
  realtime: { transport: ws },
};
const client = () => createClient(env.SUPABASE_URL, env.SUPABASE_ANON_KEY, options);
const unique = () => randomUUID().replaceAll('-', '').slice(0, 10);

const checks = [];
const check = (name, fn) => checks.push([name, fn]);
const ok = (result) => {
  assert.equal(result.error, null, JSON.stringify(result.error));
  return result.data;
};

const a = client();
const b = client();
const password = 'conformance-' + unique();
const aEmail = `a${unique()}@example.com`;
const aName = `conf_${unique()}`;
let aUser;
let bUser;

check('sign-up with user data returns a session', async () => {
  assert.equal(ok(await a.rpc('username_available', { p_username: aName })), true);
  const data = ok(await a.auth.signUp({ email: aEmail, password, options: { data: { display_name: 'Ana', username: aName } } }));
  assert.ok(data.session?.access_token);
  assert.equal(data.user.email, aEmail);
  assert.equal(data.user.user_metadata.username, aName);
  aUser = data.user;
  // Taken now, for anyone but its owner.
  assert.equal(ok(await client().rpc('username_available', { p_username: aName })), false);
});

check('sign-up errors', async () => {
  const again = await client().auth.signUp({ email: aEmail, password });
  assert.equal(again.error?.code, 'user_already_exists');
  assert.match(again.error.message, /already registered/);
  const weak = await client().auth.signUp({ email: `w${unique()}@example.com`, password: '123' });
  assert.equal(weak.error?.code, 'weak_password');
  assert.match(weak.error.message.toLowerCase(), /password should be/);
});

check('password sign-in and its refusal', async () => {
  const bad = await client().auth.signInWithPassword({ email: aEmail, password: 'wrong-password' });
  assert.equal(bad.error?.code, 'invalid_credentials');
  assert.equal(bad.error.status, 400);
  assert.match(bad.error.message.toLowerCase(), /invalid login/);
  const data = ok(await a.auth.signInWithPassword({ email: aEmail, password }));
  assert.equal(data.user.id, aUser.id);
});

check('refresh rotates the refresh token', async () => {
  const before = ok(await a.auth.getSession()).session;
  const after = ok(await a.auth.refreshSession()).session;
  assert.notEqual(after.refresh_token, before.refresh_token);
  assert.ok(after.expires_at >= before.expires_at);
  const user = ok(await a.auth.getUser()).user;
  assert.equal(user.id, aUser.id);
});

check('user update merges user data', async () => {
  const user = ok(await a.auth.updateUser({ data: { theme: 'dark' } })).user;
  assert.equal(user.user_metadata.theme, 'dark');
  assert.equal(user.user_metadata.username, aName);
});

check('anonymous sign-in', async () => {
  const data = ok(await b.auth.signInAnonymously({ options: { data: { display_name: 'Invitado' } } }));
  assert.equal(data.user.is_anonymous, true);
  bUser = data.user;
  const claims = JSON.parse(Buffer.from(data.session.access_token.split('.')[1], 'base64url'));
  assert.equal(claims.role, 'authenticated');
  assert.equal(claims.is_anonymous, true);
});

check('insert, select with filters and order, single and maybe-single', async () => {
  const first = ok(await a.from('chat_folders').insert({ name: 'Alfa', position: 1 }).select().single());
  assert.equal(first.user_id, aUser.id);
  const more = ok(await a.from('chat_folders').insert([{ name: 'Beta', position: 2 }, { name: 'Gamma', position: 3 }]).select('id,name'));
  assert.deepEqual(more.map((r) => r.name), ['Beta', 'Gamma']);

  const ordered = ok(await a.from('chat_folders').select('name,position').gte('position', 2).order('position', { ascending: false }));
  assert.deepEqual(ordered.map((r) => r.name), ['Gamma', 'Beta']);
  const listed = ok(await a.from('chat_folders').select('name').in('name', ['Alfa', 'Gamma']).order('name'));
  assert.deepEqual(listed.map((r) => r.name), ['Alfa', 'Gamma']);
  const matched = ok(await a.from('chat_folders').select('name').ilike('name', '%ET%'));
  assert.deepEqual(matched.map((r) => r.name), ['Beta']);
  const either = ok(await a.from('chat_folders').select('name').or('name.eq.Alfa,position.gt.2').order('position'));
  assert.deepEqual(either.map((r) => r.name), ['Alfa', 'Gamma']);
  const paged = ok(await a.from('chat_folders').select('name').order('position').range(1, 2));
  assert.deepEqual(paged.map((r) => r.name), ['Beta', 'Gamma']);
  const limited = ok(await a.from('chat_folders').select('name').order('position', { ascending: false, nullsFirst: false }).limit(1));
  assert.deepEqual(limited.map((r) => r.name), ['Gamma']);

  const counted = await a.from('chat_folders').select('*', { count: 'exact', head: true });
  assert.equal(counted.error, null);
  assert.equal(counted.count, 3);

  const one = ok(await a.from('chat_folders').select('name').eq('id', first.id).single());
  assert.deepEqual(one, { name: 'Alfa' });
  const none = await a.from('chat_folders').select('name').eq('name', 'nope').single();
  assert.equal(none.error?.code, 'PGRST116');
  assert.equal(none.status, 406);
  const maybe = await a.from('chat_folders').select('name').eq('name', 'nope').maybeSingle();
  assert.equal(maybe.error, null);
  assert.equal(maybe.data, null);
  const tooMany = await a.from('chat_folders').select('name').maybeSingle();
  assert.equal(tooMany.error?.code, 'PGRST116');

  // Another user sees none of these rows.
  assert.deepEqual(ok(await b.from('chat_folders').select('id')), []);
});

check('update, upsert and delete', async () => {
  const updated = ok(await a.from('chat_folders').update({ name: 'Beta 2' }).eq('name', 'Beta').select('name'));
  assert.deepEqual(updated, [{ name: 'Beta 2' }]);
  const row = ok(await a.from('chat_folders').select('id').eq('name', 'Gamma').single());
  const merged = ok(await a.from('chat_folders').upsert({ id: row.id, name: 'Gamma 2', position: 9 }).select('name,position'));
  assert.deepEqual(merged, [{ name: 'Gamma 2', position: 9 }]);

  const contact = { owner_id: aUser.id, contact_id: bUser.id, nickname: 'Invitado' };
  ok(await a.from('contacts').upsert(contact, { onConflict: 'owner_id,contact_id', ignoreDuplicates: true }));
  ok(await a.from('contacts').upsert({ ...contact, nickname: 'Otro' }, { onConflict: 'owner_id,contact_id', ignoreDuplicates: true }));
  assert.deepEqual(ok(await a.from('contacts').select('contact_id,nickname')), [{ contact_id: bUser.id, nickname: 'Invitado' }]);

  const removed = ok(await a.from('chat_folders').delete().eq('name', 'Gamma 2').select('name'));
  assert.deepEqual(removed, [{ name: 'Gamma 2' }]);
  const gone = await a.from('chat_folders').delete().eq('name', 'nothing');
  assert.equal(gone.error, null);
  assert.equal(gone.status, 204);
  const { count } = await a.from('chat_folders').select('*', { count: 'exact', head: true });
  assert.equal(count, 2);
});

check('errors keep the REST error shape', async () => {
  const unknown = await a.from('chat_folders').select('no_such_column');
  assert.equal(unknown.error?.code, '42703');
  assert.equal(unknown.status, 400);
  const table = await a.from('no_such_table').select();
  assert.equal(table.error?.code, 'PGRST205');
  const expired = createClient(env.SUPABASE_URL, env.SUPABASE_ANON_KEY, {
    ...options,
    global: { headers: { Authorization: 'Bearer ' + 'e30.e30.bad' } },
  });
  const refused = await expired.from('chat_folders').select();
  assert.equal(refused.status, 401);
  assert.equal(refused.error?.code, 'PGRST301');
});

check('procedures', async () => {
  const chats = ok(await a.rpc('my_chats'));
  assert.ok(Array.isArray(chats));
  assert.ok(chats.some((c) => c.kind === 'saved'));
  const found = ok(await b.rpc('find_user', { p_username: aName }));
  assert.equal(found[0]?.id, aUser.id);
});

check('storage upload, sign, download, list and remove', async () => {
  const path = `${aUser.id}/conformance ${unique()}.txt`;
  const up = ok(await a.storage.from('stories').upload(path, 'hola mundo', { contentType: 'text/plain', cacheControl: '3600' }));
  assert.equal(up.path, path);
  assert.equal(up.fullPath, `stories/${path}`);
  const dup = await a.storage.from('stories').upload(path, 'again');
  assert.ok(dup.error);

  const signed = ok(await a.storage.from('stories').createSignedUrl(path, 60));
  const fetched = await fetch(signed.signedUrl);
  assert.equal(fetched.status, 200);
  assert.equal(await fetched.text(), 'hola mundo');

  const blob = ok(await a.storage.from('stories').download(path));
  assert.equal(await blob.text(), 'hola mundo');
  const denied = await b.storage.from('stories').download(path);
  assert.ok(denied.error);

  const listed = ok(await a.storage.from('stories').list(aUser.id));
  assert.ok(listed.some((o) => path.endsWith(o.name)));
  assert.equal(ok(await a.storage.from('stories').exists(path)), true);

  const avatar = `${aUser.id}/avatar_${Date.now()}.png`;
  ok(await a.storage.from('avatars').upload(avatar, new Blob([Buffer.from('png-bytes')], { type: 'image/png' }), { upsert: true }));
  const publicUrl = a.storage.from('avatars').getPublicUrl(avatar).data.publicUrl;
  const pic = await fetch(publicUrl);
  assert.equal(pic.headers.get('content-type'), 'image/png');
  assert.equal(await pic.text(), 'png-bytes');

  const removed = ok(await a.storage.from('stories').remove([path]));
  assert.equal(removed.length, 1);
  assert.equal((await a.storage.from('stories').download(path)).data, null);
});

check('function calls', async () => {
  const saved = ok(await a.from('chats').select('id').eq('kind', 'saved').single());
  const token = ok(await a.functions.invoke('livekit-token', { body: { chat_id: saved.id } }));
  assert.ok(token.token && token.url);
  const translated = await a.functions.invoke('translate', { body: { text: 'hola a todos mis amigos', target: 'de' } });
  assert.equal(translated.data, null);
  assert.equal(translated.error?.name, 'FunctionsHttpError');
  assert.equal(translated.error.context.status, 422);
  assert.ok((await translated.error.context.json()).error);
});

check('sign-out ends the session', async () => {
  const session = ok(await a.auth.getSession()).session;
  ok(await a.auth.signOut());
  const reused = await client().auth.refreshSession({ refresh_token: session.refresh_token });
  assert.ok(reused.error);
  // The client turns session_not_found into its "session missing" error.
  const user = await client().auth.getUser(session.access_token);
  assert.equal(user.data.user, null);
  assert.equal(user.error?.name, 'AuthSessionMissingError');
});

let failed = 0;
for (const [name, fn] of checks) {
  try {
    await fn();
    console.log(`ok - ${name}`);
  } catch (e) {
    failed += 1;
    console.log(`not ok - ${name}\n${e?.stack ?? e}`);
  }
}
console.log(`conformance: ${checks.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);

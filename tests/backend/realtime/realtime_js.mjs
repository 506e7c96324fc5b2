// The official JavaScript client's realtime against the local gateway, speaking the protocol version
// given as the first argument (1.0.0: JSON objects; 2.0.0: JSON arrays, broadcasts in binary frames).
import { createClient } from '@supabase/supabase-js';
import assert from 'node:assert/strict';
import { createHmac, randomUUID } from 'node:crypto';
import fs from 'node:fs';
import ws from 'ws';

const vsn = process.argv[2];
const env = JSON.parse(fs.readFileSync(process.env.VELKARO_BACKEND_ENV, 'utf8'));
// Node 20 has no WebSocket of its own.
const options = {
  auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
  realtime: { transport: ws, vsn },
};
const client = (key = env.SUPABASE_ANON_KEY) => createClient(env.SUPABASE_URL, key, options);
const unique = () => randomUUID().replaceAll('-', '').slice(0, 10);
const ok = (result) => {
  assert.equal(result.error, null, JSON.stringify(result.error));
  return result.data;
};

const waitFor = async (what, done, ms = 10000) => {
  const until = Date.now() + ms;
  while (!done()) {
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
};
// The first status the channel reports.
const statusOf = (channel) =>
  new Promise((resolve) => channel.subscribe((status, err) => resolve({ status, err })));
const subscribed = async (channel) => {
  const { status, err } = await statusOf(channel);
  assert.equal(status, 'SUBSCRIBED', `${channel.topic}: ${status} ${err?.message ?? ''}`);
  return channel;
};

const signUp = async (c, name) => {
  const username = `rt_${unique()}`;
  const data = ok(
    await c.auth.signUp({
      email: `${username}@example.com`,
      password: `realtime-${unique()}`,
      options: { data: { display_name: name, username } },
    }),
  );
  assert.ok(data.session?.access_token);
  // Signing in hands the token to the realtime client as well.
  c.realtime.setAuth(data.session.access_token);
  return data.user;
};

// A user token as the auth service signs them, here one that runs out in `seconds`.
const tokenFor = (userId, seconds) => {
  const part = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  const now = Math.floor(Date.now() / 1000);
  const body = `${part({ alg: 'HS256', typ: 'JWT' })}.${part({ sub: userId, role: 'authenticated', aud: 'authenticated', iat: now, exp: now + seconds })}`;
  return `${body}.${createHmac('sha256', env.JWT_SECRET).update(body).digest('base64url')}`;
};

const a = client();
const b = client();
const c = client();
const service = client(env.SUPABASE_SERVICE_ROLE_KEY);
const checks = [];
const check = (name, fn) => checks.push([name, fn]);
let aUser, bUser, cUser, shared, onlyA;

check('users and chats', async () => {
  aUser = await signUp(a, 'Ana');
  bUser = await signUp(b, 'Bruno');
  cUser = await signUp(c, 'Carla');
  shared = ok(await a.rpc('create_chat', { p_kind: 'group', p_title: 'Sala', p_members: [bUser.id] }));
  onlyA = ok(await a.rpc('create_chat', { p_kind: 'group', p_title: 'Notas', p_members: [] }));
  assert.match(shared, /^[0-9a-f-]{36}$/);
});

check('row changes reach those who may read them, through their filters', async () => {
  const got = { a: [], aChat: [], b: [], c: [] };
  const insert = { event: 'INSERT', schema: 'public', table: 'messages' };
  const ca = a
    .channel(`inbox:${aUser.id}`)
    .on('postgres_changes', insert, (p) => got.a.push(p))
    .on('postgres_changes', { event: '*', schema: 'public', table: 'messages', filter: `chat_id=eq.${shared}` }, (p) =>
      got.aChat.push(p),
    );
  const cb = b.channel(`inbox:${bUser.id}`).on('postgres_changes', insert, (p) => got.b.push(p));
  const cc = c.channel(`inbox:${cUser.id}`).on('postgres_changes', insert, (p) => got.c.push(p));
  await Promise.all([subscribed(ca), subscribed(cb), subscribed(cc)]);

  const send = async (chat, body) => ok(await a.from('messages').insert({ chat_id: chat, body }).select('id').single()).id;
  const first = await send(shared, 'hola');
  await send(onlyA, 'privado');
  const last = await send(shared, 'tercero');
  // Changes go out in order, so once B has the third row it has had every chance at the second.
  await waitFor('B to get both shared rows', () => got.b.length === 2);
  await waitFor('A to get all three rows', () => got.a.length === 3);
  assert.deepEqual(got.b.map((p) => p.new.body), ['hola', 'tercero']);
  assert.deepEqual(got.a.map((p) => p.new.body), ['hola', 'privado', 'tercero']);
  assert.equal(got.c.length, 0);

  const p = got.a[0];
  assert.equal(p.eventType, 'INSERT');
  assert.equal(p.schema, 'public');
  assert.equal(p.table, 'messages');
  assert.equal(p.new.id, first);
  assert.equal(p.new.sender_id, aUser.id);
  assert.equal(p.new.view_once, false);
  assert.equal(typeof p.new.views, 'number');
  assert.deepEqual(p.old, {});
  assert.ok(!Number.isNaN(Date.parse(p.commit_timestamp)));

  ok(await a.from('messages').update({ body: 'editado', edited_at: new Date().toISOString() }).eq('id', first));
  ok(await service.from('messages').delete().eq('id', last));
  await waitFor('the update and the delete on the filtered listener', () => got.aChat.length === 4);
  assert.deepEqual(got.aChat.map((x) => x.eventType), ['INSERT', 'INSERT', 'UPDATE', 'DELETE']);
  assert.equal(got.aChat[2].new.body, 'editado');
  assert.deepEqual(got.aChat[3].old, { id: last, chat_id: shared });
  assert.deepEqual(got.aChat[3].new, {});
  await Promise.all([a.removeChannel(ca), b.removeChannel(cb), c.removeChannel(cc)]);
});

check('typing broadcasts stay among members, with self and ack', async () => {
  const topic = `typing:${shared}`;
  const got = { a: [], b: [] };
  const ta = a
    .channel(topic, { config: { broadcast: { self: true, ack: true } } })
    .on('broadcast', { event: 'typing' }, (p) => got.a.push(p));
  const tb = b.channel(topic).on('broadcast', { event: 'typing' }, (p) => got.b.push(p));
  await Promise.all([subscribed(ta), subscribed(tb)]);
  const tc = c.channel(topic);
  const outsider = await statusOf(tc);
  assert.equal(outsider.status, 'CHANNEL_ERROR');
  assert.match(outsider.err?.message ?? '', /Unauthorized/);
  await c.removeChannel(tc);

  // The sender's id is the token's, whatever the payload claims.
  assert.equal(await ta.send({ type: 'broadcast', event: 'typing', payload: { user_id: 'alguien' } }), 'ok');
  await waitFor('A and B to see the broadcast', () => got.a.length === 1 && got.b.length === 1);
  assert.equal(got.b[0].payload.user_id, aUser.id);
  assert.equal(got.b[0].event, 'typing');

  await tb.send({ type: 'broadcast', event: 'typing', payload: { user_id: bUser.id } });
  await waitFor('A to see B typing', () => got.a.length === 2);
  assert.equal(got.a[1].payload.user_id, bUser.id);

  // Over HTTP, as the client does when it is told to.
  await ta.httpSend('typing', { user_id: aUser.id });
  await waitFor('B to see the HTTP broadcast', () => got.b.length === 2);
  assert.equal(got.b.length, 2, 'B does not hear itself');
  await Promise.all([a.removeChannel(ta), b.removeChannel(tb)]);
});

check('an expired token ends the channel with a system error', async () => {
  const d = client();
  d.realtime.setAuth(tokenFor(aUser.id, 2));
  const system = [];
  const channel = d.channel(`inbox:${aUser.id}`).on('system', {}, (p) => system.push(p));
  const statuses = [];
  await new Promise((resolve) =>
    channel.subscribe((status) => {
      statuses.push(status);
      if (status === 'CLOSED') resolve();
    }),
  );
  assert.equal(statuses[0], 'SUBSCRIBED');
  const expired = system.find((p) => p.extension === 'system');
  assert.equal(expired?.status, 'error');
  assert.match(expired.message, /^Token has expired/);
  d.realtime.disconnect();
});

let failed = 0;
for (const [name, fn] of checks) {
  try {
    await fn();
    console.log(`ok - ${name} (${vsn})`);
  } catch (e) {
    failed += 1;
    console.log(`not ok - ${name} (${vsn})\n${e?.stack ?? e}`);
  }
}
for (const x of [a, b, c, service]) x.realtime.disconnect();
console.log(`realtime ${vsn}: ${checks.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);

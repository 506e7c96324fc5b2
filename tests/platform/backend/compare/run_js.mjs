// Runs operations.json through the official JavaScript client and prints one JSON object of
// normalised results keyed by operation name. The C++ test runs the same table through our client.
import { createClient } from '@supabase/supabase-js';
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import ws from 'ws';

const env = JSON.parse(fs.readFileSync(process.env.VELKARO_BACKEND_ENV, 'utf8'));
const operations = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const options = {
  auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
  realtime: { transport: ws },
};
const unique = () => randomUUID().replaceAll('-', '').slice(0, 12);
const users = {
  a: { client: createClient(env.SUPABASE_URL, env.SUPABASE_ANON_KEY, options), email: `ja${unique()}@example.com` },
  b: { client: createClient(env.SUPABASE_URL, env.SUPABASE_ANON_KEY, options), email: `jb${unique()}@example.com` },
};
const password = 'Contraseña-1234';
const names = { $aname: `js_${unique()}` };

// Placeholders in, real values out; and back again in the results.
const fill = (v) => v === undefined ? undefined : JSON.parse(Object.entries(names).reduce((t, [k, x]) => t.split(k).join(x), JSON.stringify(v)));
const unfill = (v) => {
  let text = JSON.stringify(v ?? null);
  for (const [k, x] of Object.entries(names)) if (x) text = text.split(x).join(k);
  return JSON.parse(text);
};
const restError = (r) => ({ error: { code: r.error.code ?? '', status: r.status } });
const rows = (r) => (r.error ? restError(r) : r.data ?? []);

async function table(c, o) {
  let q = c.from(o.table);
  const values = fill(o.values);
  if (o.op === 'select') q = q.select(o.columns ?? '*');
  if (o.op === 'insert') q = q.insert(values);
  if (o.op === 'update') q = q.update(values);
  if (o.op === 'upsert') q = q.upsert(values, { onConflict: o.onConflict, ignoreDuplicates: !!o.ignoreDuplicates });
  if (o.op === 'delete') q = q.delete();
  for (const [op, column, value] of fill(o.filters ?? [])) q = q[op](column, value);
  for (const [column, ascending, nullsFirst] of o.order ?? []) q = q.order(column, { ascending, nullsFirst });
  if (o.range) q = q.range(o.range[0], o.range[1]);
  if (o.offset !== undefined) q = q.range(o.offset, o.offset + o.limit - 1);
  else if (o.limit !== undefined) q = q.limit(o.limit);
  if (o.op !== 'select' && o.select) q = q.select(o.select);
  if (o.shape === 'single') q = q.single();
  if (o.shape === 'maybeSingle') q = q.maybeSingle();
  const r = await q;
  if (o.shape && !r.error) return r.data;
  return rows(r);
}

const storageError = (e) => ({ error: { status: Number(e.statusCode ?? e.status) } });

async function run(o) {
  const user = users[o.as];
  const c = user.client;
  switch (o.op) {
    case 'signUp': {
      const r = await c.auth.signUp({ email: user.email, password, options: { data: fill(o.data) } });
      if (r.error) return { error: { code: r.error.code, status: r.error.status } };
      names['$' + o.as] = r.data.user.id;
      return { session: !!r.data.session, display_name: r.data.user.user_metadata.display_name };
    }
    case 'signIn': {
      const r = await c.auth.signInWithPassword({ email: user.email, password: o.password ?? password });
      return r.error ? { error: { code: r.error.code, status: r.error.status } } : { session: !!r.data.session };
    }
    case 'refresh': {
      const before = (await c.auth.getSession()).data.session.refresh_token;
      const r = await c.auth.refreshSession();
      return r.error ? { error: r.error.code } : { rotated: r.data.session.refresh_token !== before };
    }
    case 'signOut': {
      const r = await c.auth.signOut({ scope: 'local' });
      return r.error ? { error: r.error.code } : { ok: true };
    }
    case 'rpc': {
      const r = await c.rpc(o.fn, fill(o.args ?? {}));
      if (r.error) return restError(r);
      if (o.save) names[o.save] = r.data;
      if (o.pick) return r.data.map((row) => Object.fromEntries(o.pick.map((k) => [k, row[k]])))
        .sort((x, y) => (JSON.stringify(x) < JSON.stringify(y) ? -1 : JSON.stringify(x) > JSON.stringify(y) ? 1 : 0));
      return r.data;
    }
    case 'upload': {
      const r = await c.storage.from(o.bucket).upload(fill(o.path), o.body, { contentType: o.contentType, upsert: !!o.upsert });
      return r.error ? storageError(r.error) : { key: r.data.fullPath };
    }
    case 'copy': {
      const r = await c.storage.from(o.bucket).copy(fill(o.from), fill(o.to));
      return r.error ? storageError(r.error) : { ok: true };
    }
    case 'remove': {
      const r = await c.storage.from(o.bucket).remove(fill(o.paths));
      return r.error ? storageError(r.error) : { count: r.data.length };
    }
    case 'signedGet': {
      const r = await c.storage.from(o.bucket).createSignedUrl(fill(o.path), 60);
      if (r.error) return storageError(r.error);
      const got = await fetch(r.data.signedUrl);
      return got.ok ? { text: await got.text() } : { error: { status: got.status } };
    }
    case 'publicGet': {
      const got = await fetch(c.storage.from(o.bucket).getPublicUrl(fill(o.path)).data.publicUrl);
      return got.ok ? { text: await got.text() } : { error: { status: got.status } };
    }
    case 'invoke': {
      const r = await c.functions.invoke(o.fn, { body: fill(o.body) });
      if (!r.error) return r.data;
      return { error: { status: r.error.context?.status ?? 0, body: await r.error.context?.json?.() } };
    }
    default:
      return table(c, o);
  }
}

const results = {};
for (const o of operations) {
  try {
    results[o.name] = unfill(await run(o));
  } catch (e) {
    results[o.name] = { thrown: String(e?.message ?? e) };
  }
}
console.log(JSON.stringify(results));

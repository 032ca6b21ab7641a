// A loopback stand-in for the hosted backend, speaking its wire formats: the auth endpoints
// (authorize with PKCE, code exchange, refresh, user, global logout), the functions
// sync-user-data, submit-feedback and ai-proxy, and the table support_tickets. Browser tests
// import startFakeBackend; the desktop round trip runs this file with node:
//   node server.mjs --key PUBLIC_KEY   -> prints {"port": N} and serves until stdin closes.
// Test-only controls live under /__fake/ (state, mode).
import { createHash, randomBytes } from 'node:crypto';
import { createServer } from 'node:http';
import { fileURLToPath } from 'node:url';

const b64url = (buf) => Buffer.from(buf).toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

export const USERS = {
  ada: { id: '5b7e3a52-1f0c-4d8e-9a61-0c1d2e3f4a5b', email: 'ada@example.test', user_metadata: { full_name: 'Ada Lovelace', avatar_url: '' } },
  eve: { id: '9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a', email: 'eve@example.test', user_metadata: { full_name: 'Eve Other', avatar_url: '' } },
};

function jwt(sub, lifetime) {
  const now = Math.floor(Date.now() / 1000);
  const head = b64url(JSON.stringify({ alg: 'HS256', typ: 'JWT' }));
  const body = b64url(JSON.stringify({ sub, aud: 'authenticated', role: 'authenticated', iat: now, exp: now + lifetime }));
  return `${head}.${body}.${b64url(randomBytes(16))}`;
}

export async function startFakeBackend({ key = 'fake-public-key', port = 0 } = {}) {
  const state = {
    requests: [],
    codes: new Map(), // code -> {challenge, user}
    access: new Map(), // access token -> user
    refresh: new Map(), // refresh token -> user
    tickets: [],
    synced: [],
    feedback: [],
    logouts: 0,
    // 'other': /auth/v1/user answers another user's profile; tokenLifetime: seconds;
    // syncHang: the settings upload is taken but never answered (a hung backend)
    mode: { profile: 'same', tokenLifetime: 3600, shortOnce: false, user: 'ada', syncHang: false },
  };
  // Answers held back by syncHang: ended when the fake closes.
  const hung = new Set();

  function session(user) {
    // shortOnce: the next session issued expires in 30 s, the ones after it as usual.
    const lifetime = state.mode.shortOnce ? ((state.mode.shortOnce = false), 30) : state.mode.tokenLifetime;
    const access = jwt(user.id, lifetime);
    const refresh = b64url(randomBytes(18));
    state.access.set(access, user);
    state.refresh.set(refresh, user);
    return { access_token: access, token_type: 'bearer', expires_in: lifetime, expires_at: Math.floor(Date.now() / 1000) + lifetime, refresh_token: refresh, user };
  }

  const server = createServer(async (req, res) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const raw = Buffer.concat(chunks).toString('utf8');
    let body = null;
    try {
      body = raw ? JSON.parse(raw) : null;
    } catch {
      body = raw;
    }
    const send = (status, value, headers = {}) => {
      res.writeHead(status, {
        'Access-Control-Allow-Origin': '*',
        'Access-Control-Allow-Headers': 'apikey, authorization, content-type, x-client-info',
        'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
        ...(value === undefined ? {} : { 'Content-Type': 'application/json' }),
        ...headers,
      });
      res.end(value === undefined ? undefined : JSON.stringify(value));
    };
    if (req.method === 'OPTIONS') return send(204);
    if (url.pathname.startsWith('/__fake/')) {
      if (url.pathname === '/__fake/state')
        return send(200, { requests: state.requests, tickets: state.tickets, synced: state.synced, feedback: state.feedback, logouts: state.logouts, liveTokens: state.access.size });
      // A signed-in session of mode.user, as a finished sign-in leaves in the keyring.
      if (url.pathname === '/__fake/session' && req.method === 'POST') return send(200, session(USERS[state.mode.user]));
      if (url.pathname === '/__fake/mode' && req.method === 'POST') {
        Object.assign(state.mode, body ?? {});
        return send(200, state.mode);
      }
      // What the web site's return page does: it is sent here by the authorize address.
      if (url.pathname === '/__fake/site/en/auth/success') return send(200, { code: url.searchParams.get('code') });
      return send(404, { error: 'no such control' });
    }
    const auth = String(req.headers.authorization ?? '');
    const bearer = auth.startsWith('Bearer ') ? auth.slice(7) : '';
    const caller = state.access.get(bearer) ?? null;
    // caller: whose live access token came as the bearer (null for the public key or none).
    state.requests.push({ method: req.method, path: url.pathname, query: url.search, apikey: req.headers.apikey === key, bearerIsKey: bearer === key, caller: caller?.id ?? null, body });
    if (url.pathname !== '/auth/v1/authorize' && req.headers.apikey !== key) return send(401, { message: 'Invalid API key' });

    switch (`${req.method} ${url.pathname}`) {
      case 'GET /auth/v1/authorize': {
        const challenge = url.searchParams.get('code_challenge');
        const target = url.searchParams.get('redirect_to');
        if (url.searchParams.get('provider') !== 'google' || !challenge || url.searchParams.get('code_challenge_method') !== 's256' || !target)
          return send(400, { error: 'invalid_request' });
        const code = b64url(randomBytes(12));
        state.codes.set(code, { challenge, user: USERS[state.mode.user] });
        // Google has said yes at once: straight back to the site with the code.
        return send(302, undefined, { Location: `${target}?code=${code}` });
      }
      case 'POST /auth/v1/token': {
        const grant = url.searchParams.get('grant_type');
        if (grant === 'pkce') {
          const kept = state.codes.get(body?.auth_code);
          if (!kept) return send(400, { error: 'invalid_grant', error_description: 'invalid flow state, no valid flow state found' });
          state.codes.delete(body.auth_code);
          const expected = b64url(createHash('sha256').update(String(body?.code_verifier ?? '')).digest());
          if (expected !== kept.challenge) return send(400, { error: 'invalid_grant', error_description: 'code challenge does not match previously saved code verifier' });
          return send(200, session(kept.user));
        }
        if (grant === 'refresh_token') {
          const user = state.refresh.get(body?.refresh_token);
          if (!user) return send(400, { error: 'invalid_grant', error_description: 'Invalid Refresh Token: Refresh Token Not Found' });
          state.refresh.delete(body.refresh_token);
          return send(200, session(user));
        }
        return send(400, { error: 'unsupported_grant_type' });
      }
      case 'GET /auth/v1/user':
        if (!caller) return send(401, { code: 401, msg: 'invalid JWT: unable to parse or verify signature' });
        return send(200, state.mode.profile === 'other' ? USERS[caller === USERS.ada ? 'eve' : 'ada'] : caller);
      case 'POST /auth/v1/logout':
        if (!caller) return send(401, { code: 401, msg: 'invalid JWT' });
        state.logouts++;
        for (const map of [state.access, state.refresh]) for (const [t, u] of map) if (u.id === caller.id) map.delete(t);
        return send(204);
      case 'POST /functions/v1/sync-user-data':
        if (!caller) return send(401, { error: 'Unauthorized' });
        state.synced.push({ user: caller.id, ...body });
        if (state.mode.syncHang) {
          hung.add(res);
          res.on('close', () => hung.delete(res));
          return;
        }
        return send(200, { success: true });
      case 'POST /functions/v1/submit-feedback': {
        if (!body || typeof body.message !== 'string' || body.message.trim() === '') return send(400, { error: 'Message is required' });
        state.feedback.push(body);
        const id = `T-${1000 + state.feedback.length}`;
        const url2 = `https://issues.example.test/qarn/${1000 + state.feedback.length}`;
        // The table writes Postgres' own timestamp form.
        const created = new Date().toISOString().replace('T', ' ').replace('Z', '123+00');
        state.tickets.push({ id, type: body.type, message_excerpt: String(body.message).slice(0, 200), github_issue_url: url2, created_at: created, user: caller?.id ?? null });
        return send(200, { ticketId: id, url: url2 });
      }
      case 'GET /rest/v1/support_tickets': {
        if (!caller) return send(401, { message: 'JWT expired' });
        const rows = state.tickets.filter((t) => t.user === caller.id).map(({ user: _u, ...row }) => row);
        return send(200, rows.reverse());
      }
      case 'POST /functions/v1/ai-proxy': {
        if (!body || typeof body.action !== 'string') return send(400, { error: 'action is required' });
        if (body.action === 'translate')
          return send(200, { result: JSON.stringify({ translation: `[${body.targetLang ?? body.target_lang ?? '?'}] ${body.text ?? ''}`, detected_source_lang: 'English', hazard_level: 'safe', hazard_reason: '', keywords: [] }) });
        return send(200, { result: `${body.action} answer` });
      }
    }
    return send(404, { error: 'not found' });
  });
  await new Promise((ok) => server.listen(port, '127.0.0.1', ok));
  const address = server.address();
  return {
    url: `http://127.0.0.1:${address.port}`,
    port: address.port,
    key,
    state,
    close: () =>
      new Promise((ok) => {
        for (const res of hung) res.destroy();
        server.close(() => ok());
      }),
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const at = process.argv.indexOf('--key');
  const fake = await startFakeBackend({ key: at !== -1 ? process.argv[at + 1] : undefined });
  process.stdout.write(JSON.stringify({ port: fake.port }) + '\n');
  // Ends with the test that started it.
  process.stdin.resume();
  process.stdin.on('end', () => process.exit(0));
  process.stdin.on('close', () => process.exit(0));
}

// The identity provider the sign-in tests talk to, on loopback TLS.
//
//   node provider.mjs CONFIG.json
//
// CONFIG holds: "modules" (the node_modules folder holding oidc-provider), "cert" and "key" (PEM
// paths of the server's certificate), "clientId", "scope" (the backend scope), "tenantId", and
// "accounts" (login name -> object id). In "mode": "provider" it runs oidc-provider with its
// development login and consent pages; in "mode": "scripted" it serves the discovery document
// and answers each token request with the next of "replies" ({"status", "body", "truncate",
// "presented": the refresh token the request must present, else it is answered invalid_grant};
// "@ID:<object id>@" in a body stands for an ID token of this issuer for that object id;
// a reply whose "truncate" is set announces the whole body's length and closes the connection
// after that many bytes); its "/auth" redirects to the client at once with a code. The chosen port is printed as "LISTENING <port>" once it listens.
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const tls = { cert: fs.readFileSync(config.cert), key: fs.readFileSync(config.key) };

function listen(server) {
  server.listen(0, '127.0.0.1', () => {
    process.stdout.write(`LISTENING ${server.address().port}\n`);
  });
}

if (config.mode === 'scripted') {
  const replies = [...config.replies];
  let tokenRequests = 0;
  let nonce;
  const server = https.createServer(tls, (req, res) => {
    const issuer = `https://127.0.0.1:${server.address().port}`;
    if (req.method === 'GET' && req.url === '/.well-known/openid-configuration') {
      const doc = config.discovery ?? {
        issuer,
        authorization_endpoint: `${issuer}/auth`,
        token_endpoint: `${issuer}/token`,
      };
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(typeof doc === 'string' ? doc : JSON.stringify(doc));
      return;
    }
    // The authorization endpoint signs in at once: it redirects with a code and the request's
    // state, and the ID tokens of later replies carry the request's nonce.
    if (req.method === 'GET' && req.url.startsWith('/auth?')) {
      const query = new URL(req.url, issuer).searchParams;
      nonce = query.get('nonce') ?? undefined;
      const back = new URL(query.get('redirect_uri'));
      back.searchParams.set('code', 'c-1');
      back.searchParams.set('state', query.get('state') ?? '');
      res.writeHead(302, { location: back.toString() });
      res.end();
      return;
    }
    if (req.method === 'GET' && req.url === '/count') {
      res.writeHead(200, { 'content-type': 'text/plain' });
      res.end(String(tokenRequests));
      return;
    }
    if (req.method === 'POST' && req.url === '/token') {
      const chunks = [];
      req.on('data', (chunk) => chunks.push(chunk));
      req.on('end', () => {
        tokenRequests += 1;
        let reply = replies.length > 1 ? replies.shift() : replies[0];
        // A reply for one refresh token only: another one presented is spent.
        if (reply.presented !== undefined &&
            new URLSearchParams(Buffer.concat(chunks).toString('utf8')).get('refresh_token') !== reply.presented) {
          reply = { status: 400, body: '{"error":"invalid_grant"}' };
        }
        // "@ID:<object id>@" stands for an ID token of this issuer for that object id.
        // "@ID-AUD:<object id>@" and "@ID-ISS:<object id>@" give one for another client or issuer.
        // "@ID-WITH:<object id>:<JSON object, base64url>@" gives one with those claims set over
        // the usual ones; a claim whose value is {"fromNow": n} is the time n seconds from now,
        // and the text "@client@" stands for the client id.
        const idToken = (oid, iss = issuer, aud = config.clientId, extra = {}) => {
          const part = (v) => Buffer.from(JSON.stringify(v)).toString('base64url');
          const now = Math.floor(Date.now() / 1000);
          const claims = { iss, aud, tid: config.tenantId, oid, exp: now + 3600, nonce };
          const resolve = (v) =>
            v === '@client@' ? config.clientId
              : Array.isArray(v) ? v.map(resolve)
                : v !== null && typeof v === 'object' && 'fromNow' in v ? now + v.fromNow : v;
          for (const [k, v] of Object.entries(extra)) claims[k] = resolve(v);
          return `${part({ alg: 'RS256' })}.${part(claims)}.c2ln`;
        };
        const body = (typeof reply.body === 'string' ? reply.body : JSON.stringify(reply.body))
          .replace(/@ID:([0-9a-f-]+)@/g, (_, oid) => idToken(oid))
          .replace(/@ID-AUD:([0-9a-f-]+)@/g, (_, oid) => idToken(oid, issuer, 'another-client'))
          .replace(/@ID-ISS:([0-9a-f-]+)@/g, (_, oid) => idToken(oid, 'https://elsewhere.test'))
          .replace(/@ID-WITH:([0-9a-f-]+):([A-Za-z0-9_-]+)@/g, (_, oid, extra) =>
            idToken(oid, issuer, config.clientId, JSON.parse(Buffer.from(extra, 'base64url').toString('utf8'))));
        const bytes = Buffer.from(body, 'utf8');
        res.writeHead(reply.status, { 'content-type': 'application/json', 'content-length': bytes.length });
        if (reply.truncate !== undefined) {
          res.write(bytes.subarray(0, reply.truncate), () => res.socket.destroy());
          return;
        }
        res.end(bytes);
      });
      return;
    }
    res.writeHead(404);
    res.end();
  });
  listen(server);
} else {
  const mod = await import(pathToFileURL(path.join(config.modules, 'oidc-provider', 'lib', 'index.js')).href);
  const Provider = mod.default;
  const server = https.createServer(tls);
  server.listen(0, '127.0.0.1', () => {
    const port = server.address().port;
    const issuer = `https://127.0.0.1:${port}`;
    const provider = new Provider(issuer, {
      clients: [{
        client_id: config.clientId,
        application_type: 'native',
        token_endpoint_auth_method: 'none',
        redirect_uris: ['http://localhost'],
        grant_types: ['authorization_code', 'refresh_token'],
        response_types: ['code'],
      }],
      scopes: ['openid', 'profile', 'offline_access', config.scope],
      // A refresh token for every code redemption of the public client, as the service's provider
      // issues them (this provider otherwise wants a consent prompt asked for by name).
      async issueRefreshToken(ctx, client) {
        return client.grantTypeAllowed('refresh_token');
      },
      claims: { openid: ['sub', 'tid', 'oid', 'name'] },
      conformIdTokenClaims: false,
      features: { devInteractions: { enabled: true }, resourceIndicators: { enabled: false } },
      ttl: { IdToken: config.idTokenTTL ?? 3600, AccessToken: config.accessTokenTTL ?? 3600 },
      async findAccount(ctx, id) {
        const oid = config.accounts[id];
        if (!oid) return undefined;
        return {
          accountId: id,
          async claims() {
            return { sub: id, tid: config.tenantId, oid, name: id };
          },
        };
      },
      cookies: { keys: ['kiv-sign-in-tests'] },
    });
    server.on('request', provider.callback());
    process.stdout.write(`LISTENING ${port}\n`);
  });
}

// An OAuth 2.1 authorisation server (oidc-provider) and a protected MCP
// resource in front of it, both on 127.0.0.1 at free ports. Prints one JSON
// line {"issuer", "resource"} once both listen; runs until killed.
//
// The resource answers 401 with a resource_metadata challenge unless the
// bearer token is one the provider's introspection calls active, then speaks
// just enough MCP (initialize, notifications, tools/list) for a tool sync.
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// stdout carries the ready line only; the provider's notices go to stderr.
for (const name of ['log', 'info', 'warn', 'debug']) console[name] = (...args) => process.stderr.write(`${args.join(' ')}\n`);

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, 'mcp-servers', 'package.json'));
const { default: Provider, errors } = await import(require.resolve('oidc-provider'));

const RS_CLIENT = { id: 'mcp-resource', secret: 'resource-server-test-secret' };

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

const asServer = http.createServer();
const rsServer = http.createServer();
const asPort = await listen(asServer);
const rsPort = await listen(rsServer);
const issuer = `http://127.0.0.1:${asPort}`;
const resource = `http://127.0.0.1:${rsPort}/mcp`;

const provider = new Provider(issuer, {
  clients: [{
    client_id: RS_CLIENT.id,
    client_secret: RS_CLIENT.secret,
    redirect_uris: [],
    response_types: [],
    grant_types: [],
  }],
  features: {
    devInteractions: { enabled: true },
    registration: { enabled: true },
    introspection: { enabled: true },
    resourceIndicators: {
      enabled: true,
      defaultResource: (_ctx, _client, oneOf) => oneOf ?? resource,
      useGrantedResource: () => true,
      getResourceServerInfo: (_ctx, indicator) => {
        if (indicator !== resource) throw new errors.InvalidTarget();
        return { scope: '', accessTokenFormat: 'opaque', audience: resource };
      },
    },
  },
  issueRefreshToken: () => true,
  pkce: { required: () => true },
});
provider.on('server_error', (_ctx, err) => process.stderr.write(`oidc server_error: ${err.stack}\n`));

const callback = provider.callback();
asServer.on('request', (req, res) => {
  // Both metadata names carry the same document.
  if (req.url === '/.well-known/oauth-authorization-server') req.url = '/.well-known/openid-configuration';
  callback(req, res);
});

async function introspect(token) {
  const body = new URLSearchParams({ token }).toString();
  const auth = Buffer.from(`${RS_CLIENT.id}:${RS_CLIENT.secret}`).toString('base64');
  const res = await fetch(`${issuer}/token/introspection`, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded', authorization: `Basic ${auth}` },
    body,
  });
  if (!res.ok) return false;
  const doc = await res.json();
  return doc.active === true;
}

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  });
}

function sendJson(res, status, value, headers = {}) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body), ...headers });
  res.end(body);
}

rsServer.on('request', async (req, res) => {
  const body = await readBody(req);
  if (req.url === '/.well-known/oauth-protected-resource') {
    return sendJson(res, 200, { resource, authorization_servers: [issuer] });
  }
  if (!req.url.startsWith('/mcp')) return sendJson(res, 404, { error: 'not_found' });
  const header = req.headers.authorization ?? '';
  const token = header.startsWith('Bearer ') ? header.slice(7) : '';
  if (!token || !(await introspect(token))) {
    return sendJson(res, 401, { error: 'invalid_token' }, {
      'www-authenticate': `Bearer resource_metadata="http://127.0.0.1:${rsPort}/.well-known/oauth-protected-resource"`,
    });
  }
  if (req.method === 'DELETE') return sendJson(res, 200, {});
  if (req.method !== 'POST') return sendJson(res, 405, { error: 'method' });
  let msg;
  try { msg = JSON.parse(body); } catch { return sendJson(res, 400, { error: 'parse' }); }
  if (msg.id === undefined) { res.writeHead(202); return res.end(); }
  if (msg.method === 'initialize') {
    return sendJson(res, 200, {
      jsonrpc: '2.0', id: msg.id,
      result: { protocolVersion: '2025-03-26', capabilities: { tools: {} }, serverInfo: { name: 'oauth-standin', version: '1.0.0' } },
    }, { 'mcp-session-id': 'oauth-session' });
  }
  if (msg.method === 'tools/list') {
    return sendJson(res, 200, {
      jsonrpc: '2.0', id: msg.id,
      result: { tools: [{ name: 'whoami', description: 'Names the signed-in account', inputSchema: { type: 'object', properties: {} } }] },
    });
  }
  return sendJson(res, 200, { jsonrpc: '2.0', id: msg.id, error: { code: -32601, message: 'Method not found' } });
});

process.stdout.write(`${JSON.stringify({ issuer, resource })}\n`);

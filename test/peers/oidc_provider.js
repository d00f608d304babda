#!/usr/bin/env node
// Runs the OpenID Connect mock provider on loopback with HTTPS.
//
//   node oidc_provider.js --cert server.crt --key server.key [--host 127.0.0.1] [--port 0] [--alg RS256] [--kid K]
//                         [--client-alg CLIENT=ALG ...]
//
// Prints "ISSUER <issuer url>" once it listens. Tokens come from the
// provider's own token endpoint, e.g. the password grant:
//   POST <issuer>/token  grant_type=password&username=dev1&client_id=app
// answers an "id_token" with sub=dev1 and aud=app. A form field "claims"
// holding a JSON object adds those claims to every token of that request.
//
// Tokens are signed with the signing key, the first one generated (key id
// --kid, random when not given). A client registered with --client-alg (as
// a client that asks for its ID tokens to be signed with ALG, e.g.
// ES256, PS256, EdDSA) has its tokens signed with a key of that algorithm,
// its id "CLIENT-ALG", published beside the others from the start. Commands on standard input, one a line,
// each answered with one line on standard output:
//   add <kid>    generates a key with that id, publishes it in the key set
//                and signs with it from now on; answers "OK add <kid>"
//   drop <kid>   takes the key out of the published key set; answers "OK drop <kid>"
//   count        answers "COUNT {"discovery": n, "keyset": m}": the requests
//                for the discovery document and for the key set so far
'use strict';

const fs = require('fs');
const https = require('https');
const readline = require('readline');
const { OAuth2Server } = require('oauth2-mock-server');

function arg(name, fallback) {
  const i = process.argv.indexOf('--' + name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

function args(name) {
  const out = [];
  process.argv.forEach((a, i) => {
    if (a === '--' + name && i + 1 < process.argv.length) out.push(process.argv[i + 1]);
  });
  return out;
}

async function main() {
  const cert = arg('cert');
  const key = arg('key');
  const host = arg('host', '127.0.0.1');
  const port = Number(arg('port', '0'));
  const alg = arg('alg', 'RS256');
  const kid = arg('kid');
  const provider = new OAuth2Server(key, cert);
  const store = provider.issuer.keys;
  let signing = (await store.generate(alg, kid === undefined ? undefined : { kid })).kid;
  const clientKeys = new Map();
  for (const spec of args('client-alg')) {
    const [client, clientAlg] = spec.split('=');
    clientKeys.set(client, (await store.generate(clientAlg, { kid: client + '-' + clientAlg })).kid);
  }
  const dropped = new Set();
  // The store signs with its keys in turn and cannot forget one: sign with
  // the chosen key (the client's own, if it has one), and leave dropped keys
  // out of the published set.
  const storeGet = store.get.bind(store);
  const storeToJSON = store.toJSON.bind(store);
  let clientKey;
  store.get = (wanted) => storeGet(wanted !== undefined ? wanted : clientKey !== undefined ? clientKey : signing);
  store.toJSON = (withPrivate) => storeToJSON(withPrivate).filter((k) => !dropped.has(k.kid));
  // The issuer picks its key before its first wait, so the key chosen for
  // the request's client holds for exactly this token.
  const buildToken = provider.service.buildToken.bind(provider.service);
  provider.service.buildToken = (req, ...rest) => {
    clientKey = clientKeys.get(req && req.body && req.body.client_id);
    try {
      return buildToken(req, ...rest);
    } finally {
      clientKey = undefined;
    }
  };

  provider.service.on('beforeTokenSigning', (token, req) => {
    const extra = req && req.body && req.body.claims;
    if (typeof extra === 'string' && extra.length > 0) Object.assign(token.payload, JSON.parse(extra));
  });

  // The provider's own request handler behind a server of ours, which counts
  // the fetches of the two documents.
  const counts = { discovery: 0, keyset: 0 };
  const handler = provider.service.requestHandler;
  const server = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (req, res) => {
    const path = req.url.split('?')[0];
    if (req.method === 'GET' && path === '/.well-known/openid-configuration') counts.discovery++;
    if (req.method === 'GET' && path === '/jwks') counts.keyset++;
    handler(req, res);
  });
  await new Promise((resolve, reject) => server.listen(port, host).on('listening', resolve).on('error', reject));
  provider.issuer.url = provider.buildIssuerUrl(host, server.address().port);
  process.stdout.write('ISSUER ' + provider.issuer.url + '\n');

  readline.createInterface({ input: process.stdin }).on('line', async (line) => {
    const [command, id] = line.trim().split(/\s+/);
    try {
      if (command === 'add' && id) {
        dropped.delete(id);
        signing = (await store.generate(alg, { kid: id })).kid;
        process.stdout.write('OK add ' + id + '\n');
      } else if (command === 'drop' && id) {
        dropped.add(id);
        process.stdout.write('OK drop ' + id + '\n');
      } else if (command === 'count') {
        process.stdout.write('COUNT ' + JSON.stringify(counts) + '\n');
      } else if (command) {
        process.stdout.write('ERROR unknown command ' + JSON.stringify(line) + '\n');
      }
    } catch (e) {
      process.stdout.write('ERROR ' + String(e) + '\n');
    }
  });

  const stop = () => {
    server.close();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
  process.exit(1);
});

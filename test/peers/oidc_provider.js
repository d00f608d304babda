#!/usr/bin/env node
// Runs the OpenID Connect mock provider on loopback with HTTPS.
//
//   node oidc_provider.js --cert server.crt --key server.key [--host 127.0.0.1] [--port 0] [--alg RS256]
//
// Prints "ISSUER <issuer url>" once it listens. Tokens come from the
// provider's own token endpoint, e.g. the password grant:
//   POST <issuer>/token  grant_type=password&username=dev1&client_id=app
// answers an "id_token" with sub=dev1 and aud=app. A form field "claims"
// holding a JSON object adds those claims to every token of that request.
'use strict';

const { OAuth2Server } = require('oauth2-mock-server');

function arg(name, fallback) {
  const i = process.argv.indexOf('--' + name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

async function main() {
  const cert = arg('cert');
  const key = arg('key');
  const host = arg('host', '127.0.0.1');
  const port = Number(arg('port', '0'));
  const alg = arg('alg', 'RS256');
  const server = new OAuth2Server(key, cert);
  await server.issuer.keys.generate(alg);
  server.service.on('beforeTokenSigning', (token, req) => {
    const extra = req && req.body && req.body.claims;
    if (typeof extra === 'string' && extra.length > 0) Object.assign(token.payload, JSON.parse(extra));
  });
  await server.start(port, host);
  process.stdout.write('ISSUER ' + server.issuer.url + '\n');
  const stop = () => server.stop().finally(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
  process.exit(1);
});

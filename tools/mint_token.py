#!/usr/bin/python3
"""Mints a compact RS256 ID token for demos and manual tests.

  tools/mint_token.py --key key.pem --issuer https://issuer.example \
      --audience client-1 --claim acct=Dev1 --claim domain=Lab \
      --claim 'group_names=["dev","ops"]' [--expires-in 3600] [--kid k1]

Also prints the matching JSON Web Key Set with --print-jwks (for a validator
configuration file's "keyset"). A --claim value that parses as JSON is used as
JSON, otherwise as a string. Uses Debian's python3-jwt and python3-cryptography.
"""
import argparse
import json
import sys
import time

import jwt
from cryptography.hazmat.primitives import serialization
from jwt.algorithms import RSAAlgorithm


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--key", required=True, help="PEM RSA private key")
    p.add_argument("--issuer", required=True)
    p.add_argument("--audience", action="append", default=[], help="repeat for a list")
    p.add_argument("--claim", action="append", default=[], help="name=value")
    p.add_argument("--expires-in", type=int, default=3600, help="seconds from now (negative: already expired)")
    p.add_argument("--no-exp", action="store_true", help="omit exp")
    p.add_argument("--kid")
    p.add_argument("--print-jwks", action="store_true", help="print the public JWK set instead of a token")
    a = p.parse_args()

    with open(a.key, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    if a.print_jwks:
        jwk = json.loads(RSAAlgorithm.to_jwk(key.public_key()))
        if a.kid:
            jwk["kid"] = a.kid
        print(json.dumps({"keys": [jwk]}))
        return 0

    now = int(time.time())
    claims = {"iss": a.issuer, "iat": now}
    if a.audience:
        claims["aud"] = a.audience[0] if len(a.audience) == 1 else a.audience
    if not a.no_exp:
        claims["exp"] = now + a.expires_in
    for c in a.claim:
        name, _, value = c.partition("=")
        try:
            claims[name] = json.loads(value)
        except ValueError:
            claims[name] = value
    headers = {"kid": a.kid} if a.kid else None
    print(jwt.encode(claims, key, algorithm="RS256", headers=headers))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Mints a compact RS256 ID token for demos and manual tests.

  tools/mint_token.py --key key.pem --issuer https://issuer.example \
      --audience client-1 --claim acct=Dev1 --claim domain=Lab \
      --claim 'group_names=["dev","ops"]' [--expires-in 3600] [--kid k1]

From scratch: --generate-key makes the RSA-2048 key file first when it does
not exist (mode 0600), and --write-validator FILE writes a validator file
that trusts the key (issuer_url, client_id from the first --audience, keyset).
--print-jwks prints the key's public JSON Web Key Set instead of a token. A
--claim value that parses as JSON is used as JSON, otherwise as a string.
Uses Debian's python3-jwt and python3-cryptography.
"""
import argparse
import json
import os
import sys
import time

import jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa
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
    p.add_argument("--generate-key", action="store_true", help="make the --key file first when it does not exist")
    p.add_argument("--write-validator", metavar="FILE", help="also write a validator file that trusts the key")
    a = p.parse_args()

    if a.generate_key and not os.path.exists(a.key):
        new = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        pem = new.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption())
        with os.fdopen(os.open(a.key, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
            f.write(pem)
    with open(a.key, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    jwk = json.loads(RSAAlgorithm.to_jwk(key.public_key()))
    if a.kid:
        jwk["kid"] = a.kid
    if a.print_jwks:
        print(json.dumps({"keys": [jwk]}))
        return 0
    if a.write_validator:
        validator = {"issuer_url": a.issuer}
        if a.audience:
            validator["client_id"] = a.audience[0]
        validator["keyset"] = {"keys": [jwk]}
        with open(a.write_validator, "w") as f:
            json.dump(validator, f, indent=2)
            f.write("\n")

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

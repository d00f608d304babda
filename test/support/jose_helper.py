#!/usr/bin/python3
"""Makes keys, key sets and signed tokens with an independent JOSE
implementation (PyJWT + cryptography) for the C++ tests.

Reads one JSON request on stdin and writes one JSON answer on stdout:

  request: {"keys":   {"name": {"kty": "RSA", "size": 2048, "cert": true}, ...},
            "tokens": [{"key": "name", "alg": "RS256", "payload": {...},
                        "headers": {...}, "unencoded": false, "json": false,
                        "raw_payload": "text used verbatim instead of payload",
                        "manual": false, "b64_false_signs_bytes": false}]}
  answer:  {"public": {"name": JWK}, "private": {"name": JWK},
            "public_text"/"private_text": {"name": "JWK as JSON text"},
            "pem": {"name": "PEM private key"}, "tokens": ["..."]}

Key types: RSA (size), EC (crv P-256/P-384/P-521), OKP (Ed25519), oct (size
in bytes). "cert": true adds x5c, x5t and x5t#S256 from a self-signed
certificate to the public JWK.

Tokens: "unencoded" carries the raw payload in the payload segment and signs
it (RFC 7797). "b64_false_signs_bytes" sets "b64": false too (and "crit":
["b64"] unless the headers give "crit") but carries the payload base64url
encoded, signing the protected header, "." and the payload bytes. "manual"
signs the header {"alg": alg, **headers} exactly as given, where PyJWT would
drop or rewrite members such as a "b64" that is not false.
"""
import base64
import datetime
import hashlib
import json
import os
import sys

import jwt
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
from cryptography.x509.oid import NameOID
from jwt.algorithms import ECAlgorithm, HMACAlgorithm, OKPAlgorithm, RSAAlgorithm


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


CURVES = {"P-256": ec.SECP256R1, "P-384": ec.SECP384R1, "P-521": ec.SECP521R1}


def make_key(spec):
    kty = spec["kty"]
    if kty == "RSA":
        priv = rsa.generate_private_key(public_exponent=65537, key_size=spec.get("size", 2048))
        return priv, json.loads(RSAAlgorithm.to_jwk(priv.public_key())), json.loads(RSAAlgorithm.to_jwk(priv))
    if kty == "EC":
        priv = ec.generate_private_key(CURVES[spec.get("crv", "P-256")]())
        pub, private = json.loads(ECAlgorithm.to_jwk(priv.public_key())), json.loads(ECAlgorithm.to_jwk(priv))
#PyJWT strips leading zero octets; RFC 7518 wants full - length members.
        size = (priv.curve.key_size + 7) // 8
        for j in (pub, private):
            for m in ("x", "y", "d"):
                if m in j:
                    raw = base64.urlsafe_b64decode(j[m] + "=" * (-len(j[m]) % 4))
                    j[m] = b64url(raw.rjust(size, b"\0"))
        return priv, pub, private
    if kty == "OKP":
        priv = ed25519.Ed25519PrivateKey.generate()
        return priv, json.loads(OKPAlgorithm.to_jwk(priv.public_key())), json.loads(OKPAlgorithm.to_jwk(priv))
    if kty == "oct":
        secret = os.urandom(spec.get("size", 32))
        j = json.loads(HMACAlgorithm.to_jwk(secret))
        return secret, j, j
    raise ValueError("unknown kty " + kty)


def self_signed(priv):
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "jose test")])
    now = datetime.datetime.utcnow()
    algo = None if isinstance(priv, ed25519.Ed25519PrivateKey) else hashes.SHA256()
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(priv.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30)).sign(priv, algo))
    return cert.public_bytes(serialization.Encoding.DER)


def pem_of(priv):
    if isinstance(priv, bytes):
        return ""
    return priv.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                              serialization.NoEncryption()).decode()


def sign_token(tok, keys):
    priv = keys[tok["key"]]
    alg = tok.get("alg", "RS256")
    headers = dict(tok.get("headers", {}))
    if "raw_payload" in tok:
        payload = tok["raw_payload"].encode()
    else:
        payload = json.dumps(tok.get("payload", {}), separators=(",", ":")).encode()
    flags = ("unencoded", "json", "manual", "b64_false_signs_bytes")
    if not any(tok.get(k) for k in flags) and "raw_payload" not in tok and "protected_raw" not in tok:
        return jwt.encode(tok.get("payload", {}), priv, algorithm=alg, headers=headers or None)
    algorithm = jwt.algorithms.get_default_algorithms()[alg]
    header = {"alg": alg, **headers}
    if tok.get("unencoded") or tok.get("b64_false_signs_bytes"):
        header["b64"] = False
        header.setdefault("crit", ["b64"])
    protected = tok.get("protected_raw") or b64url(json.dumps(header, separators=(",", ":")).encode())
    payload_text = payload.decode() if tok.get("unencoded") else b64url(payload)
    signed = payload if tok.get("b64_false_signs_bytes") else payload_text.encode()
    signature = b64url(algorithm.sign(protected.encode() + b"." + signed, algorithm.prepare_key(priv)))
    if tok.get("json"):
        return json.dumps({"payload": payload_text, "protected": protected, "signature": signature})
    return protected + "." + payload_text + "." + signature


def main():
    req = json.load(sys.stdin)
    keys, out = {}, {
  "public" : {}, "private" : {}, "pem" : {}, "tokens" : []
}
    for name, spec in req.get("keys", {}).items():
        priv, pub, private = make_key(spec)
        if spec.get("cert"):
            der = self_signed(priv)
            pub["x5c"] = [base64.b64encode(der).decode()]
            pub["x5t"] = b64url(hashlib.sha1(der).digest())
            pub["x5t#S256"] = b64url(hashlib.sha256(der).digest())
        keys[name] = priv
        out["public"][name] = pub
        out["private"][name] = private
        out["pem"][name] = pem_of(priv)
    for tok in req.get("tokens", []):
        out["tokens"].append(sign_token(tok, keys))
#The same JWKs as JSON text, for building key sets verbatim.
    out["public_text"] = {k: json.dumps(v) for k, v in out["public"].items()}
    out["private_text"] = {k: json.dumps(v) for k, v in out["private"].items()}
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()

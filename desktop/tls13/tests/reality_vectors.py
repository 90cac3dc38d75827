#!/usr/bin/env python3
"""REALITY vectors from Python's cryptography, an implementation independent
of the client's.

  seal CLIENT_PRIV SERVER_PRIV HELLO TIME SHORTID VERSION
      prints the hello (hex) with its session ID sealed
  cert AUTH_KEY
      prints an Ed25519 certificate whose signature is HMAC-SHA512(AUTH_KEY,
      its public key), then an ordinary self-signed Ed25519 certificate (DER hex)
"""
import datetime
import hashlib
import hmac
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.x509.oid import NameOID

SID = 4 + 2 + 32 + 1  # session ID offset in the handshake message


def auth_key(client_priv, server_pub, random):
    shared = x25519.X25519PrivateKey.from_private_bytes(client_priv).exchange(
        x25519.X25519PublicKey.from_public_bytes(server_pub))
    return HKDF(hashes.SHA256(), 32, random[:20], b"REALITY").derive(shared)


def seal(client_priv, server_priv, hello, when, short_id, version):
    server_pub = x25519.X25519PrivateKey.from_private_bytes(server_priv).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    random = hello[6:38]
    key = auth_key(client_priv, server_pub, random)
    zeroed = hello[:SID] + bytes(32) + hello[SID + 32:]
    plain = bytes(version) + b"\0" + when.to_bytes(4, "big") + short_id.ljust(8, b"\0")
    sealed = AESGCM(key).encrypt(random[20:], plain, zeroed)
    print(server_pub.hex())
    print(key.hex())
    print((hello[:SID] + sealed + hello[SID + 32:]).hex())


def certificate(key):
    priv = ed25519.Ed25519PrivateKey.generate()
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "reality")])
    now = datetime.datetime(2026, 1, 1)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(priv.public_key()).serial_number(1)
            .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=3650))
            .sign(priv, None))
    der = cert.public_bytes(serialization.Encoding.DER)
    pub = priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    mac = hmac.new(key, pub, hashlib.sha512).digest()
    assert der[-64:] == cert.signature
    print((der[:-64] + mac).hex())
    print(der.hex())


if __name__ == "__main__":
    a = sys.argv
    if a[1] == "seal":
        seal(bytes.fromhex(a[2]), bytes.fromhex(a[3]), bytes.fromhex(a[4]), int(a[5]),
             bytes.fromhex(a[6]), [int(x) for x in a[7].split(".")])
    else:
        certificate(bytes.fromhex(a[2]))

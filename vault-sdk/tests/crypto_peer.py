#!/usr/bin/env python3
"""The other side of the SDK's crypto tests: reads one JSON request on standard input,
answers one JSON object. Byte strings travel as hex."""
import hashlib
import json
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def h(b):
    return b.hex()


def point(pub):
    return pub.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)


def main():
    req = json.load(sys.stdin)
    op = req["op"]
    out = {}
    if op == "keypair":
        priv = ec.generate_private_key(ec.SECP256R1())
        out["der"] = h(priv.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                          serialization.NoEncryption()))
        out["point"] = h(point(priv.public_key()))
    elif op == "inspect_der":
        priv = serialization.load_der_private_key(bytes.fromhex(req["der"]), None)
        out["curve"] = priv.curve.name
        out["point"] = h(point(priv.public_key()))
    elif op == "ecies_open":
        priv = serialization.load_der_private_key(bytes.fromhex(req["der"]), None)
        box = bytes.fromhex(req["box"])
        eph = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), box[:65])
        key = hashlib.sha256(priv.exchange(ec.ECDH(), eph) + bytes.fromhex(req.get("extra", ""))).digest()
        out["plain"] = h(AESGCM(key).decrypt(box[65:77], box[77:], None))
    elif op == "ecies_seal":
        pub = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), bytes.fromhex(req["point"]))
        eph = ec.generate_private_key(ec.SECP256R1())
        key = hashlib.sha256(eph.exchange(ec.ECDH(), pub)).digest()
        nonce = os.urandom(12)
        out["box"] = h(point(eph.public_key()) + nonce + AESGCM(key).encrypt(nonce, bytes.fromhex(req["plain"]), None))
    elif op == "verify":
        pub = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), bytes.fromhex(req["point"]))
        try:
            pub.verify(bytes.fromhex(req["sig"]), bytes.fromhex(req["data"]), ec.ECDSA(hashes.SHA256()))
            out["ok"] = True
        except Exception:
            out["ok"] = False
        r, s = decode_dss_signature(bytes.fromhex(req["sig"]))
        out["r"] = format(r, "x")
        out["s"] = format(s, "x")
    elif op == "sign":
        priv = serialization.load_der_private_key(bytes.fromhex(req["der"]), None)
        out["sig"] = h(priv.sign(bytes.fromhex(req["data"]), ec.ECDSA(hashes.SHA256())))
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()

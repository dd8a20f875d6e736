#!/usr/bin/python3
"""An independent personal-sign signer for the tests: python3-ecdsa (RFC 6979) and
python3-pycryptodome's Keccak-256, nothing of the server.

Usage: eth_sign.py PRIVATE_KEY_HEX MESSAGE
Prints the signer's address ("0x" + 40 lower-case digits) and the signature ("0x" + r, s, v with
v 27 or 28), one per line."""
import hashlib
import sys

import ecdsa
from ecdsa import ellipticcurve
from Cryptodome.Hash import keccak


def keccak256(data):
    h = keccak.new(digest_bits=256)
    h.update(data)
    return h.digest()


def main():
    key = ecdsa.SigningKey.from_string(bytes.fromhex(sys.argv[1]), curve=ecdsa.SECP256k1)
    message = sys.argv[2].encode("utf-8")
    digest = keccak256(b"\x19Ethereum Signed Message:\n" + str(len(message)).encode() + message)
    r, s = key.sign_digest_deterministic(digest, hashfunc=hashlib.sha256, sigencode=lambda r, s, order: (r, s))
    n = ecdsa.SECP256k1.order
    if s > n // 2:  # the low-s form wallets produce
        s = n - s
    public = key.get_verifying_key().pubkey.point

    # The recovery id is the parity of R's y: find the R whose recovered key is ours.
    gen = ecdsa.SECP256k1.generator
    curve = gen.curve()
    p = curve.p()
    y0 = pow((r ** 3 + 7) % p, (p + 1) // 4, p)
    e = int.from_bytes(digest, "big")
    v = None
    for parity in (0, 1):
        y = y0 if y0 % 2 == parity else p - y0
        R = ellipticcurve.Point(curve, r, y)
        Q = (R * s + gen * ((-e) % n)) * pow(r, -1, n)
        if Q.x() == public.x() and Q.y() == public.y():
            v = 27 + parity
    if v is None:
        sys.exit("no recovery id found")

    xy = public.x().to_bytes(32, "big") + public.y().to_bytes(32, "big")
    print("0x" + keccak256(xy)[-20:].hex())
    print("0x" + r.to_bytes(32, "big").hex() + s.to_bytes(32, "big").hex() + "%02x" % v)


main()

#!/usr/bin/env python3
"""Computes the NTLMv2 reference values independently of the C++ code (MD4 written out here,
because the interpreter's OpenSSL may not offer it)."""
import hashlib
import hmac
import struct


def md4(data: bytes) -> bytes:
    def rotl(x, n):
        x &= 0xFFFFFFFF
        return ((x << n) | (x >> (32 - n))) & 0xFFFFFFFF

    msg = data + b"\x80" + b"\x00" * ((55 - len(data)) % 64) + struct.pack("<Q", len(data) * 8)
    a, b, c, d = 0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476
    for off in range(0, len(msg), 64):
        x = struct.unpack("<16I", msg[off:off + 64])
        aa, bb, cc, dd = a, b, c, d
        f = lambda x_, y, z: (x_ & y) | (~x_ & z)
        g = lambda x_, y, z: (x_ & y) | (x_ & z) | (y & z)
        h = lambda x_, y, z: x_ ^ y ^ z
        for i in range(16):
            k = i
            s = (3, 7, 11, 19)[i % 4]
            a, b, c, d = d, rotl(a + f(b, c, d) + x[k], s), b, c
        for i in range(16):
            k = (i % 4) * 4 + i // 4
            s = (3, 5, 9, 13)[i % 4]
            a, b, c, d = d, rotl(a + g(b, c, d) + x[k] + 0x5A827999, s), b, c
        order = (0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15)
        for i in range(16):
            k = order[i]
            s = (3, 9, 11, 15)[i % 4]
            a, b, c, d = d, rotl(a + h(b, c, d) + x[k] + 0x6ED9EBA1, s), b, c
        a, b, c, d = [(v + w) & 0xFFFFFFFF for v, w in zip((a, b, c, d), (aa, bb, cc, dd))]
    return struct.pack("<4I", a, b, c, d)


def hmac_md5(key: bytes, data: bytes) -> bytes:
    return hmac.new(key, data, hashlib.md5).digest()


def utf16(text: str) -> bytes:
    return text.encode("utf-16-le")


assert md4(b"").hex() == "31d6cfe0d16ae931b73c59d7e0c089c0"
assert md4(b"abc").hex() == "a448017aaf21d8525fc10ae87aa6729d"
assert md4(b"12345678901234567890123456789012345678901234567890123456789012345678901234567890").hex() == \
    "e33b4ddc9c38f2199c3e7b164fcc0536"

user, domain, password = "User", "Domain", "Password"
server_challenge = bytes.fromhex("0123456789abcdef")
client_challenge = b"\xaa" * 8
timestamp = bytes(8)
target_info = (struct.pack("<HH", 2, 12) + utf16("Domain") + struct.pack("<HH", 1, 12) + utf16("Server")
               + struct.pack("<HH", 0, 0))

key = hmac_md5(md4(utf16(password)), utf16(user.upper() + domain))
lm = hmac_md5(key, server_challenge + client_challenge) + client_challenge
temp = b"\x01\x01" + bytes(6) + timestamp + client_challenge + bytes(4) + target_info + bytes(4)
proof = hmac_md5(key, server_challenge + temp)
session = hmac_md5(key, proof)

print("NTOWFv2      ", key.hex())
print("LMv2         ", lm.hex())
print("NTProofStr   ", proof.hex())
print("SessionBase  ", session.hex())
print("TargetInfo   ", target_info.hex())

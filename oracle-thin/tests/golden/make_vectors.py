#!/usr/bin/env python3
"""Writes the golden vectors of the Oracle thin client tests (vectors.txt beside this file).

Everything here is computed from the protocol text with hashlib and the cryptography
package, independently of the C++ code: the DATA_TYPES packet from the 319-row type list,
and the logon key steps for fixed random bytes.
"""
import hashlib, os, re, sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives import padding

HERE = os.path.dirname(os.path.abspath(__file__))

# The type list as the protocol text gives it: n, or n (conv c, rep r).
TYPE_LIST = """
1, 2 (rep 10), 8, 12 (rep 10), 23, 24, 25, 26, 27 (rep 10), 28, 29, 30, 31, 32, 33, 10, 11, 40, 41, 117,
120, 290, 291, 292, 293, 294, 298, 299, 300, 301, 302, 303, 304, 305, 306, 307, 308, 309, 310, 311,
312, 313, 315, 316, 317, 318, 319, 320, 321, 322, 323, 327, 328, 329, 331, 333, 334, 335, 336, 337,
338, 339, 340, 341, 342, 343, 344, 345, 346, 348, 349, 354, 355, 359, 363, 380, 381, 382, 383, 384,
385, 386, 387, 388, 389, 390, 391, 393, 394, 395, 396, 397, 398, 399, 400, 401, 404, 405, 406, 407,
413, 414, 415, 416, 417, 418, 419, 420, 421, 422, 423, 424, 425, 426, 427, 429, 430, 431, 432, 433,
449, 450, 454, 455, 456, 457, 458, 459, 460, 461, 462, 463, 466, 467, 468, 469, 470, 471, 472, 473,
474, 475, 476, 477, 478, 479, 480, 481, 482, 483, 484, 485, 486, 490, 491, 492, 493, 494, 495, 496,
498, 499, 500, 501, 502, 509, 510, 513, 514, 516, 517, 518, 519, 520, 521, 522, 523, 524, 525, 526,
527, 528, 529, 530, 531, 532, 533, 534, 535, 536, 537, 538, 539, 540, 541, 542, 543, 560, 565, 572,
573, 574, 575, 576, 578, 563, 564, 579, 580, 581, 582, 583, 584, 585, 3 (conv 2, rep 10), 4 (conv 2, rep 10), 5 (conv 1), 6 (conv 2, rep 10), 7 (conv 2, rep 10), 9 (conv 1),
15 (conv 1), 39, 68 (conv 2, rep 10), 91 (conv 2, rep 10), 94 (conv 1), 95 (conv 23), 96, 97 (conv 96), 100, 101, 102, 104 (conv 11), 106, 108 (conv 109), 109, 110 (conv 111), 111, 112, 113, 114,
115, 116 (conv 102), 119, 198, 146, 152 (conv 2, rep 10), 153 (conv 2, rep 10), 154 (conv 2, rep 10), 155 (conv 1), 156 (conv 12, rep 10), 172 (conv 2, rep 10), 178, 179, 180, 181, 182, 183, 184 (conv 12, rep 10), 185, 186,
187, 188, 189, 190, 195 (conv 112), 196 (conv 113), 197 (conv 114), 208, 231, 232 (conv 231), 233, 241 (conv 109), 252, 590, 591, 592, 613, 614, 615, 616,
611, 612, 593, 594, 595, 596, 597, 598, 599, 600, 601, 602, 603, 604, 605, 622, 623, 624, 625, 626,
627, 628, 629, 630, 631, 632, 637, 638, 636, 639, 663, 640, 652, 646, 647, 127, 660, 661, 665
"""

COMPILE_CAPS = {0: 6, 4: 0xEA, 5: 0x18, 7: 24, 8: 1, 9: 1, 15: 0x29, 16: 0x90, 17: 3, 18: 7, 19: 3, 21: 1,
                23: 0xCF, 26: 0x04, 27: 0x01, 31: 0x10, 34: 0x0C, 35: 0x20, 37: 0xB8, 39: 0x08, 40: 0x44,
                42: 0x05, 44: 0x3E, 52: 0x03}


def type_rows():
    rows = []
    for item in re.findall(r"\d+(?: \([^)]*\))?", TYPE_LIST):
        n = int(item.split()[0])
        conv = re.search(r"conv (\d+)", item)
        rep = re.search(r"rep (\d+)", item)
        rows.append((n, int(conv.group(1)) if conv else n, int(rep.group(1)) if rep else 1))
    assert len(rows) == 319
    assert sum(1 for r in rows if r[0] != r[1]) == 28
    assert sum(1 for r in rows if r[2] == 10) == 15
    return rows


def data_types_packet():
    caps = bytes(COMPILE_CAPS.get(i, 0) for i in range(53))
    rt = bytes([2, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0])
    body = bytes([0, 0, 2]) + (873).to_bytes(2, "little") * 2 + bytes([3])
    body += bytes([53]) + caps + bytes([11]) + rt
    for t, c, r in type_rows():
        body += t.to_bytes(2, "big") + c.to_bytes(2, "big") + r.to_bytes(2, "big") + b"\0\0"
    body += b"\0\0"
    n = len(body) + 8
    return n.to_bytes(4, "big") + bytes([6, 0, 0, 0]) + body


def cbc(key, data, encrypt):
    c = Cipher(algorithms.AES(key), modes.CBC(bytes(16)))
    if encrypt:
        p = padding.PKCS7(128).padder()
        data = p.update(data) + p.finalize()
        e = c.encryptor()
    else:
        e = c.decryptor()
    return e.update(data) + e.finalize()


class Counter:
    """The fixed random source of the tests: byte i of the stream is (7 i + 3) mod 256."""
    def __init__(self):
        self.i = 0

    def take(self, n):
        out = bytes((7 * (self.i + k) + 3) & 0xFF for k in range(n))
        self.i += n
        return out


def logon_vectors(out, name, verifier, password, vfr, server_part, vgen=4096, sder=3, csk_salt=None):
    pw = password.encode()
    rnd = Counter()
    if verifier == 18453:
        speedy = hashlib.pbkdf2_hmac("sha512", pw, vfr + b"AUTH_PBKDF2_SPEEDY_KEY", vgen, 64)
        pkey = hashlib.sha512(speedy + vfr).digest()[:32]
    else:
        pkey = hashlib.sha1(pw + vfr).digest() + bytes(4)
    sesskey = cbc(pkey, server_part, True)[: len(server_part)]  # the server sends whole blocks
    client = rnd.take(len(server_part))
    enc_client = cbc(pkey, client, True)
    if verifier == 18453:
        t = (client[:32].hex().upper() + server_part[:32].hex().upper()).encode()
        combo = hashlib.pbkdf2_hmac("sha512", t, csk_salt, sder, 32)
    else:
        x = bytes(a ^ b for a, b in zip(server_part[16:40], client[16:40]))
        combo = hashlib.md5(x[:16]).digest() + hashlib.md5(x[16:]).digest()[:8]
    out.append(f"{name}.vfr={vfr.hex().upper()}")
    out.append(f"{name}.sesskey={sesskey.hex().upper()}")
    out.append(f"{name}.server_part={server_part.hex().upper()}")
    out.append(f"{name}.encoded_client_key={enc_client.hex().upper()}")
    out.append(f"{name}.combo_key={combo.hex().upper()}")
    if verifier == 18453:
        out.append(f"{name}.csk_salt={csk_salt.hex().upper()}")
        speedy_ct = cbc(combo, rnd.take(16) + speedy, True)
        out.append(f"{name}.speedy_key={speedy_ct[:80].hex().upper()}")
        pw_ct = cbc(combo, rnd.take(16) + pw, True)
    else:
        pw_ct = cbc(combo, rnd.take(16) + pw, True)
    out.append(f"{name}.password={pw_ct.hex().upper()}")
    # What an honest server answers in phase two.
    proof = cbc(combo, bytes(range(16)) + b"SERVER_TO_CLIENT", True)
    out.append(f"{name}.server_response={proof.hex().upper()}")


def main():
    out = []
    out.append("data_types=" + data_types_packet().hex().upper())
    # The published verifier examples for the password epsilon.
    out.append("epsilon.11g=" + hashlib.sha1(b"epsilon" + bytes.fromhex("6271691FC55C1F56554A")).hexdigest().upper())
    salt12 = bytes.fromhex("EB4FDEC478FB7C7CBFBBAC57BA3EF22C")
    out.append("epsilon.12c=" + hashlib.pbkdf2_hmac("sha512", b"epsilon", salt12 + b"AUTH_PBKDF2_SPEEDY_KEY", 4096, 64).hex().upper())
    sp = hashlib.pbkdf2_hmac("sha512", b"epsilon", salt12 + b"AUTH_PBKDF2_SPEEDY_KEY", 4096, 64)
    out.append("epsilon.12c_key=" + hashlib.sha512(sp + salt12).digest()[:32].hex().upper())
    out.append("pbkdf2.a=" + hashlib.pbkdf2_hmac("sha512", b"password", b"salt", 1, 64).hex().upper())
    out.append("pbkdf2.b=" + hashlib.pbkdf2_hmac("sha512", b"passwordPASSWORDpassword", b"saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40).hex().upper())
    logon_vectors(out, "v11g", 6949, "tiger", bytes.fromhex("6271691FC55C1F56554A"), bytes((i * 5 + 1) & 0xFF for i in range(48)))
    logon_vectors(out, "v12c", 18453, "epsilon", salt12, bytes((i * 11 + 9) & 0xFF for i in range(32)),
                  vgen=4096, sder=3, csk_salt=bytes.fromhex("00112233445566778899AABBCCDDEEFF"))
    out_path = sys.argv[2] if len(sys.argv) > 2 and sys.argv[1] == "--out" else os.path.join(HERE, "vectors.txt")
    with open(out_path, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()

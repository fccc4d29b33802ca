#!/usr/bin/env python3
"""Writes number_vectors.txt: random decimals, their NUMBER images and their plain text,
computed with Python's decimal module, independently of the client's codec."""
import argparse
import random
from decimal import Decimal, getcontext

getcontext().prec = 80


def image(d: Decimal) -> bytes:
    if d == 0:
        return bytes([0x80])
    sign, digits, exp = d.normalize().as_tuple()
    digits = list(digits)
    point = len(digits) + exp  # value = 0.d1d2... * 10**point
    if point % 2:
        digits.insert(0, 0)
        point += 1
    if len(digits) % 2:
        digits.append(0)
    pairs = [digits[i] * 10 + digits[i + 1] for i in range(0, len(digits), 2)]
    exp_byte = 192 + point // 2
    if not sign:
        return bytes([exp_byte] + [p + 1 for p in pairs])
    out = [(~exp_byte) & 0xFF] + [101 - p for p in pairs]
    if len(digits) < 40:
        out.append(102)
    return bytes(out)


def plain(d: Decimal) -> str:
    t = format(d.normalize(), 'f')
    if t.startswith('-0.') or t.startswith('0.'):
        return t
    return t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--out', required=True)
    a = ap.parse_args()
    rnd = random.Random(20261216)
    lines = []
    for _ in range(2000):
        n = rnd.randint(1, 38)
        digits = str(rnd.randint(1, 9)) + ''.join(str(rnd.randint(0, 9)) for _ in range(n - 1))
        point = rnd.randint(-120, 120)
        sign = '-' if rnd.random() < 0.5 else ''
        d = Decimal(f'{sign}0.{digits}E{point}')
        text = format(d, 'E') if rnd.random() < 0.3 else format(d, 'f')
        lines.append(f'{text} {image(d).hex()} {plain(d)}')
    with open(a.out, 'w') as f:
        f.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()

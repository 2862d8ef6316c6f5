#!/usr/bin/python3
"""Four-decimal fixed-point text of 32-bit floats, from their exact values.

Usage: f32_decimal_oracle.py [--widened] < bits.txt > texts.txt

Each input line is one float's bit pattern as 8 hex digits; each output
line is that float's exact binary value rounded to four decimals with ties
to even, computed with Python's decimal module (no binary arithmetic is
involved after the bits are unpacked, so the answer is independent of the
code under test).

With --widened, each output line is instead the shortest text that reads
back as the float widened to 64 bits (Python's repr of the double), the
form a JSON writer gives a 32-bit value stored in a double: 0.7 becomes
0.699999988079071.
"""
import struct
import sys
from decimal import ROUND_HALF_EVEN, Decimal, getcontext

getcontext().prec = 200  # more than a float's 39 integer and 149 fraction digits need

QUANTUM = Decimal("0.0001")

WIDENED = sys.argv[1:] == ["--widened"]

for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    (value,) = struct.unpack(">f", bytes.fromhex(line))
    if WIDENED:
        sys.stdout.write(repr(value) + "\n")
        continue
    exact = Decimal(value)  # a float widened to a Python float is exact
    sys.stdout.write(f"{exact.quantize(QUANTUM, rounding=ROUND_HALF_EVEN):f}\n")

#!/usr/bin/python3
"""Four-decimal fixed-point text of 32-bit floats, from their exact values.

Usage: f32_decimal_oracle.py < bits.txt > texts.txt

Each input line is one float's bit pattern as 8 hex digits; each output
line is that float's exact binary value rounded to four decimals with ties
to even, computed with Python's decimal module (no binary arithmetic is
involved after the bits are unpacked, so the answer is independent of the
code under test).
"""
import struct
import sys
from decimal import ROUND_HALF_EVEN, Decimal, getcontext

getcontext().prec = 200  # more than a float's 39 integer and 149 fraction digits need

QUANTUM = Decimal("0.0001")

for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    (value,) = struct.unpack(">f", bytes.fromhex(line))
    exact = Decimal(value)  # a float widened to a Python float is exact
    sys.stdout.write(f"{exact.quantize(QUANTUM, rounding=ROUND_HALF_EVEN):f}\n")

#!/usr/bin/env python3
"""Encodes the speech frame table into the stored form speech/formant.cpp holds.

Reads the decoded table (69 rows of 19 integers) from the expected values in
tests/speech/formant_test.cpp and prints the 1311 signed 8-bit deltas: the values
divided by their column scale, taken column by column, as differences of one
running sum. Fails if a value is not a multiple of its scale or a delta does not
fit 8 bits.
"""
import re
import sys
from pathlib import Path

SCALES = [10, 10, 20, 10, 20, 10, 10] + [1] * 12

root = Path(__file__).resolve().parent.parent
text = (root / "tests/speech/formant_test.cpp").read_text()
block = text.split("// frame table begin")[1].split("// frame table end")[0]
rows = [[int(v) for v in m.group(1).split(",")]
        for m in re.finditer(r"\{([-\d,\s]+)\},\s*// \d+", block)]
if len(rows) != 69 or any(len(r) != 19 for r in rows):
    sys.exit("expected 69 rows of 19 values")

deltas, total = [], 0
for col, scale in enumerate(SCALES):
    for frame, row in enumerate(rows):
        if row[col] % scale:
            sys.exit(f"frame {frame} column {col}: {row[col]} is not a multiple of {scale}")
        q = row[col] // scale
        d = q - total
        if not -128 <= d <= 127:
            sys.exit(f"frame {frame} column {col}: delta {d} does not fit 8 bits")
        deltas.append(d)
        total = q

for i in range(0, len(deltas), 23):
    print("    " + ", ".join(str(d) for d in deltas[i:i + 23]) + ",")

"""Prints the expected values of tests/cpp/test_siphash.cpp: CPython's own hash of bytes 0, 1, ..,
n - 1 with hash randomisation off (PYTHONHASHSEED=0 makes the key all zero bits). Run it with a
CPython whose sys.hash_info.algorithm is the one wanted (siphash24 up to 3.10, siphash13 after):

    PYTHONHASHSEED=0 python3.10 tests/cpp/gen_siphash_vectors.py
"""

import os
import sys

assert os.environ.get("PYTHONHASHSEED") == "0", "run with PYTHONHASHSEED=0"
print("//", sys.hash_info.algorithm)
for n in list(range(1, 18)) + [20, 31, 32, 63]:
    print(f"{{{n}, 0x{hash(bytes(range(n))) & (2**64 - 1):016x}ULL}},")

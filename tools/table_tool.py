"""What the table generators share: exact integer helpers and the write-or-check entry point."""

import sys


def floor_log2(num, den):
    """floor(log2(num / den)) for positive integers."""
    r = num.bit_length() - den.bit_length()
    # Now 2^(r-1) < num/den < 2^(r+1); settle which side of 2^r it is on.
    if (num << -r if r < 0 else num) < (den << r if r > 0 else den):
        r -= 1
    return r


def write_or_check(argv, header, text, failures, summary, usage):
    """The generators' main: with --check, compares `text` with the checked-in `header` and
    reports the property `failures`; without arguments, writes the header unless a property
    failed. `summary` ends the line printed when the header is up to date."""
    for f in failures:
        print(f"property failed: {f}", file=sys.stderr)
    if len(argv) > 1 and argv[1] == "--check":
        current = header.read_text() if header.exists() else ""
        if current != text:
            print(f"{header} differs from the generator's output", file=sys.stderr)
            return 1
        if failures:
            return 1
        print(f"{header.name}: up to date, {summary}")
        return 0
    if len(argv) > 1:
        print(usage, file=sys.stderr)
        return 2
    if failures:
        return 1
    header.write_text(text)
    print(f"wrote {header}")
    return 0

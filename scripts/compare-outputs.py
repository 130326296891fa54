#!/usr/bin/python3
"""Compares two output trees of the demo (or any run) file by file.

Usage: scripts/compare-outputs.py <before dir> <after dir>

FITS files must match byte for byte once their DATE records (the time of
writing) are blanked; JPEG and every other file must match byte for byte.
Log files whose text names times or paths are listed but not compared.
Prints one line per difference and exits 1 when there is any, else 0.
"""
import os
import sys

FITS_ENDINGS = ('.fit', '.fits', '.fts')
# Texts that name the run's own times or directories.
VOLATILE_ENDINGS = ('.log',)


def without_dates(data):
    """The FITS bytes with every DATE record's value blanked."""
    out = bytearray(data)
    pos = 0
    while pos + 80 <= len(out):
        card = bytes(out[pos:pos + 80])
        if card.startswith(b'DATE    ='):
            out[pos + 10:pos + 80] = b' ' * 70
        pos += 80
    return bytes(out)


def files_below(root):
    found = set()
    for d, _, names in os.walk(root):
        for n in names:
            found.add(os.path.relpath(os.path.join(d, n), root))
    return found


def main():
    before, after = sys.argv[1], sys.argv[2]
    a, b = files_below(before), files_below(after)
    problems = [f'only in {before}: {f}' for f in sorted(a - b)]
    problems += [f'only in {after}: {f}' for f in sorted(b - a)]
    compared = 0
    for f in sorted(a & b):
        if f.endswith(VOLATILE_ENDINGS):
            continue
        x = open(os.path.join(before, f), 'rb').read()
        y = open(os.path.join(after, f), 'rb').read()
        if f.lower().endswith(FITS_ENDINGS):
            x, y = without_dates(x), without_dates(y)
        compared += 1
        if x != y:
            problems.append(f'differs: {f}')
    for p in problems:
        print(p)
    print(f'{compared} files compared, {len(problems)} differences')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())

#!/usr/bin/env python3
# Prints the table of code points from U+00A0 up that text_whitelist.h lets
# pass, from the Unicode character database Python carries: every assigned
# character but the controls (Cc), format characters (Cf, bidirectional
# overrides and isolates, tags, soft hyphen, zero-width characters), line and
# paragraph separators (Zl, Zp), surrogates (Cs), private use (Co) and
# unassigned code points and noncharacters (Cn).
#   tests/support/make_text_whitelist_table.py   (paste between the table's marks)
import unicodedata

DROPPED = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp"}


def allowed_ranges():
    ranges, start = [], None
    for point in range(0xA0, 0x110000):
        passes = unicodedata.category(chr(point)) not in DROPPED
        if passes and start is None:
            start = point
        elif not passes and start is not None:
            ranges.append((start, point - 1))
            start = None
    if start is not None:
        ranges.append((start, 0x10FFFF))
    return ranges


def main():
    print(f"    // Unicode {unicodedata.unidata_version}, by tests/support/make_text_whitelist_table.py")
    pairs = [f"{{0x{first:04X}, 0x{last:04X}}}," for first, last in allowed_ranges()]
    for at in range(0, len(pairs), 4):
        print("    " + " ".join(pairs[at:at + 4]))


main()

#!/usr/bin/env python3
"""Checks that unicode_tables.inc is what gen_unicode_tables.py writes, so the committed tables
and their generator cannot drift apart. Skipped (exit 77) under a Python whose Unicode
version differs from the one the tables were made from.

    check_unicode_tables.py GENERATOR TABLES
"""
import re
import subprocess
import sys
import unicodedata


def main():
    generator, tables = sys.argv[1], sys.argv[2]
    with open(tables, encoding="utf-8") as f:
        committed = f.read()
    made_from = re.search(r"\(Unicode ([0-9.]+)\)", committed.splitlines()[0]).group(1)
    if made_from != unicodedata.unidata_version:
        print("skipped: tables are from Unicode %s, this Python has %s"
              % (made_from, unicodedata.unidata_version))
        return 77
    fresh = subprocess.run([sys.executable, generator], check=True, capture_output=True,
                           text=True).stdout
    # The first line names the exact Python version; the tables are what must agree.
    if fresh.split("\n", 1)[1] != committed.split("\n", 1)[1]:
        print("%s differs from what %s writes; regenerate it" % (tables, generator))
        return 1
    print("tables match their generator")
    return 0


sys.exit(main())

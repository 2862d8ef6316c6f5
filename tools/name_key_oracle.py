#!/usr/bin/python3
"""Reference name keys, computed with Python's own Unicode tables.

Usage: name_key_oracle.py IN OUT

IN holds one JSON string per line; OUT receives the key of each, one JSON
string per line, in the same order. The key: lower-case; spell out œ, æ
and ß; decompose (NFKD) and drop the combining marks; turn every run of
characters other than a-z and 0-9 into one blank; trim.
"""
import json
import re
import sys
import unicodedata

_RUNS = re.compile(r"[^a-z0-9]+")


def name_key(text: str) -> str:
    s = text.lower()
    s = s.replace("œ", "oe").replace("æ", "ae").replace("ß", "ss")
    s = "".join(c for c in unicodedata.normalize("NFKD", s) if not unicodedata.combining(c))
    return _RUNS.sub(" ", s).strip(" ")


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8") as src, open(sys.argv[2], "w", encoding="utf-8") as dst:
        for line in src:
            dst.write(json.dumps(name_key(json.loads(line)), ensure_ascii=False) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

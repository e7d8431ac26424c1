#!/usr/bin/env python3
"""The "run" request against the field table of NETWORK.md.

The table is the one whose header starts "| Field | Fixed value | Format |
Example |": one row per field, the field's name in backticks in the first
column, a fixed value and a regular expression (each in backticks, or empty)
and an example. Checks that the request's query has exactly the table's
fields in the table's order, that every value is percent-encoded as the
document says (only A-Z a-z 0-9 - . _ ~ left as they are, upper-case
escapes), and that each decoded value, and each row's example, is the fixed
value or matches the format.

  report_fields_check.py --doc NETWORK.md --request '/dot?ptype=...'
"""
import argparse
import re
import sys
import urllib.parse

HEADER = re.compile(r"^\|\s*Field\s*\|\s*Fixed value\s*\|\s*Format\s*\|\s*Example\s*\|")
CODE = re.compile(r"^`([^`]*)`$")


def cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def code(cell, what, errors):
    """The text inside backticks, None for an empty cell."""
    if cell == "":
        return None
    m = CODE.match(cell)
    if not m:
        errors.append("%s %r is not in backticks" % (what, cell))
        return None
    return m.group(1)


def read_table(text, errors):
    lines = text.splitlines()
    start = next((i for i, line in enumerate(lines) if HEADER.match(line)), None)
    if start is None:
        errors.append("no field table (a header '| Field | Fixed value | Format | Example |')")
        return []
    rows = []
    for line in lines[start + 2:]:  # after the header and its rule
        if not line.startswith("|"):
            break
        c = cells(line)
        if len(c) < 4:
            errors.append("row %r has fewer than four columns" % line)
            continue
        name = code(c[0], "field name", errors)
        if name is None:
            errors.append("row %r names no field" % line)
            continue
        rows.append((name, code(c[1], name + ": fixed value", errors),
                     code(c[2], name + ": format", errors), code(c[3], name + ": example", errors)))
    return rows


def value_errors(name, value, fixed, form):
    if fixed is not None and value != fixed:
        return ["%s is %r, the document fixes %r" % (name, value, fixed)]
    if form is not None and not re.fullmatch(form, value):
        return ["%s is %r, which does not match the document's format %s" % (name, value, form)]
    return []


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--doc", required=True)
    ap.add_argument("--request", required=True, help="path and query of the captured GET")
    args = ap.parse_args()
    errors = []
    with open(args.doc, encoding="utf-8") as f:
        rows = read_table(f.read(), errors)
    for name, fixed, form, example in rows:
        if example is None:
            errors.append("%s: the document gives no example" % name)
        else:
            errors += ["document example: " + e for e in value_errors(name, example, fixed, form)]

    query = urllib.parse.urlsplit(args.request).query
    fields = [pair.partition("=") for pair in query.split("&")] if query else []
    sent = [name for name, _, _ in fields]
    documented = [row[0] for row in rows]
    for name in sent:
        if name not in documented:
            errors.append("the request has the field %r, which the document's table lacks" % name)
    for name in documented:
        if name not in sent:
            errors.append("the document's table has the field %r, which the request lacks" % name)
    if not errors and sent != documented:
        errors.append("field order: request %s, document %s" % (sent, documented))

    by_name = {row[0]: row for row in rows}
    for name, _, raw in fields:
        value = urllib.parse.unquote(raw, errors="strict")
        if urllib.parse.quote(value, safe="-._~") != raw:
            errors.append("%s=%s is not encoded as the document says" % (name, raw))
        if name in by_name:
            _, fixed, form, _ = by_name[name]
            found = value_errors(name, value, fixed, form)
            errors += found
            if not found:
                print("ok %s=%r" % (name, value))
    for e in errors:
        print("FAIL: " + e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())

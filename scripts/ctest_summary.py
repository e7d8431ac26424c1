#!/usr/bin/env python3
"""The results of ./run test, one record per configuration, and the summary.

    ctest_summary.py record DIR NAME --junit FILE --rc RC [--log FILE] [--note TEXT]
        a CTest run: RC is ctest's exit status, FILE its JUnit report; with
        --log, a run whose report is missing and whose log shows no test
        started is a failed build
    ctest_summary.py record DIR NAME --failed TEXT    failed before any test ran
    ctest_summary.py record DIR NAME --done TEXT      a step without tests, done
    ctest_summary.py report DIR NAME...
        one line per NAME in that order (a NAME without a record failed), then
        "N passed, N failed" over all of them; exits 1 when anything failed

A test counts as passed when it ran and passed, as skipped when CTest skipped
it on purpose (SKIP_RETURN_CODE, SKIP_REGULAR_EXPRESSION), not at all when
disabled, and as failed otherwise (a test that did not run fails).
"""
import argparse
import json
import os
import sys
import xml.etree.ElementTree as ET


def junit_counts(path):
    """(passed, failed, skipped) of a CTest JUnit report."""
    passed = failed = skipped = 0
    for case in ET.parse(path).getroot().iter("testcase"):
        status = case.get("status")
        if status == "run":
            passed += 1
        elif status == "disabled":
            continue
        elif status == "notrun" and any(
                m.get("message", "").startswith(("SKIP_RETURN_CODE", "SKIP_REGULAR"))
                for m in case.iter("skipped")):
            skipped += 1
        else:
            failed += 1
    return passed, failed, skipped


def tests_started(log):
    try:
        with open(log, encoding="utf-8", errors="replace") as f:
            return any(line.startswith("Test project ") for line in f)
    except OSError:
        return False


def evaluate(args):
    """The record of one configuration: its summary lines, counts and status."""
    if args.failed is not None:
        return {"lines": [f"{args.name}: {args.failed}"], "passed": 0, "failed": 1, "ok": False}
    if args.done is not None:
        return {"lines": [f"{args.name}: {args.done}"], "passed": 0, "failed": 0, "ok": True}
    note = f" [{args.note}]" if args.note else ""
    try:
        passed, failed, skipped = junit_counts(args.junit)
    except (OSError, ET.ParseError):
        if args.log and not tests_started(args.log):
            line = f"{args.name}: build failed"
        else:
            line = f"{args.name}: ctest did not finish (rc {args.rc})"
        return {"lines": [line + note], "passed": 0, "failed": 1, "ok": False}
    line = f"{args.name}: {passed} passed, {failed} failed"
    if skipped:
        line += f", {skipped} skipped"
    lines = [line + note]
    if passed + failed == 0:
        lines.append(f"{args.name}: no test ran")
        failed += 1
    return {"lines": lines, "passed": passed, "failed": failed, "ok": args.rc == 0 and failed == 0}


def record(args):
    os.makedirs(args.dir, exist_ok=True)
    entry = evaluate(args)
    path = os.path.join(args.dir, args.name + ".json")
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(entry, f)
    os.replace(path + ".tmp", path)
    return 0


def report(args):
    passed = failed = 0
    ok = True
    print("== summary ==")
    for name in args.names:
        try:
            with open(os.path.join(args.dir, name + ".json"), encoding="utf-8") as f:
                entry = json.load(f)
        except (OSError, ValueError):
            entry = {"lines": [f"{name}: no result"], "passed": 0, "failed": 1, "ok": False}
        for line in entry["lines"]:
            print(line)
        passed += entry["passed"]
        failed += entry["failed"]
        ok = ok and entry["ok"]
    print(f"{passed} passed, {failed} failed")
    return 0 if ok and failed == 0 else 1


def main(argv=None):
    parser = argparse.ArgumentParser(description="Results of ./run test and their summary.")
    sub = parser.add_subparsers(dest="command", required=True)
    rec = sub.add_parser("record")
    rec.add_argument("dir")
    rec.add_argument("name")
    how = rec.add_mutually_exclusive_group(required=True)
    how.add_argument("--junit")
    how.add_argument("--failed")
    how.add_argument("--done")
    rec.add_argument("--rc", type=int, default=0)
    rec.add_argument("--log")
    rec.add_argument("--note")
    rep = sub.add_parser("report")
    rep.add_argument("dir")
    rep.add_argument("names", nargs="+")
    args = parser.parse_args(argv)
    return record(args) if args.command == "record" else report(args)


if __name__ == "__main__":
    sys.exit(main())

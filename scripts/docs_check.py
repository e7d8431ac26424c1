#!/usr/bin/env python3
"""Each bound and timing has one home document; written elsewhere, it must
carry the same value.

Reads the Markdown documents of the checkout (the top folder and tools/) and
the comments of the public headers (include/PopMgr/), each as one text whose
lines are joined (a sentence may wrap). Every fact of FACTS names its home,
its value and the patterns that find it; each pattern's group `n` is the
number (digits, thousands grouped by spaces allowed), group `u` its unit.
The check fails when the home does not state the fact, or when any mention
anywhere gives another value.

  docs_check.py [--root DIR] [--list]
"""
import argparse
import collections
import glob
import os
import re
import sys

NUM = r"(?P<n>\d{1,3}(?:[ \u202f\u00a0]\d{3})+|\d+)"
TIME = NUM + r"\s?(?P<u>ms|s)\b"
UNITS = {
    "ms": 1, "s": 1000,
    "bytes": 1, "KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30,
    "units": 1, "characters": 1, "character": 1,
}
# The unit of a value that is no whole number of the fact's own.
BASE = {"ms": "ms", "s": "ms", "KiB": "bytes", "MiB": "bytes", "GiB": "bytes"}

# One mention: the fact, the document, the line, the value in the base unit,
# the text the pattern found, and where the number's last digit is (line, column).
Mention = collections.namedtuple("Mention", "fact doc line value text last_digit")


class Fact:
    def __init__(self, name, home, value, unit, patterns):
        self.name, self.home, self.unit = name, home, unit
        self.value = value * UNITS[unit]
        self.patterns = [re.compile(p) for p in patterns]

    def shown(self, base):
        if base % UNITS[self.unit]:
            return "%d %s" % (base, BASE.get(self.unit, self.unit))
        return "%d %s" % (base // UNITS[self.unit], self.unit)


FACTS = [
    Fact("the send queue's bound", "PROTOCOL.md", 256, "MiB", [
        r"queue bound\W+" + NUM + r"\s?(?P<u>MiB)",
        r"queue holds at most " + NUM + r"\s?(?P<u>MiB|bytes)",
        r"queue's bound(?: of)?\W+" + NUM + r"\s?(?P<u>MiB|bytes)",
        r"kSendQueueLimitBytes\W+" + NUM + r"\s?(?P<u>MiB|bytes)",
    ]),
    Fact("the time-out of one send", "PROTOCOL.md", 5000, "ms", [
        r"time-out of one send\W+" + TIME,
        r"(?:its|the|one full send)\s" + TIME + r"\)?\s(?:send\s)?time-out",
        r"send time-out\s\(" + TIME,
        r"send in flight(?:,|\s\()\s?" + TIME,
        r"SMTO_BLOCK,\s(?P<n>\d+)(?P<u>),",
        r"return within the " + TIME,
    ]),
    Fact("the pause after a frame that was not delivered", "PROTOCOL.md", 200, "ms", [
        r"pause after a frame[^|]*\|\s" + TIME,
        r"pause of " + TIME,
        r"pauses " + TIME,
        r"pauses one look interval\s\(" + TIME,
        r"try again every " + TIME,
    ]),
    Fact("the look for the popup manager's window", "PROTOCOL.md", 200, "ms", [
        r"at start-up\W+every " + TIME,
        r"looks? for (?:it|its window|the popup manager's window) every " + TIME,
        r"one per " + TIME,
    ]),
    Fact("the drain limit at shutdown", "PROTOCOL.md", 10000, "ms", [
        r"sending after UninitStub\W+until the queue is empty, at most " + TIME,
        r"drains? (?:the queue )?for at most " + TIME,
        r"drain limit\W{0,2}" + TIME,
        r"go on sending for at most " + TIME,
        r"queued to a live popup manager for at most " + TIME,
        r"drains for at most " + TIME,
        r"the " + TIME + r" drain\b",
    ]),
    Fact("the wait for a finished library thread to end", "include/PopMgr/IPopMgr.h", 1000, "ms", [
        r"the loader lock\) is given " + TIME,
        r"DllMain\) is given " + TIME,
        r"kThreadEndBoundMs\W+" + TIME,
        r"gives the system at most " + TIME + r" to end it",
        TIME + r" for each of the two threads",
        r"the " + TIME + r" bound of \"Threads:\"",
        r"\(" + TIME + r" and \d+ s bounds",
    ]),
    Fact("the wait for calls on other threads at shutdown", "include/PopMgr/IPopMgr.h", 5000, "ms", [
        r"calls on other threads are given " + TIME,
        r"is given 1 s, calls " + TIME,
        r"inside a call of the stub \(at most " + TIME,
        r"waits for them, up to its " + TIME,
        r"with that call counted: a " + TIME + r" wait",
        r"\(\d+ s and " + TIME + r" bounds",
    ]),
    Fact("the longest last UninitStub with a hung popup manager", "include/PopMgr/IPopMgr.h", 15000, "ms", [
        r"about " + TIME + r" at most with a hung popup manager",
        r"the design's bound, " + TIME,
        r"time-out, so " + TIME,
        r"hung popup manager / " + TIME + r" bound",
    ]),
    Fact("the buffer GetId and GetAgeStage write", "include/PopMgr/IPopMgr.h", 260, "units", [
        r"zero-filled buffer of " + NUM + r" \(capacity\) UTF-16 (?P<u>units)",
        r"all " + NUM + r" (?P<u>units)",
        r"capacity \(" + NUM + r"\) (?P<u>units)",
        r"zero-filled " + NUM + r"-(?P<u>character)",
        r"age stage that the host hands over is at most " + NUM + r" (?P<u>characters)",
    ]),
    Fact("the largest frame a receiver takes", "PROTOCOL.md", 2147483647, "bytes", [
        r"largest frame a receiver takes \(cbData\)\W+" + NUM + r" (?P<u>bytes)",
        r"fewer than 4 bytes; more than " + NUM + r" (?P<u>bytes)",
    ]),
    Fact("the largest frame the 32-bit DLL sends", "PROTOCOL.md", 268435448, "bytes", [
        r"largest frame the library sends[^|]*\|[^|]*: " + NUM + r" and \d+ (?P<u>bytes)",
    ]),
    Fact("the largest frame the 64-bit DLL sends", "PROTOCOL.md", 268435440, "bytes", [
        r"largest frame the library sends[^|]*\|[^|]*: \d+ and " + NUM + r" (?P<u>bytes)",
    ]),
    Fact("the peer's wait for its unsent events at the end", "TESTING-HOSTS.md", 10000, "ms", [
        r"events still unsent " + TIME + r" after the end began",
        r"waits \(at most " + TIME + r"\) until the events it queued",
    ]),
    Fact("the longest log message", "NETWORK.md", 511, "characters", [
        r"message longer than " + NUM + r" (?P<u>characters)",
    ]),
    Fact("the log file's size at which it is deleted", "NETWORK.md", 1, "GiB", [
        r"file larger than " + NUM + r"\s?(?P<u>GiB|MiB)",
    ]),
]

# What the check reads, relative to the root.
DOCUMENTS = ("*.md", "tools/**/*.md", "include/PopMgr/*.h")
COMMENT = re.compile(r"^\s*(?:/\*+|\*+/|\*|//+)\s?")


def documents(root):
    found = set()
    for pattern in DOCUMENTS:
        found.update(glob.glob(os.path.join(root, pattern), recursive=True))
    return sorted(os.path.relpath(p, root).replace(os.sep, "/") for p in found)


def flat_text(path):
    """The file as one line (comment markers of a header, backticks and
    emphasis removed, every run of spaces one), and for each of its
    characters where it stands in the file: (line, column), both from 1."""
    chars, where = [], []
    header = path.endswith(".h")
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            start = COMMENT.match(line).end() if header and COMMENT.match(line) else 0
            for i, c in [(-1, " ")] + list(enumerate(line))[start:]:
                if c in "`*" or (c.isspace() and (not chars or chars[-1] == " ")):
                    continue
                chars.append(" " if c.isspace() else c)
                where.append((number, i + 1))
    return "".join(chars), where


def mentions(root, facts=None):
    """Every Mention in the documents under root."""
    found, seen = [], set()
    for name in documents(root):
        text, where = flat_text(os.path.join(root, name))
        for fact in facts or FACTS:
            for pattern in fact.patterns:
                for m in pattern.finditer(text):
                    if (fact, name, m.start("n")) in seen:
                        continue
                    seen.add((fact, name, m.start("n")))
                    number = int(re.sub(r"\D", "", m.group("n")))
                    unit = m.group("u") if "u" in pattern.groupindex and m.group("u") else fact.unit
                    found.append(Mention(fact, name, where[m.start("n")][0], number * UNITS[unit],
                                         re.sub(r"\s+", " ", m.group(0)), where[m.end("n") - 1]))
    return found


def check(root, facts=None):
    """Every mention, and the failures, one text each."""
    found = mentions(root, facts)
    errors = []
    for fact in facts or FACTS:
        if not any(m.fact is fact and m.doc == fact.home for m in found):
            errors.append("%s states no %s, which is its home" % (fact.home, fact.name))
    for m in found:
        if m.value != m.fact.value:
            errors.append('%s:%d: %s is %s here ("%s"), %s in its home %s' %
                          (m.doc, m.line, m.fact.name, m.fact.shown(m.value), m.text,
                           m.fact.shown(m.fact.value), m.fact.home))
    return found, errors


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    ap.add_argument("--list", action="store_true", help="print every mention found")
    args = ap.parse_args()
    found, errors = check(os.path.abspath(args.root))
    if args.list:
        for m in found:
            print("%s:%d: %s = %s (%s)" % (m.doc, m.line, m.fact.name, m.fact.shown(m.value), m.text))
    for e in errors:
        print("docs: FAIL - " + e)
    if errors:
        print("docs: FAIL (%d)" % len(errors))
        return 1
    print("docs: PASS (%d facts, %d mentions in %d documents)" %
          (len(FACTS), len(found), len({m.doc for m in found})))
    return 0


if __name__ == "__main__":
    sys.exit(main())

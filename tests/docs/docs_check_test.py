#!/usr/bin/env python3
"""scripts/docs_check.py: a small tree of documents for the rules, and every
fact's mentions in this checkout's documents, each changed in turn.

    docs_check_test.py SOURCE_DIR
"""
import os
import shutil
import sys
import tempfile
import textwrap
import unittest

SOURCE = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else ".")
sys.path.insert(0, os.path.join(SOURCE, "scripts"))
import docs_check  # noqa: E402

QUEUE = next(f for f in docs_check.FACTS if f.name == "the send queue's bound")
DRAIN = next(f for f in docs_check.FACTS if f.name == "the drain limit at shutdown")


class Tree:
    """A throw-away root with the given documents."""

    def __init__(self, files):
        self.root = tempfile.mkdtemp(prefix="docs_check_")
        for name, text in files.items():
            path = os.path.join(self.root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(textwrap.dedent(text))

    def __enter__(self):
        return self.root

    def __exit__(self, *_):
        shutil.rmtree(self.root)


HOME = """\
    | constant | value |
    |---|---|
    | sending after `UninitStub` | until the queue is empty, at most 10000 ms |
    | queue bound | 256 MiB of queued frames |
    """


class Rules(unittest.TestCase):
    def test_another_value_elsewhere_fails_with_its_place_and_both_values(self):
        files = {"PROTOCOL.md": HOME,
                 "ARCHITECTURE.md": "The send\nqueue holds at most\n128 MiB; beyond it.\n"}
        with Tree(files) as root:
            _, errors = docs_check.check(root, [QUEUE, DRAIN])
        self.assertEqual(errors, [
            'ARCHITECTURE.md:3: the send queue\'s bound is 128 MiB here ("queue holds at most 128 MiB"), '
            '256 MiB in its home PROTOCOL.md'])

    def test_the_same_value_in_other_units_spellings_and_header_comments_passes(self):
        files = {"PROTOCOL.md": HOME,
                 "ROBUSTNESS.md": "It drains for at most 10 000 ms, the `drain limit` (10 s).\n",
                 "tools/sdk/GUIDE.md": "the send queue's bound of 268435456 bytes\n",
                 "include/PopMgr/IPopMgr.h": "/*\n * The queue holds at most\n * 256 MiB.\n */\n"}
        with Tree(files) as root:
            found, errors = docs_check.check(root, [QUEUE, DRAIN])
        self.assertEqual(errors, [])
        self.assertEqual(sorted((m.doc, m.line) for m in found),
                         [("PROTOCOL.md", 3), ("PROTOCOL.md", 4), ("ROBUSTNESS.md", 1), ("ROBUSTNESS.md", 1),
                          ("include/PopMgr/IPopMgr.h", 3), ("tools/sdk/GUIDE.md", 1)])

    def test_a_home_that_does_not_state_its_fact_fails(self):
        files = {"PROTOCOL.md": "| queue bound | 256 MiB |\n",
                 "ARCHITECTURE.md": "It drains for at most 10 s.\n"}
        with Tree(files) as root:
            _, errors = docs_check.check(root, [QUEUE, DRAIN])
        self.assertEqual(errors, ["PROTOCOL.md states no the drain limit at shutdown, which is its home"])

    def test_files_outside_the_documents_are_not_read(self):
        files = {"PROTOCOL.md": HOME, "src/channel/notes.md": "queue bound: 1 MiB\n",
                 "build/README.md": "queue bound: 1 MiB\n"}
        with Tree(files) as root:
            _, errors = docs_check.check(root, [QUEUE, DRAIN])
        self.assertEqual(errors, [])


class EveryMentionOfThisCheckout(unittest.TestCase):
    """Each fact's first mention in each document of the checkout, its number
    changed by one: the check must name that place."""

    def test_the_checkout_passes(self):
        found, errors = docs_check.check(SOURCE)
        self.assertEqual(errors, [])
        self.assertEqual({m.fact.name for m in found}, {f.name for f in docs_check.FACTS},
                         "a fact without a single mention")

    def test_each_changed_mention_fails_at_its_place(self):
        found, _ = docs_check.check(SOURCE)
        first = {}
        for m in found:
            first.setdefault((m.fact.name, m.doc), m)
        work = tempfile.mkdtemp(prefix="docs_check_")
        try:
            for name in docs_check.documents(SOURCE):
                os.makedirs(os.path.dirname(os.path.join(work, name)), exist_ok=True)
            for (fact, doc), m in sorted(first.items()):
                with self.subTest(fact=fact, doc=doc, line=m.line):
                    for name in docs_check.documents(SOURCE):
                        shutil.copy(os.path.join(SOURCE, name), os.path.join(work, name))
                    change_digit(os.path.join(work, doc), *m.last_digit)
                    _, errors = docs_check.check(work)
                    self.assertTrue(any(e.startswith("%s:%d: %s is " % (doc, m.line, fact)) for e in errors),
                                    "%s:%d changed, the check says %s" % (doc, m.line, errors))
        finally:
            shutil.rmtree(work)


def change_digit(path, line, column):
    """Adds one to the digit at (line, column) of the file, 9 becoming 8."""
    with open(path, encoding="utf-8") as f:
        lines = f.readlines()
    text = lines[line - 1]
    digit = int(text[column - 1])
    lines[line - 1] = text[:column - 1] + str(digit + 1 if digit < 9 else 8) + text[column:]
    with open(path, "w", encoding="utf-8") as f:
        f.writelines(lines)


if __name__ == "__main__":
    unittest.main()

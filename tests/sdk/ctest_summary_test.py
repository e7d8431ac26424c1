#!/usr/bin/env python3
"""scripts/ctest_summary.py against JUnit reports that this machine's CTest
writes for a small project with every kind of outcome.

    ctest_summary_test.py SOURCE_DIR
"""
import contextlib
import io
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, os.path.join(sys.argv.pop(1) if len(sys.argv) > 1 else ".", "scripts"))
import ctest_summary  # noqa: E402

# pass, fail, both kinds of skip, a disabled test, a missing program, and a
# test whose fixture failed (CTest does not run it).
PROJECT = textwrap.dedent("""\
    cmake_minimum_required(VERSION 3.25)
    project(outcomes NONE)
    enable_testing()
    add_test(NAME passes COMMAND ${CMAKE_COMMAND} -E true)
    add_test(NAME fails COMMAND ${CMAKE_COMMAND} -E false)
    add_test(NAME skips_by_code COMMAND ${CMAKE_COMMAND} -E env sh -c "exit 77")
    set_tests_properties(skips_by_code PROPERTIES SKIP_RETURN_CODE 77)
    add_test(NAME skips_by_text COMMAND ${CMAKE_COMMAND} -E echo "no device")
    set_tests_properties(skips_by_text PROPERTIES SKIP_REGULAR_EXPRESSION "no device")
    add_test(NAME is_disabled COMMAND ${CMAKE_COMMAND} -E true)
    set_tests_properties(is_disabled PROPERTIES DISABLED TRUE)
    add_test(NAME has_no_program COMMAND ${CMAKE_BINARY_DIR}/no-such-program)
    add_test(NAME setup_fails COMMAND ${CMAKE_COMMAND} -E false)
    set_tests_properties(setup_fails PROPERTIES FIXTURES_SETUP machine)
    add_test(NAME needs_setup COMMAND ${CMAKE_COMMAND} -E true)
    set_tests_properties(needs_setup PROPERTIES FIXTURES_REQUIRED machine)
""")


def run(*argv):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        rc = ctest_summary.main(list(argv))
    return rc, out.getvalue().splitlines()


class Summary(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="popmgr-summary-test.")
        cls.dir = cls.tmp.name
        src, build = os.path.join(cls.dir, "src"), os.path.join(cls.dir, "build")
        os.makedirs(src)
        with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
            f.write(PROJECT)
        subprocess.run(["cmake", "-S", src, "-B", build], check=True, capture_output=True, timeout=120)

        def ctest(name, *args):
            junit = os.path.join(cls.dir, name + ".xml")
            log = os.path.join(cls.dir, name + ".log")
            with open(log, "w") as f:
                rc = subprocess.run(["ctest", "--test-dir", build, "--output-junit", junit, *args],
                                    stdout=f, stderr=subprocess.STDOUT, timeout=120).returncode
            return junit, log, rc

        cls.all = ctest("all")
        cls.good = ctest("good", "-R", "^(passes|skips_by_text|is_disabled)$")
        cls.none = ctest("none", "-R", "^no-such-test$")
        cls.results = os.path.join(cls.dir, "results")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_counts_every_outcome_of_a_real_report(self):
        # The missing program and the test whose fixture failed count as failed.
        self.assertEqual(ctest_summary.junit_counts(self.all[0]), (1, 4, 2))

    def test_report_lists_each_configuration_in_order_and_totals_them(self):
        junit, log, rc = self.all
        self.assertNotEqual(rc, 0)
        run("record", self.results, "all", "--junit", junit, "--rc", str(rc), "--note", "tree a, 3 s")
        junit, log, rc = self.good
        self.assertEqual(rc, 0)
        run("record", self.results, "good", "--junit", junit, "--rc", "0")
        run("record", self.results, "lint", "--done", "built")
        rc, lines = run("report", self.results, "good", "all", "lint")
        self.assertEqual(lines, ["== summary ==", "good: 1 passed, 0 failed, 1 skipped",
                                 "all: 1 passed, 4 failed, 2 skipped [tree a, 3 s]", "lint: built",
                                 "2 passed, 4 failed"])
        self.assertEqual(rc, 1)
        rc, lines = run("report", self.results, "good", "lint")
        self.assertEqual((rc, lines[-1]), (0, "1 passed, 0 failed"))

    def test_each_way_of_failing_without_a_failed_test_is_counted_and_fails_the_run(self):
        missing = os.path.join(self.dir, "no-such-report.xml")
        cases = [
            # (record arguments, summary lines)
            (["--junit", self.good[0], "--rc", "8"], ["x: 1 passed, 0 failed, 1 skipped"]),
            (["--junit", self.none[0], "--rc", "0"], ["x: 0 passed, 0 failed", "x: no test ran"]),
            (["--junit", missing, "--rc", "2", "--log", self.all[1]], ["x: ctest did not finish (rc 2)"]),
            (["--junit", missing, "--rc", "1", "--log", missing], ["x: build failed"]),
            (["--failed", "no win64 prefix"], ["x: no win64 prefix"]),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                results = os.path.join(self.dir, "case")
                run("record", results, "x", *args)
                rc, lines = run("report", results, "x")
                self.assertEqual(lines[1:-1], expected)
                self.assertEqual(rc, 1)
        rc, lines = run("report", os.path.join(self.dir, "empty"), "gone")
        self.assertEqual((rc, lines[1:]), (1, ["gone: no result", "0 passed, 1 failed"]))


if __name__ == "__main__":
    unittest.main(verbosity=2)

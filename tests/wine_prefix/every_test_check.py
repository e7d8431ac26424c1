#!/usr/bin/env python3
"""Every test of a Windows tree but the fixture's own needs the Wine prefix
fixture and is told where the prefix is: a test defined where the fixture
does not reach would run in a throw-away prefix, or in none.

    every_test_check.py BUILD_DIR
"""
import json
import subprocess
import sys

OWN = {"wine_prefix_setup", "wine_prefix_cleanup", "wine_prefix_isolation", "wine_prefix_every_test"}


def main():
    build = sys.argv[1]
    listing = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], check=True,
                             capture_output=True, text=True, timeout=300)
    tests = json.loads(listing.stdout)["tests"]
    missing = []
    for test in tests:
        if test["name"] in OWN:
            continue
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        env = props.get("ENVIRONMENT_MODIFICATION", [])
        if "popmgr_wine_prefix" not in props.get("FIXTURES_REQUIRED", []) or \
                not any(e.startswith("POPMGR_FIXTURE_WINEPREFIX=set:") for e in env):
            missing.append(test["name"])
    print(f"{len(tests) - len(missing)} of {len(tests)} tests checked")
    if missing or len(tests) <= len(OWN):
        print("without the Wine prefix fixture:", " ".join(missing) or "(no other test listed)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

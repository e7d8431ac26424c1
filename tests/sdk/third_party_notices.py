#!/usr/bin/env python3
"""THIRD-PARTY-NOTICES against what the linker put into the shipped images.

Reads the linker map of each image (-Wl,-Map): every object it loaded and
every archive member it pulled in. Each input is classified by its path
(CLASSES: the first pattern that matches names its component; None is this
project's own code). Fails on an input no pattern classifies, and on a
component found in an image whose section in the notices ("Component:" line)
is missing or does not name that image in its "In:" line.

  third_party_notices.py --notices THIRD-PARTY-NOTICES IMAGE.map...
"""
import argparse
import os
import re
import sys

# The system DLLs whose import libraries (made from the MinGW-w64 run-time's
# export lists) the images link.
_SYSTEM_IMPORTS = ("kernel32|user32|advapi32|shell32|shlwapi|version|ole32|oleaut32|msvcrt|"
                   "wininet|urlmon|iphlpapi|netapi32|ws2_32|gdi32|ntdll")
_MINGW_LIB = r"/usr/(lib/gcc/)?(i686|x86_64)-w64-mingw32/(.*/)?lib/"
_GCC_LIB = r"/usr/lib/gcc/(i686|x86_64)-w64-mingw32/[^/]+/"

# (pattern over the input's path as the map names it, component). Relative
# paths are the build tree's own objects and libraries (the linker runs there).
CLASSES = [
    (r"^[^/]", None),
    (r"^dll stuff$", None),  # the linker's export directory and relocations
    (r"/libprotobuf(-lite)?\.a$", "libprotobuf"),
    (r"/libz\.a$", "zlib"),
    (r"/libabsl_\w+\.a$", "abseil"),
    (_GCC_LIB + r"libstdc\+\+\.a$", "libstdc++"),
    (_GCC_LIB + r"(libgcc|libgcc_eh)\.a$", "libgcc"),
    (_GCC_LIB + r"crt(begin|end)\.o$", "libgcc"),
    (_MINGW_LIB + r"lib(winpthread|pthread)\.a$", "winpthreads"),
    (_MINGW_LIB + r"(dll)?crt2\.o$", "MinGW-w64 runtime"),
    (_MINGW_LIB + r"lib(mingw32|mingwex|moldname)\.a$", "MinGW-w64 runtime"),
    (_MINGW_LIB + r"lib(" + _SYSTEM_IMPORTS + r")\.a$", "MinGW-w64 runtime"),
]


def linked_inputs(map_text):
    """Every object the link loaded: archive members and plain objects."""
    inputs = set(re.findall(r"(\S+\.a)\([^)\s]+\)", map_text))
    for path in re.findall(r"^LOAD (.+)$", map_text, re.M):
        if not path.endswith(".a"):  # an archive counts by its members
            inputs.add(path)
    return inputs


def classify(path, own_dirs):
    if any(path.startswith(d + "/") for d in own_dirs):
        return None
    for pattern, component in CLASSES:
        if re.search(pattern, path):
            return component
    raise LookupError(path)


def notices_sections(text):
    """{component: set of image names} from "Component:" and "In:" lines."""
    sections = {}
    current = None
    for line in text.splitlines():
        m = re.match(r"^Component: (.+)$", line)
        if m:
            current = [c.strip() for c in m.group(1).split(",")]
            for c in current:
                sections[c] = set()
            continue
        m = re.match(r"^In: (.+)$", line)
        if m and current:
            for c in current:
                sections[c] |= {i.strip() for i in m.group(1).split(",")}
            current = None
    return sections


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--notices", required=True)
    ap.add_argument("--own", action="append", default=[],
                    help="a folder of this project (source or build tree)")
    ap.add_argument("maps", nargs="+")
    args = ap.parse_args()
    with open(args.notices, encoding="utf-8") as f:
        sections = notices_sections(f.read())
    own_dirs = [os.path.abspath(d) for d in args.own]

    failures = []
    for map_path in args.maps:
        image = os.path.basename(map_path)[: -len(".map")]
        with open(map_path, encoding="utf-8", errors="replace") as f:
            inputs = linked_inputs(f.read())
        if not inputs:
            failures.append("%s: no linked input in %s" % (image, map_path))
        found = {}
        for path in sorted(inputs):
            try:
                component = classify(path, own_dirs)
            except LookupError:
                failures.append("%s: cannot classify linked input %s" % (image, path))
                continue
            if component:
                found.setdefault(component, path)
        print("%s: %s" % (image, ", ".join(sorted(found)) or "no third-party component"))
        for component, example in sorted(found.items()):
            if component not in sections:
                failures.append("%s: %s (%s) has no section in %s"
                                % (image, component, example, args.notices))
            elif image not in sections[component]:
                failures.append("%s: the section of %s does not name it in its 'In:' line"
                                % (image, component))
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

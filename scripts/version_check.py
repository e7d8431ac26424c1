#!/usr/bin/env python3
"""The one version of the SDK, checked where it appears.

  version_check.py --source DIR [--arch x86|x64] [--package FILE] [--releases FILE] [IMAGE...]
  version_check.py --source DIR --print      prints the version and nothing else

The version is POPMGR_VERSION_MAJOR.._BUILD of include/PopMgr/PopMgrVersion.h.
CHANGELOG.md's first entry (after "## Versions and compatibility") must be
headed "## VERSION", never "## Unreleased"; each IMAGE (the DLL,
the peer, the demo host) must carry it in its version resource, as numbers
(file and product version) and as text ("FileVersion", "ProductVersion");
--package names a PopMgrSubConfigVersion.cmake that must give it. With
--arch, a PopMgrSub.dll among the images must have the bytes that
releases.sha256 (or --releases FILE) records for VERSION and the
architecture, when it records them: a DLL whose bytes changed after its
version was released needs the next POPMGR_VERSION_BUILD. Prints one line per finding; exits 1 on any.
"""
import argparse
import hashlib
import os
import re
import struct
import sys

FIXED_SIGNATURE = 0xFEEF04BD


def header_version(source):
    text = open(os.path.join(source, "include", "PopMgr", "PopMgrVersion.h"), encoding="utf-8").read()
    parts = []
    for name in ("MAJOR", "MINOR", "PATCH", "BUILD"):
        match = re.search(r"^#define POPMGR_VERSION_%s (\d+)$" % name, text, re.MULTILINE)
        if not match:
            raise SystemExit("version: PopMgrVersion.h has no POPMGR_VERSION_%s" % name)
        parts.append(int(match.group(1)))
    return parts


def changelog_version(source):
    with open(os.path.join(source, "CHANGELOG.md"), encoding="utf-8") as changelog:
        for line in changelog:
            # The entries follow the section on what the numbers mean.
            if line.startswith("## ") and line.strip() != "## Versions and compatibility":
                return line[3:].strip()
    return None


def resource_versions(data):
    """The numeric file and product version and the FileVersion and
    ProductVersion texts of an image's version resource, or None."""
    # Each block: wLength, wValueLength, wType, its key, padding to 4 bytes, its value.
    key = "VS_VERSION_INFO\0".encode("utf-16-le")
    fixed_at = (6 + len(key) + 3) & ~3
    at = data.find(key)
    while at >= 0:
        # The text may appear elsewhere in the image: the block is where a
        # fixed information follows it.
        length = struct.unpack_from("<H", data, at - 6)[0] if at >= 6 else 0
        block = data[at - 6:at - 6 + length]
        if len(block) >= fixed_at + 24 and struct.unpack_from("<I", block, fixed_at)[0] == FIXED_SIGNATURE:
            break
        at = data.find(key, at + 2)
    if at < 0:
        return None
    _, _, ms, ls, pms, pls = struct.unpack_from("<6I", block, fixed_at)
    numbers = ([ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF], [pms >> 16, pms & 0xFFFF, pls >> 16, pls & 0xFFFF])
    texts = {}
    for name in ("FileVersion", "ProductVersion"):
        encoded = (name + "\0").encode("utf-16-le")
        at = block.find(encoded)
        # The blocks start at 4-byte boundaries of the resource.
        while at >= 0 and (at - 6) % 4:
            at = block.find(encoded, at + 2)
        if at < 6:
            continue
        value_length = struct.unpack_from("<H", block, at - 4)[0]
        value_at = (at - 6) + ((6 + len(encoded) + 3) & ~3)
        texts[name] = block[value_at:value_at + 2 * value_length].decode("utf-16-le", "replace").rstrip("\0")
    return numbers, texts


def release_findings(version, arch, dll_bytes, records):
    """What the release record says of this DLL; `records` are its lines."""
    findings = []
    digest = hashlib.sha256(dll_bytes).hexdigest()
    for line in records:
        fields = line.split("#", 1)[0].split()
        if len(fields) != 3 or fields[0] != version or fields[1] != arch:
            continue
        if fields[2].lower() != digest:
            findings.append("PopMgrSub.dll (%s) differs from the released %s (sha256 %s, recorded %s): "
                            "a change of the DLL's bytes needs the next POPMGR_VERSION_BUILD" %
                            (arch, version, digest, fields[2]))
    return findings


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True)
    parser.add_argument("--arch", choices=("x86", "x64"))
    parser.add_argument("--package")
    parser.add_argument("--releases")
    parser.add_argument("--print", action="store_true")
    parser.add_argument("image", nargs="*")
    args = parser.parse_args()

    parts = header_version(args.source)
    version = ".".join(map(str, parts))
    if args.print:
        print(version)
        return 0
    findings = []
    top = changelog_version(args.source)
    if top != version:
        findings.append("CHANGELOG.md's first entry is '## %s', not '## %s'" % (top, version))
    if args.package:
        text = open(args.package, encoding="utf-8").read()
        if not re.search(r'set\(PACKAGE_VERSION "%s"\)' % re.escape(version), text):
            findings.append("%s does not give PACKAGE_VERSION %s" % (args.package, version))
    records_path = args.releases or os.path.join(args.source, "releases.sha256")
    records = open(records_path, encoding="utf-8").read().splitlines() if os.path.exists(records_path) else []
    for image in args.image:
        name = os.path.basename(image)
        data = open(image, "rb").read()
        found = resource_versions(data)
        if found is None:
            findings.append("%s has no version resource" % name)
            continue
        numbers, texts = found
        if numbers != (parts, parts):
            findings.append("%s: file version %s, product version %s, not %s" %
                            (name, ".".join(map(str, numbers[0])), ".".join(map(str, numbers[1])), version))
        for key in ("FileVersion", "ProductVersion"):
            if texts.get(key) != version:
                findings.append("%s: %s is '%s', not '%s'" % (name, key, texts.get(key), version))
        if args.arch and name.lower() == "popmgrsub.dll":
            findings.extend(release_findings(version, args.arch, data, records))
    for finding in findings:
        print("version: FAIL - " + finding)
    if findings:
        return 1
    print("version: %s in PopMgrVersion.h, CHANGELOG.md%s%s" %
          (version, ", the package" if args.package else "",
           "".join(", " + os.path.basename(i) for i in args.image)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

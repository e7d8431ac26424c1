#!/usr/bin/env python3
"""Compiler launcher: runs the compilation, then empties the command line of
the CodeView build record (LF_BUILDINFO) in the object it wrote.

  codeview_build_record.py COMPILER ARGS...   (CMAKE_<LANG>_COMPILER_LAUNCHER)
  codeview_build_record.py --object FILE.obj

clang 14 records its whole -cc1 command line there, file prefix maps and
include folders with their absolute paths; the PDB the linker makes from the
objects would then differ between two checkouts. The record's other fields
(the compilation folder, the compiler, the source file) are kept. The types'
section is written in place, shorter, and the bytes it no longer uses are
zeroed; type indices do not move, since every record stays.
"""

import struct
import subprocess
import sys

LF_BUILDINFO = 0x1603
LF_STRING_ID = 0x1605
CV_SIGNATURE_C13 = 4
BUILD_INFO_COMMAND_LINE = 4
FIRST_TYPE_INDEX = 0x1000


class Error(Exception):
    pass


def records(section):
    """(kind, body) of each type record of a .debug$T section."""
    if struct.unpack_from("<I", section, 0)[0] != CV_SIGNATURE_C13:
        raise Error("a .debug$T section without the CodeView signature")
    at = 4
    out = []
    while at + 4 <= len(section):
        length, kind = struct.unpack_from("<HH", section, at)
        if length < 2 or at + 2 + length > len(section):
            raise Error(f"a type record cut short at offset {at}")
        out.append([kind, section[at + 4:at + 2 + length]])
        at += 2 + length
    return out


def encode(recs):
    out = bytearray(struct.pack("<I", CV_SIGNATURE_C13))
    for kind, body in recs:
        record = struct.pack("<H", kind) + body
        pad = -(len(record) + 2) % 4  # LF_PAD3, LF_PAD2, LF_PAD1
        record += bytes(0xF0 + n for n in range(pad, 0, -1))
        out += struct.pack("<H", len(record)) + record
    return bytes(out)


def without_command_line(section):
    recs = records(section)
    for kind, body in recs:
        if kind != LF_BUILDINFO:
            continue
        count = struct.unpack_from("<H", body, 0)[0]
        if count <= BUILD_INFO_COMMAND_LINE:
            continue
        index = struct.unpack_from("<I", body, 2 + 4 * BUILD_INFO_COMMAND_LINE)[0]
        slot = index - FIRST_TYPE_INDEX
        if not 0 <= slot < len(recs) or recs[slot][0] != LF_STRING_ID:
            raise Error(f"the build record's command line 0x{index:x} is not a string record")
        recs[slot][1] = recs[slot][1][:4] + b"\0"  # the substring list, an empty text
    # Every record's padding is rewritten: strip what the compiler put after the text.
    for rec in recs:
        if rec[0] == LF_STRING_ID:
            rec[1] = rec[1][:rec[1].index(b"\0", 4) + 1]
    return encode(recs)


def rewrite(path):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    machine, nsections = struct.unpack_from("<HH", data, 0)
    if machine not in (0x14C, 0x8664):
        raise Error(f"{path} is not an x86 or x64 COFF object (machine 0x{machine:x})")
    optional = struct.unpack_from("<H", data, 16)[0]
    for i in range(nsections):
        header = 20 + optional + 40 * i
        if bytes(data[header:header + 8]).rstrip(b"\0") != b".debug$T":
            continue
        size, at = struct.unpack_from("<II", data, header + 16)
        if struct.unpack_from("<H", data, header + 32)[0]:
            raise Error(f"{path}: a .debug$T section with relocations")
        new = without_command_line(bytes(data[at:at + size]))
        if len(new) > size:
            raise Error(f"{path}: the rewritten .debug$T section grew")
        data[at:at + size] = new + bytes(size - len(new))
        struct.pack_into("<I", data, header + 16, len(new))
    with open(path, "wb") as f:
        f.write(data)


def output_of(args):
    if "-c" not in args:
        return None
    for i, arg in enumerate(args):
        if arg == "-o" and i + 1 < len(args):
            return args[i + 1]
        if arg.startswith("-o") and len(arg) > 2:
            return arg[2:]
    return None


def main(argv):
    try:
        if len(argv) == 3 and argv[1] == "--object":
            rewrite(argv[2])
            return 0
        if len(argv) < 2:
            print(__doc__, file=sys.stderr)
            return 2
        rc = subprocess.call(argv[1:])
        obj = output_of(argv[2:])
        if rc == 0 and obj and obj.endswith((".obj", ".o")):
            rewrite(obj)
        return rc
    except (Error, OSError) as e:
        print(f"codeview_build_record: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))

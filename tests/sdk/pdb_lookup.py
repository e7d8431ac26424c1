#!/usr/bin/env python3
"""The procedure and the source line a PDB gives an address of its image, read
from llvm-pdbutil's dump of the PDB alone (section headers, procedures, line
tables), as a debugger maps a module offset:

  pdb_lookup.py [--pdbutil PROGRAM] FILE.pdb RVA
  prints: PROCEDURE<TAB>FILE:LINE   (the outermost procedure: inlined calls
          are in the inline sites, not in the line tables)
"""

import argparse
import re
import subprocess
import sys


def dump(pdbutil, pdb, *what):
    out = subprocess.run([pdbutil, "dump", *what, pdb], check=True, capture_output=True).stdout
    return out.decode("utf-8", "replace")


def section_offset(pdbutil, pdb, rva):
    """(section number, offset in it) of an address relative to the image base."""
    text = dump(pdbutil, pdb, "-section-headers")
    for number, size, address in re.findall(
            r"SECTION HEADER #(\d+)\n.*? name\n\s*([0-9A-F]+) virtual size\n\s*([0-9A-F]+) virtual address",
            text):
        start = int(address, 16)
        if start <= rva < start + int(size, 16):
            return int(number), rva - start
    sys.exit(f"pdb_lookup: 0x{rva:x} is in no section of {pdb}")


def procedure(pdbutil, pdb, section, offset):
    """(module index, name) of the procedure whose code holds the address."""
    module = None
    name = None
    for line in dump(pdbutil, pdb, "-symbols").splitlines():
        m = re.match(r"\s*Mod (\d+) \|", line)
        if m:
            module = int(m.group(1))
            continue
        m = re.search(r"S_[GL]PROC32(?:_ID)? \[size = \d+\] `(.*)`$", line)
        if m:
            name = m.group(1)
            continue
        m = re.search(r"addr = (\d{4}):(\d+), code size = (\d+)", line)
        if m and name is not None:
            start = int(m.group(2))
            if int(m.group(1)) == section and start <= offset < start + int(m.group(3)):
                return module, name
            name = None
    sys.exit(f"pdb_lookup: no procedure of {pdb} holds {section:04X}:{offset:08X}")


def source_line(pdbutil, pdb, module, section, offset):
    """FILE:LINE of the last line entry at or before the address in its block."""
    source = None
    best = None
    inside = False
    for line in dump(pdbutil, pdb, "-l", f"-modi={module}").splitlines():
        m = re.match(r"\s*(\S.*) \((?:MD5|SHA1|SHA256|None)\b", line)
        if m:
            source = m.group(1)
            continue
        m = re.match(r"\s*([0-9A-F]{4}):([0-9A-F]{8})-([0-9A-F]{8}), line/addr entries", line)
        if m:
            inside = (int(m.group(1), 16) == section and
                      int(m.group(2), 16) <= offset <= int(m.group(3), 16))
            continue
        if inside:
            for number, address in re.findall(r"(\d+) ([0-9A-F]{8})", line):
                address = int(address, 16)
                if address <= offset and (best is None or address >= best[0]):
                    best = (address, f"{source}:{number}")
    if best is None:
        sys.exit(f"pdb_lookup: no line of module {module} covers {section:04X}:{offset:08X}")
    return best[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pdbutil", default="llvm-pdbutil")
    parser.add_argument("pdb")
    parser.add_argument("rva", type=lambda text: int(text, 0))
    args = parser.parse_args()
    section, offset = section_offset(args.pdbutil, args.pdb, args.rva)
    module, name = procedure(args.pdbutil, args.pdb, section, offset)
    print(f"{name}\t{source_line(args.pdbutil, args.pdb, module, section, offset)}")


if __name__ == "__main__":
    main()

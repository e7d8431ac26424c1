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
    """(module index, name, start offset, inline sites) of the procedure whose
    code holds the address; the inline sites, [inlinee id, name, annotations],
    are those whose code holds it, outermost first."""
    module = current = found = None
    stack = []
    sites = []
    for line in dump(pdbutil, pdb, "-symbols").splitlines():
        m = re.match(r"\s*Mod (\d+) \|", line)
        if m:
            module = int(m.group(1))
            continue
        m = re.search(r"\| S_[GL]PROC32(?:_ID)? \[size = \d+\] `(.*)`$", line)
        if m:
            if found:
                break
            current = [module, m.group(1), None]
            continue
        m = re.search(r"addr = (\d{4}):(\d+), code size = (\d+)", line)
        if m and current and current[2] is None:
            current[2] = start = int(m.group(2))
            if int(m.group(1)) == section and start <= offset < start + int(m.group(3)):
                found = current
            continue
        if not found:
            continue
        m = re.search(r"inlinee = (0x[0-9A-F]+) \((.*)\), parent = \d+, end = \d+", line)
        if m:
            stack.append([int(m.group(1), 16), m.group(2), []])
        elif re.match(r"\s+[0-9A-F]{2,}\s+(code|line) ", line) and stack:
            stack[-1][2].append(line.split(None, 1)[1])
        elif "| S_INLINESITE_END" in line:
            chain = [site for site in stack if rows_line(site[2], offset - found[2]) is not None]
            if len(chain) == len(stack) and len(chain) > len(sites):
                sites = chain
            stack.pop()
    if not found:
        sys.exit(f"pdb_lookup: no procedure of {pdb} holds {section:04X}:{offset:08X}")
    return found[0], found[1], found[2], sites


def rows_line(annotations, at):
    """The line offset that an inline site's binary annotations give a code
    offset of its procedure, or None when none of its code ranges holds it."""
    rows = []
    line = 0
    for text in annotations:
        end = re.match(r"code end 0x([0-9A-F]+)", text)
        if end:
            if rows:
                rows[-1][1] = int(end.group(1), 16)
            continue
        moved = re.search(r"line (-?\d+)", text)
        if moved:
            line = int(moved.group(1))
        code = re.match(r"code 0x([0-9A-F]+)", text)
        if code:
            rows.append([int(code.group(1), 16), None, line])
    for i, row in enumerate(rows):
        if row[1] is None and i + 1 < len(rows):
            row[1] = rows[i + 1][0]
        if row[1] is not None and row[0] <= at < row[1]:
            return row[2]
    return None


def inlinee_lines(pdbutil, pdb, module):
    """inlinee id -> (first line, file) of the module's inlined functions."""
    out = {}
    for m in re.finditer(r"^\s*0x([0-9A-F]+) \|\s*(\d+) \| (.*?) \((?:MD5|SHA1|SHA256|None|no checksum)",
                         dump(pdbutil, pdb, "-il", f"-modi={module}"), re.MULTILINE):
        out[int(m.group(1), 16)] = (int(m.group(2)), m.group(3))
    return out


def source_line(pdbutil, pdb, module, section, offset):
    """FILE:LINE of the last line entry at or before the address in its block."""
    source = None
    best = None
    inside = False
    for line in dump(pdbutil, pdb, "-l", f"-modi={module}").splitlines():
        m = re.match(r"\s*(\S.*) \((?:MD5|SHA1|SHA256|None|no checksum)", line)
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
    module, name, start, sites = procedure(args.pdbutil, args.pdb, section, offset)
    frames = [(name, source_line(args.pdbutil, args.pdb, module, section, offset))]
    first_lines = inlinee_lines(args.pdbutil, args.pdb, module)
    for inlinee, inlined_name, annotations in sites:
        base, source = first_lines[inlinee]
        frames.append((inlined_name, f"{source}:{base + rows_line(annotations, offset - start)}"))
    for frame in reversed(frames):
        print(f"  {frame[0]} at {frame[1]}")


if __name__ == "__main__":
    main()

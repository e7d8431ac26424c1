#!/usr/bin/env python3
"""The POSIX threading calls a DLL's inputs make against its thread layer.

Reads the DLL's linker map (-Wl,-Map): every object the link loaded and every
archive member it pulled in (the project's libraries, libprotobuf, libstdc++,
libgcc, the MinGW-w64 runtime). Each input's undefined threading symbols are
set against the global ones the layer's object defines. Prints one line per
call that the layer lacks, with the inputs that want it; also fails when the
toolchain's thread library (winpthreads) is linked at all.

  thread_layer_check.py check --map M --layer OBJ --nm NM [--prefix=_] [--dir D]
      the check alone (a CTest entry); on success the calls and their users
  thread_layer_check.py link --nm NM [--prefix=_] -- LINK COMMAND...
      runs the link command (a link launcher, in the link's folder); when it
      fails, the check's lines follow the linker's. The map is the command's
      -Wl,-Map=, the layer its object named dll_threads.cpp.obj.
"""
import argparse
import os
import re
import subprocess
import sys
from collections import defaultdict

# The names the layer stands in for: POSIX threads, semaphores, the
# scheduler, the clocks and sleeps, and winpthreads' own helpers.
THREADING = re.compile(r"^(_?pthread_\w+|sem_\w+|sched_\w+|clock_\w+|nanosleep|nanosleep64)$")
THREAD_LIBRARY = re.compile(r"/lib(winpthread|pthread)\.a$")


def linked_inputs(map_text):
    """(objects, {archive: set of members}) that the link loaded."""
    archives = defaultdict(set)
    head = map_text.split("\nLinker script and memory map", 1)[0]
    for archive, member in re.findall(r"^(\S+\.a)\(([^)\s]+)\)$", head, re.M):
        archives[archive].add(member)
    objects = [p for p in re.findall(r"^LOAD (.+)$", map_text, re.M)
               if not p.endswith((".a", ".def", ".res")) and p != "dll stuff"]  # the linker's own
    return objects, archives


def c_name(symbol, prefix):
    if symbol.startswith("__imp_"):
        symbol = symbol[len("__imp_"):]
    if prefix and symbol.startswith(prefix):
        symbol = symbol[len(prefix):]
    return symbol


def nm_lines(nm, path, *options):
    out = subprocess.run([nm, "-A", "-P", *options, path], capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(f"{nm} {path}: {out.stderr.strip()}")
    return out.stdout.splitlines()


def wanted_calls(objects, archives, nm, prefix, base):
    """{call: sorted list of inputs that reference it}."""
    wanted = defaultdict(set)

    def note(name, symbol):
        call = c_name(symbol, prefix)
        if THREADING.match(call):
            wanted[call].add(name)

    for obj in objects:
        for line in nm_lines(nm, os.path.join(base, obj), "-u"):
            note(obj, line.split(": ", 1)[1].split()[0])
    for archive, members in archives.items():
        for line in nm_lines(nm, os.path.join(base, archive), "-u"):
            m = re.match(r"^.*\[([^\]]+)\]: (\S+) ", line)
            if m and m.group(1) in members:
                note(f"{os.path.basename(archive)}({m.group(1)})", m.group(2))
    return {call: sorted(users) for call, users in wanted.items()}


def layer_calls(nm, layer, prefix):
    calls = set()
    for line in nm_lines(nm, layer, "-g", "--defined-only"):
        fields = line.split(": ", 1)[1].split()
        if fields[1] in "TDBR":
            calls.add(c_name(fields[0], prefix))
    return calls


def check(args):
    """The failure lines (empty when every call is the layer's) and the calls."""
    with open(args.map, encoding="utf-8", errors="replace") as f:
        map_text = f.read()
    objects, archives = linked_inputs(map_text)
    layer = os.path.join(args.dir, args.layer)
    image = os.path.basename(args.map).removesuffix(".map")
    problems = []
    for archive in sorted(archives):
        if THREAD_LIBRARY.search(archive):
            members = ", ".join(sorted(archives[archive]))
            problems.append(f"{image}: the toolchain's thread library is linked in "
                            f"({os.path.basename(archive)}: {members}); link the DLL with -no-pthread")
    objects = [o for o in objects if os.path.normpath(os.path.join(args.dir, o)) != os.path.normpath(layer)]
    wanted = wanted_calls(objects, archives, args.nm, args.prefix, args.dir)
    defined = layer_calls(args.nm, layer, args.prefix)
    for call in sorted(set(wanted) - defined):
        problems.append(f"{image}: {call} is not in the thread layer (src/platform/win32/dll_threads.cpp); "
                        f"wanted by {', '.join(wanted[call])}")
    return problems, wanted, defined


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=["check", "link"])
    parser.add_argument("--map")
    parser.add_argument("--layer", help="the thread layer's object")
    parser.add_argument("--nm", required=True)
    parser.add_argument("--prefix", default="", help="the C symbol prefix (_ on x86)")
    parser.add_argument("--dir", default=".", help="where the map's relative paths start")
    argv = sys.argv[1:]
    command = argv[argv.index("--") + 1:] if "--" in argv else []
    args = parser.parse_args(argv[:len(argv) - len(command) - (1 if "--" in argv else 0)])

    if args.mode == "link":
        for arg in command:
            if arg.startswith("-Wl,-Map="):
                args.map = arg[len("-Wl,-Map="):]
            elif arg.endswith("/dll_threads.cpp.obj") and not args.layer:
                args.layer = arg
        if args.map and os.path.exists(args.map):
            os.remove(args.map)  # a failed link's check reads this link's map only
        rc = subprocess.run(command).returncode
        if rc != 0 and args.map and args.layer and os.path.exists(args.map):
            try:
                problems, _, _ = check(args)
            except (OSError, RuntimeError) as e:
                problems = [f"thread layer check: {e}"]
            for line in problems:
                print(line, file=sys.stderr)
        return rc

    if not args.map or not args.layer:
        parser.error("check needs --map and --layer")
    problems, wanted, defined = check(args)
    for call in sorted(wanted):
        if call in defined:
            print(f"{call}: {', '.join(wanted[call])}")
    unused = sorted(defined - set(wanted))
    if unused:
        print(f"defined, wanted by no input of this link: {', '.join(unused)}")
    for line in problems:
        print(line)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

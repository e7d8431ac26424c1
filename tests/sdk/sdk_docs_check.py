#!/usr/bin/env python3
"""The SDK's documents name only what the SDK holds.

Reads every Markdown document at the root of a laid-out SDK (README.md, the
guide, first) and checks each file, folder and command it names:

- a link's target is a file of the SDK, and its #anchor a heading there;
- a path in code (inline or a fenced block, hex blocks aside) that starts
  with SDK/ (also SDK\\), with a top folder of the SDK or with PopMgr/ (the
  include form), or that is a top-level file of the SDK, exists in it
  (ARCH stands for each architecture laid out; x86 or x64 for one that is
  not laid out is read as one that is);
- any other path in code names no file of the source tree that the SDK does
  not ship (by its path or its file name) and no folder of the source tree
  that the SDK lacks; a document, CMake file, schema, script or export list
  (and a PopMgr header) it names by its file name alone is in the SDK;
- every --option given to a program of the SDK's bin/ that is not a Windows
  program appears in that program's --help.

  sdk_docs_check.py --sdk SDK_DIR --source SOURCE_DIR --arch x86 [--arch x64]
"""
import argparse
import os
import re
import subprocess
import sys

ARCHES = ("x86", "x64")
# What makes a word of code a path when it holds no slash.
PATH_SUFFIXES = (".md", ".h", ".c", ".cpp", ".cc", ".cmake", ".txt", ".proto", ".dll", ".exe",
                 ".lib", ".a", ".def", ".sh", ".py", ".json", ".in", ".rc", ".debug", ".map")
# Kinds of file that only the SDK provides: a name of one of them must be in
# it (programs, sources and system DLLs may be the host's own).
SDK_KINDS = (".md", ".cmake", ".proto", ".py", ".sh", ".def", ".debug")
# Characters that end a word of code.
SPLIT = re.compile(r"[\s\"'`(),;<>|\[\]{}=]+")
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^\s*```(\S*)")


def slug(heading):
    """The anchor a Markdown renderer gives a heading."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def headings(path):
    anchors, fenced = set(), False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if FENCE.match(line):
                fenced = not fenced
            elif not fenced and line.startswith("#"):
                anchors.add(slug(line.lstrip("#")))
    return anchors


def tree_files(root, skip=()):
    """Files and folders under root, as paths relative to it."""
    files, folders = set(), set()
    for here, dirs, names in os.walk(root):
        rel = os.path.relpath(here, root)
        dirs[:] = [d for d in dirs if not (rel == "." and (d in skip or d.startswith(".")))]
        for d in dirs:
            folders.add(os.path.normpath(os.path.join(rel, d)).replace(os.sep, "/"))
        for n in names:
            files.add(os.path.normpath(os.path.join(rel, n)).replace(os.sep, "/"))
    return files, folders


def code_lines(path):
    """(line number, text) of every piece of code: the lines of fenced blocks
    (hex blocks aside) and inline spans, also those that wrap a line."""
    fence, prose, found = None, [], []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            m = FENCE.match(line)
            if m:
                fence = None if fence is not None else m.group(1)
                prose.append("\n")
            elif fence is not None:
                if fence != "hex":
                    found.append((number, line))
                prose.append("\n")
            else:
                prose.append(line)
    text = "".join(prose)
    for m in re.finditer(r"`([^`]+)`", text):
        found.append((text.count("\n", 0, m.start()) + 1, m.group(1)))
    return sorted(found)


# What `dist.sh --pdb` adds to an SDK; the layout checked here is the default one.
PDB_LAYOUT = {"bin/ARCH/clang/PopMgrSub.dll", "bin/ARCH/clang/PopMgrSub.pdb"}


class Sdk:
    def __init__(self, root, source, arches):
        self.root = root
        self.arches = arches
        self.files, self.folders = tree_files(root)
        self.names = {os.path.basename(f) for f in self.files}
        self.top = {p.split("/")[0] for p in self.files | self.folders}
        src_files, src_folders = tree_files(source, skip={"build", "dist"})
        self.source_files = src_files
        self.source_names = {os.path.basename(f) for f in src_files}
        # The build's and the layout's own folders are the project's too.
        self.source_top = ({p for p in src_folders if "/" not in p} | {"build", "dist"}) - self.top
        self.helps = {}

    def expand(self, path):
        """The SDK paths a documented path stands for."""
        parts = path.split("/")
        variants = [[]]
        for part in parts:
            if part == "ARCH":
                choices = self.arches
            elif part in ARCHES and part not in self.arches:
                choices = self.arches[:1]
            else:
                choices = [part]
            variants = [v + [c] for v in variants for c in choices]
        return ["/".join(v) for v in variants]

    def has(self, path):
        path = path.rstrip("/")
        if path in PDB_LAYOUT:
            return True
        return all(p in self.files or p in self.folders for p in self.expand(path))

    def sdk_path(self, word):
        """The SDK path a word of code names, or None when it names none."""
        if "SDK/" in word:
            return word[word.index("SDK/") + 4:]
        first = word.split("/")[0]
        if "/" in word and first in self.top:
            return word
        if word.startswith("PopMgr/"):
            return "include/" + word
        if "/" not in word and word in self.top:
            return word
        return None

    def outside(self, word):
        """What of the source tree, missing from the SDK, a word names."""
        if not ("/" in word or word.endswith(PATH_SUFFIXES)):
            return None
        path = re.sub(r"^(\./)+", "", word)
        if not path:
            return None
        if path.split("/")[0] in self.source_top:
            return "in %s/, a folder of the sources" % path.split("/")[0]
        if "/" in path:
            if any(f == path or f.endswith("/" + path) for f in self.source_files):
                return "a file of the sources"
        elif path in self.source_names and path not in self.names:
            return "a file of the sources"
        name = os.path.basename(path)
        if name not in self.names and (name.endswith(SDK_KINDS) or
                                       (name.startswith(("IPopMgr", "PopMgr")) and name.endswith(".h"))):
            return "a file"
        return None

    def help_text(self, program):
        if program not in self.helps:
            try:
                run = subprocess.run([os.path.join(self.root, program), "--help"], capture_output=True,
                                     text=True, timeout=60)
                self.helps[program] = (run.returncode, run.stdout + run.stderr)
            except OSError as e:
                self.helps[program] = (1, str(e))
        return self.helps[program]


def words_of(text):
    """The words of a piece of code, a path's backslashes as slashes."""
    return [w for w in SPLIT.split(text.replace("\\", "/")) if w]


def skipped(word):
    """Words that are no path of anyone's: options, variables, other machines' paths."""
    return (word.startswith(("-", "%", "$", "/", "HK", "http:", "https:")) or "…" in word or
            "..." in word or re.match(r"^[A-Za-z]:/", word) is not None)


def check_options(sdk, program, text, where, errors):
    """--options after an SDK program in one piece of code."""
    words = SPLIT.split(text.replace("\\", "/"))
    start = next((i for i, w in enumerate(words) if sdk.sdk_path(w) == program), None)
    if start is None:
        return
    options, skip_next = [], False
    for w in words[start + 1:]:
        if skip_next:
            skip_next = False
            continue
        if w.endswith(".exe") or w in ("<", "|"):
            break
        if w.startswith("--"):
            options.append(w)
            skip_next = w == "--peer-arg"  # the peer's option, not the runner's
    if not options:
        return
    rc, help_text = sdk.help_text(program)
    if rc != 0:
        errors.append("%s: %s --help fails (exit %d): %s" % (where, program, rc, help_text.strip()[:200]))
        return
    for option in options:
        if option != "--help" and not re.search(r"(^|[\s\[,|])%s\b" % re.escape(option), help_text):
            errors.append("%s: %s has no option %s (its --help does not name it)" % (where, program, option))


def check_document(sdk, name, errors):
    path = os.path.join(sdk.root, name)
    named = 0
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for number, line in enumerate(text.splitlines(), 1):
        for target in LINK.findall(line):
            if re.match(r"^[a-z]+:", target):
                continue
            file_part, _, anchor = target.partition("#")
            where = "%s:%d" % (name, number)
            named += 1
            doc = file_part or name
            if not sdk.has(doc):
                errors.append("%s links to %s, which is not in the SDK" % (where, file_part))
            elif anchor and doc.endswith(".md") and anchor not in headings(os.path.join(sdk.root, doc)):
                errors.append("%s links to %s#%s, which has no such heading" % (where, doc, anchor))
    for number, code in code_lines(path):
        where = "%s:%d" % (name, number)
        for word in words_of(code):
            if skipped(word) and "SDK/" not in word:
                continue
            word = re.sub(r"\+0x[0-9a-fA-F]+$", "", word).rstrip(".:")
            target = sdk.sdk_path(word)
            if target is not None:
                named += 1
                if not sdk.has(target):
                    errors.append("%s names %s, which is not in the SDK" % (where, word))
                elif target.startswith("bin/") and not target.endswith((".exe", ".dll", ".debug", "/")):
                    check_options(sdk, target, code, where, errors)
                continue
            what = sdk.outside(word)
            if what:
                errors.append("%s names %s, %s that the SDK does not ship" % (where, word, what))
    return named


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sdk", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--arch", action="append", choices=ARCHES, required=True)
    args = ap.parse_args()
    sdk = Sdk(os.path.abspath(args.sdk), os.path.abspath(args.source), args.arch)
    errors = []
    documents = sorted(f for f in sdk.files if "/" not in f and f.endswith(".md"))
    if "README.md" not in documents:
        errors.append("the SDK has no README.md")
    documents.sort(key=lambda d: d != "README.md")
    for name in documents:
        named = check_document(sdk, name, errors)
        print("docs: %s names %d files and commands of the SDK" % (name, named))
    for e in errors:
        print("docs: FAIL - " + e)
    if errors:
        print("docs: FAIL (%d)" % len(errors))
        return 1
    print("docs: PASS (%s)" % ", ".join(documents))
    return 0


if __name__ == "__main__":
    sys.exit(main())

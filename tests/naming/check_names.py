#!/usr/bin/env python3
"""Names in the library's sources (src/, include/) as ARCHITECTURE.md's
"Naming" section says, where a look at the text can tell:

- variables, parameters and fields are camelCase: no snake_case name is
  declared or used unqualified;
- members take `m_`, globals `g_`, class statics `s_`, thread-locals `t_`,
  each followed by one camelCase word (`m_queueLock`, not `m_queue_lock`);
- fields of a struct take no `m_` prefix.

    check_names.py ROOT   exit 1, one line a name, when any is out of style

Names called (`memcpy_s(`), reached through `.`, `->` or `::` (Windows'
structure fields, the standard library's), naming a namespace, or ending in
`_t` (C's types) are not the library's own choice and are not looked at.
"""
import os
import re
import sys

# Names something outside dictates, each with what dictates it.
SPELLED_OUTSIDE = {
    "static_singleton_base": "the product's own base class",
    "value_type": "stands in for a standard type's member",
    "popmgr_cpuid": "a C symbol of the CPUID assembly",
    "popmgr_cpuid_insn": "a C symbol of the CPUID assembly",
    "popmgr_cpuid_fault": "a C symbol of the CPUID assembly",
}
KEYWORDS = {"static_cast", "reinterpret_cast", "const_cast", "dynamic_cast", "thread_local",
            "static_assert"}
# Structs whose members keep the product's own m_ names.
PRODUCT_RECORDS = {"CClient", "CStatisticBaseInfo"}

SOURCE_DIRS = ("src", "include")
SUFFIXES = (".h", ".c", ".cc", ".cpp")

_LITERAL = re.compile(
    r'//[^\n]*|/\*.*?\*/|(?:u8|[uUL])?R"([^(\s]*)\(.*?\)\1"'
    r'|(?:u8|[uUL])?"(?:\\.|[^"\\\n])*"|(?:u8|[uUL])?\'(?:\\.|[^\'\\\n])*\'', re.S)
_DIRECTIVE = re.compile(r"^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", re.M)
_ATTRIBUTE = re.compile(r"__attribute__\s*\(\((?:[^()]|\([^()]*\))*\)\)")
# offsetof(TYPE, field) names a field of someone else's structure.
_OFFSETOF = re.compile(r"\boffsetof\s*\([^()]*\)")
_IDENT = re.compile(r"\b[A-Za-z_]\w*\b")
_SNAKE = re.compile(r"[a-z][a-z0-9]*_\w*")
_PREFIXED = re.compile(r"[mgst]_[A-Za-z0-9]+")
_STRUCT = re.compile(r"\bstruct\s+(?:alignas\s*\([^)]*\)\s*)?(\w+)\s*(?:final\s*)?(?::[^{;()]*)?\{")
_FIELD = re.compile(r"\b(m_\w+)\s*(?:=|;|\{|\[|,|:(?!:))")


def _blank(match):
    """The match as spaces, its line breaks kept."""
    return re.sub(r"[^\n]", " ", match.group(0))


def code_of(text):
    """The text without comments, literals, preprocessor lines and
    attributes, every line where it was."""
    text = _LITERAL.sub(_blank, text)
    text = _DIRECTIVE.sub(_blank, text)
    text = _ATTRIBUTE.sub(_blank, text)
    return _OFFSETOF.sub(_blank, text)


def _line(code, pos):
    return code.count("\n", 0, pos) + 1


def _out_of_style(name):
    if not _SNAKE.fullmatch(name):
        return False
    if _PREFIXED.fullmatch(name) or name.endswith("_t"):
        return False
    return name not in SPELLED_OUTSIDE and name not in KEYWORDS


def snake_names(code):
    """(line, name) of every snake_case name the code chooses itself."""
    found = []
    for match in _IDENT.finditer(code):
        name = match.group(0)
        if not _out_of_style(name):
            continue
        before = code[: match.start()].rstrip()
        after = code[match.end():].lstrip()
        if before.endswith((".", "->", "::")) or re.search(r"\bnamespace$|\bnamespace \w+ =$", before):
            continue
        if after.startswith("(") or after.startswith("::"):
            continue
        found.append((_line(code, match.start()), name))
    return found


def _top_level(body):
    """The body with every brace-enclosed part blanked (function bodies,
    nested types, initialisers)."""
    out, depth = [], 0
    for ch in body:
        if ch == "}":
            depth -= 1
        out.append(ch if depth == 0 or ch == "\n" else " ")
        if ch == "{":
            depth += 1
    return "".join(out)


def prefixed_fields(code):
    """(line, struct, field) of every m_ field of a struct."""
    found = []
    for match in _STRUCT.finditer(code):
        depth, end = 1, match.end()
        while depth and end < len(code):
            depth += {"{": 1, "}": -1}.get(code[end], 0)
            end += 1
        if match.group(1) in PRODUCT_RECORDS:
            continue
        body = _top_level(code[match.end(): end - 1])
        for field in _FIELD.finditer(body):
            found.append((_line(code, match.end() + field.start()), match.group(1),
                          field.group(1)))
    return found


def sources(root):
    for folder in SOURCE_DIRS:
        for base, dirs, files in os.walk(os.path.join(root, folder)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SUFFIXES):
                    yield os.path.join(base, name)


def check(root):
    """One message a name out of style, in file and line order."""
    messages = []
    for path in sources(root):
        with open(path, encoding="utf-8") as f:
            code = code_of(f.read())
        rel = os.path.relpath(path, root)
        found = [(line, f"'{name}' is snake_case; variables, parameters and fields are camelCase")
                 for line, name in snake_names(code)]
        found += [(line, f"struct '{struct}' has the field '{field}'; fields of a struct take no m_")
                  for line, struct, field in prefixed_fields(code)]
        messages += [f"{rel}:{line}: {text}" for line, text in sorted(found, key=lambda item: item[0])]
    return messages


def main(argv):
    if len(argv) != 2:
        print("usage: check_names.py ROOT", file=sys.stderr)
        return 2
    messages = check(argv[1])
    for message in messages:
        print(f"check_names: {message}")
    if messages:
        print(f"check_names: {len(messages)} names out of style (ARCHITECTURE.md, Naming)")
        return 1
    print(f"check_names: {sum(1 for _ in sources(argv[1]))} files, every name in style")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

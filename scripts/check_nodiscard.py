#!/usr/bin/env python3
"""Every function declared in a public header that returns a Result must be
[[nodiscard]], so that no caller drops a failure without saying so.

Usage: check_nodiscard.py [--fix] DIR...

Scans the public headers under each DIR: the .h files with a directory
named "include" in their path (a DIR that is itself such a directory
counts whole). Prints each declaration that returns a
Result (a `Result<...>` of any namespace) without [[nodiscard]] as
FILE:LINE: NAME and exits 1 when there is one. With --fix, puts
[[nodiscard]] in front of each such declaration instead.

The reading is a light one, enough for this code base: comments and string
literals are blanked, braces are sorted into scopes (namespace, class,
struct, union, enum, extern) and bodies (functions and the like), and only
declarations at scope level count, so a local variable in an inline body is
never taken for a function.
"""
import pathlib
import re
import sys

SPECIFIERS = {"static", "inline", "virtual", "constexpr", "friend", "explicit", "extern", "consteval"}
RESULT = re.compile(r"\b((?:[A-Za-z_]\w*::)*Result)\s*<")
NAME = re.compile(r"\s*((?:[A-Za-z_]\w*::)*(?:operator\s*[^\s(]+|~?[A-Za-z_]\w*))\s*\(")
SCOPE_WORDS = re.compile(r"\b(namespace|class|struct|union|enum)\b|\bextern\s*$")


def blank(text):
    """The text with comments and string and character literals replaced by
    blanks, newlines kept, so that offsets and line numbers stay."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i) if m else -1
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "'" and i > 0 and text[i - 1].isalnum():
            out.append(c)  # a digit separator: 65'536
            i += 1
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            if j < n and text[j] == c:
                j += 1
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def matching(text, i, bracket, partner, step):
    """The offset of the `partner` that matches the `bracket` at offset i,
    looking forward (step 1) or back (step -1); -1 when a `;`, `{` or `}`
    comes first or the text ends."""
    depth = 0
    while 0 <= i < len(text):
        c = text[i]
        if c == bracket:
            depth += 1
        elif c == partner:
            depth -= 1
            if depth == 0:
                return i
        elif c in ";{}":
            return -1
        i += step
    return -1


def closing_angle(text, i):
    """The offset just past the `>` that closes the `<` at offset i."""
    end = matching(text, i, "<", ">", 1)
    return end + 1 if end >= 0 else -1


def at_scope_level(text):
    """For each offset, whether it lies in no function body (only in
    namespaces, classes and the like)."""
    flags = bytearray(len(text))
    stack = []  # True for a scope brace, False for a body brace
    start = 0  # where the text before the next brace begins
    for i, c in enumerate(text):
        flags[i] = all(stack)
        if c == "{":
            head = text[start:i]
            is_scope = bool(SCOPE_WORDS.search(head)) and "(" not in head.split("=")[-1] and all(stack)
            stack.append(is_scope)
            start = i + 1
        elif c == "}":
            if stack:
                stack.pop()
            start = i + 1
        elif c == ";":
            start = i + 1
    return flags


def after_requires_clause(text, k):
    """Whether the `)` just before offset k closes the parenthesised
    condition of a `requires` clause."""
    start = matching(text, k - 1, ")", "(", -1)
    return start >= 0 and re.search(r"\brequires\s*$", text[:start]) is not None


def declaration_start(text, i):
    """Where the declaration whose return type begins at offset i starts:
    before its specifiers, after a template head and attributes. Also
    whether [[nodiscard]] is among the attributes there. None when the
    Result is not a return type of a declaration (a template argument, a
    cast)."""
    j = i
    has_nodiscard = False
    while True:
        k = j
        while k > 0 and text[k - 1].isspace():
            k -= 1
        m = re.search(r"([A-Za-z_]\w*)$", text[:k])
        if m and m.group(1) in SPECIFIERS:
            j = m.start()
            continue
        if text[:k].endswith("]]"):
            open_at = text.rfind("[[", 0, k)
            if open_at < 0:
                return None, False
            if "nodiscard" in text[open_at:k]:
                has_nodiscard = True
            j = open_at
            continue
        break
    k = j
    while k > 0 and text[k - 1].isspace():
        k -= 1
    before = text[k - 1] if k > 0 else ";"
    # A declaration follows a statement, a scope's opening or closing brace,
    # an access label, a template head or a template's requires-clause.
    if before == ")" and after_requires_clause(text, k):
        return j, has_nodiscard
    if before in ";{}:>":
        if before == ":" and text[:k].endswith("::"):
            return None, False
        return j, has_nodiscard
    return None, False


def findings(path):
    raw = path.read_text(encoding="utf-8")
    text = blank(raw)
    scope = at_scope_level(text)
    out = []
    for m in RESULT.finditer(text):
        if not scope[m.start()]:
            continue
        end = closing_angle(text, m.end() - 1)
        if end < 0:
            continue
        name = NAME.match(text, end)
        if not name:
            continue  # a variable, a type alias, a cast or a template argument
        start, has_nodiscard = declaration_start(text, m.start())
        if start is None or has_nodiscard:
            continue
        line = text.count("\n", 0, m.start()) + 1
        out.append((start, line, name.group(1)))
    return raw, out


def main(argv):
    fix = "--fix" in argv
    dirs = [a for a in argv if a != "--fix"]
    if not dirs:
        print(__doc__, file=sys.stderr)
        return 2
    missing = 0
    scanned = 0
    for d in dirs:
        root = pathlib.Path(d)
        for path in sorted(root.rglob("*.h")):
            if "include" not in path.parts:
                continue
            scanned += 1
            raw, found = findings(path)
            if not found:
                continue
            if fix:
                for start, _, _ in sorted(found, reverse=True):
                    raw = raw[:start] + "[[nodiscard]] " + raw[start:]
                path.write_text(raw, encoding="utf-8")
                print(f"{path}: {len(found)} declarations marked")
                continue
            for _, line, name in found:
                print(f"{path}:{line}: {name} returns a Result without [[nodiscard]]")
            missing += len(found)
    if scanned == 0:
        print("no public header found under " + " ".join(dirs), file=sys.stderr)
        return 2
    if missing:
        print(f"{missing} declarations return a Result without [[nodiscard]]")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""Removes the hand-kept trace calls from C++ sources: traced(X) becomes X.

A failure records where it was made, so a caller no longer names itself on
the way up. Run with files or folders; folders are searched for .cpp/.h/.inc.
Prints the files it changed. Safe to run again: it finds nothing the second time.
"""
import os
import re
import sys

CALL = re.compile(r"\btraced\(")


def closing(text, start):
    """Index of the ")" matching the "(" just before start, skipping strings and chars."""
    depth = 1
    i = start
    while i < len(text):
        c = text[i]
        if c in "\"'":
            i += 1
            while i < len(text) and text[i] != c:
                i += 2 if text[i] == "\\" else 1
        elif c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0:
                return i
        i += 1
    raise ValueError("unbalanced traced( at offset %d" % start)


def untrace(text):
    out = []
    pos = 0
    while True:
        m = CALL.search(text, pos)
        if not m:
            out.append(text[pos:])
            return "".join(out)
        # A definition or declaration of traced itself stays for the reader to remove.
        before = text[max(0, m.start() - 40):m.start()]
        if re.search(r"Result<T>\s*$", before):
            out.append(text[pos:m.end()])
            pos = m.end()
            continue
        end = closing(text, m.end())
        out.append(text[pos:m.start()])
        # Nested traced(traced(x)) unwraps fully.
        inner = untrace(text[m.end():end])
        # return std::move(local) would be a redundant move: a returned local moves anyway.
        moved = re.fullmatch(r"std::move\((\w+)\)", inner)
        if moved and re.search(r"\breturn\s*$", text[:m.start()]):
            inner = moved.group(1)
        out.append(inner)
        pos = end + 1


def sources(paths):
    for p in paths:
        if os.path.isdir(p):
            for base, _, names in os.walk(p):
                for n in sorted(names):
                    if n.endswith((".cpp", ".h", ".inc")):
                        yield os.path.join(base, n)
        else:
            yield p


def main(paths):
    for path in sources(paths):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        new = untrace(text)
        if new != text:
            with open(path + ".untrace", "w", encoding="utf-8") as f:
                f.write(new)
            os.replace(path + ".untrace", path)
            print(path)


if __name__ == "__main__":
    main(sys.argv[1:] or ["src"])

#!/usr/bin/env python3
"""Makes a man page from a template and the README's own text, so that the page says what the README says.

    readme2man.py --readme README.md --version 1.1.0 TEMPLATE OUTPUT

The template is roff. Its line "@VERSION@" parts are replaced by the version, and each line

    @include KIND "SECTION" "START" [drop "SENTENCE-START"]... [strip "TEXT"]...

by a piece of the README's section SECTION (the heading's text, any level) rendered as roff:

    paragraph  the paragraph that starts with START
    table      the table whose header row starts with START: one tagged paragraph per row
    block      the fenced code block whose first line starts with START
    list       the bulleted list whose first item starts with START

"drop" leaves out the paragraph's sentences that start with the given text; "strip" removes the given
text wherever it occurs (before rendering). A piece that is not found, or a drop or strip that matches
nothing, is an error: the page cannot silently lose what the README no longer says.
"""
import argparse
import re
import shlex
import sys


class Missing(Exception):
    pass


def sections(readme):
    """{heading text: [lines of the section, up to the next heading of any level]}"""
    out, current, fenced = {}, None, False
    for line in readme.splitlines():
        if line.startswith("```"):
            fenced = not fenced
        m = None if fenced else re.match(r"^#+ (.*)$", line)
        if m:
            current = m.group(1).strip()
            out[current] = []
        elif current is not None:
            out[current].append(line)
    return out


def blocks(lines):
    """The section's blocks: ("code", lines), ("table", lines), ("list", lines), ("para", lines)."""
    result, i = [], 0
    while i < len(lines):
        line = lines[i]
        if not line.strip() or line.startswith("<!--"):
            i += 1
        elif line.startswith("```"):
            j = i + 1
            while j < len(lines) and not lines[j].startswith("```"):
                j += 1
            result.append(("code", lines[i + 1:j]))
            i = j + 1
        else:
            kind = "table" if line.startswith("|") else "list" if line.startswith("- ") else "para"
            j = i + 1
            while j < len(lines) and lines[j].strip() and not lines[j].startswith("```"):
                if kind == "para" and (lines[j].startswith("|") or lines[j].startswith("- ")):
                    break
                j += 1
            result.append((kind, lines[i:j]))
            i = j
    return result


def escape(text):
    return text.replace("\\", "\\e")


def inline(text):
    """Markdown inline text as roff: code and strong as bold, links as their text."""
    out, pos = [], 0
    for m in re.finditer(r"`([^`]+)`|\*\*([^*]+)\*\*|\[([^\]]+)\]\([^)]*\)", text):
        out.append(escape(text[pos:m.start()]))
        if m.group(1) is not None:
            out.append("\\fB" + escape(m.group(1)).replace("-", "\\-") + "\\fR")
        elif m.group(2) is not None:
            out.append("\\fB" + inline(m.group(2)) + "\\fR")
        else:
            out.append(inline(m.group(3)))
        pos = m.end()
    out.append(escape(text[pos:]))
    return "".join(out)


def text_line(text):
    """One roff text line: a leading control character is made literal."""
    return "\\&" + text if text[:1] in (".", "'") else text


def cells(row):
    return [c.strip() for c in row.strip().strip("|").split("|")]


def render(kind, lines, drops):
    if kind == "code":
        body = [text_line(escape(l)) for l in lines]
        return [".PP", ".RS 4", ".nf"] + body + [".fi", ".RE"]
    if kind == "table":
        head, rows = cells(lines[0]), [cells(r) for r in lines[2:]]
        out = []
        for row in rows:
            if len(row) == 2:
                body = inline(row[1])
            else:
                body = "; ".join(f"{h}: {inline(c)}" for h, c in zip(head[1:], row[1:]))
            out += [".TP", text_line(inline(row[0])), text_line(body)]
        return out
    if kind == "list":
        items, out = [], []
        for l in lines:
            if l.startswith("- "):
                items.append(l[2:].strip())
            else:
                items[-1] += " " + l.strip()
        for item in items:
            out += [".IP \\(bu 2", text_line(inline(item))]
        return out
    text = " ".join(l.strip() for l in lines)
    if drops:
        sentences = re.split(r"(?<=[.:])\s+(?=[`A-Z(])", text)
        kept = [s for s in sentences if not any(s.startswith(d) for d in drops)]
        text = " ".join(kept)
    return [".PP", text_line(inline(text))]


def include(args, secs):
    kind, section, start, rest = args[0], args[1], args[2], args[3:]
    drops, strips = [], []
    while rest:
        if len(rest) < 2 or rest[0] not in ("drop", "strip"):
            raise Missing(f"bad directive arguments {rest}")
        (drops if rest[0] == "drop" else strips).append(rest[1])
        rest = rest[2:]
    if section not in secs:
        raise Missing(f'no section "{section}"')
    want = {"paragraph": "para", "table": "table", "block": "code", "list": "list"}[kind]
    for k, lines in blocks(secs[section]):
        first = lines[0][2:] if k == "list" else lines[0]
        if k == want and first.startswith(start):
            for s in strips:
                if not any(s in l for l in lines):
                    raise Missing(f'"{s}" is not in the {kind} "{start}..." of "{section}"')
                lines = [l.replace(s, "") for l in lines]
            joined = " ".join(l.strip() for l in lines)
            for d in drops:
                if d not in joined:
                    raise Missing(f'"{d}" is not in the {kind} "{start}..." of "{section}"')
            return render(k, lines, drops)
    raise Missing(f'no {kind} starting "{start}" in section "{section}"')


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--readme", required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("template")
    ap.add_argument("output")
    a = ap.parse_args()
    with open(a.readme, encoding="utf-8") as f:
        secs = sections(f.read())
    out = []
    with open(a.template, encoding="utf-8") as f:
        for n, line in enumerate(f.read().splitlines(), 1):
            if line.startswith("@include "):
                try:
                    out += include(shlex.split(line[len("@include "):]), secs)
                except (Missing, IndexError, KeyError) as e:
                    sys.exit(f"{a.template}:{n}: {e}")
            else:
                out.append(line.replace("@VERSION@", a.version))
    page = "\n".join(out) + "\n"
    if any(ord(c) > 127 for c in page):
        sys.exit(f"{a.template}: the page would hold a character outside ASCII; give it as a roff escape")
    with open(a.output, "w", encoding="ascii") as f:
        f.write(page)


if __name__ == "__main__":
    main()

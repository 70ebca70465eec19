#!/usr/bin/env python3
"""Checks the links of README.md and of every page under docs/.

    python3 tests/docs/check_links.py REPOSITORY-ROOT

Fails (status 1), printing each finding as `file:line: link: reason`, for
- a relative link to a file or folder that does not exist in the repository;
- a link whose anchor (`#...`) names no heading of the Markdown file it points
  into (anchors made from the headings by GitHub's rule, `-1`, `-2`, ... for
  repeated headings);
- a page under docs/ that no other page (README.md or docs/) links to.
http(s) and mailto links are not followed; links inside fenced code blocks
and inline code are not links. Prints one summary line when all is well.
"""
import os
import re
import sys
import urllib.parse

FENCE = re.compile(r"^\s*(`{3,}|~{3,})")
HEADING = re.compile(r"^ {0,3}(#{1,6})(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$")
INLINE_CODE = re.compile(r"(`+)(.+?)\1")
# The target of an inline link or image: `](target)` or `](target "title")`;
# the link text before it may span lines.
INLINE_LINK = re.compile(r"\]\(\s*(<[^>]*>|[^()\s]*(?:\([^()\s]*\)[^()\s]*)*)"
                         r"(?:\s+(?:\"[^\"]*\"|'[^']*'|\([^)]*\)))?\s*\)")
REFERENCE_DEF = re.compile(r"^ {0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)")
HTML_ANCHOR = re.compile(r"<a\s+(?:[^>]*\s)?(?:id|name)=\"([^\"]+)\"", re.I)
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def prose_lines(text):
    """(line number, line) outside fenced code blocks."""
    fence = None
    for number, line in enumerate(text.split("\n"), 1):
        m = FENCE.match(line)
        if fence is None and m:
            fence = m.group(1)
            continue
        if fence is not None:
            if m and m.group(1)[0] == fence[0] and len(m.group(1)) >= len(fence) \
                    and not line.strip()[len(m.group(1)):].strip():
                fence = None
            continue
        yield number, line


def slug(heading):
    """GitHub's anchor for a heading's text."""
    text = INLINE_CODE.sub(lambda m: m.group(2).strip(), heading)
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)  # links: their text
    text = re.sub(r"<[^>]+>", "", text)                      # HTML tags
    text = re.sub(r"(?<![\w])_(.+?)_(?![\w])", r"\1", text)  # _emphasis_
    text = text.strip().lower()
    kept = "".join(c for c in text if c.isalnum() or c in " -_")
    return kept.replace(" ", "-")


def anchors_of(text):
    """Every anchor a Markdown text defines."""
    anchors, seen = set(), {}
    for _, line in prose_lines(text):
        m = HEADING.match(line)
        if m:
            base = slug(m.group(2) or "")
            n = seen.get(base, 0)
            seen[base] = n + 1
            anchors.add(base if n == 0 else f"{base}-{n}")
        anchors.update(HTML_ANCHOR.findall(line))
    return anchors


def blank_code_spans(paragraph):
    """The paragraph with its code spans blanked (newlines and length kept): a
    run of n backticks opens a span that the next run of exactly n closes."""
    out = list(paragraph)
    runs = [(m.start(), m.end()) for m in re.finditer(r"`+", paragraph)]
    i = 0
    while i < len(runs):
        start, end = runs[i]
        close = next((j for j in range(i + 1, len(runs))
                      if runs[j][1] - runs[j][0] == end - start), None)
        if close is None:
            i += 1
            continue
        for k in range(start, runs[close][1]):
            if out[k] != "\n":
                out[k] = " "
        i = close + 1
    return "".join(out)


def links_of(text):
    """(line number, target) of every link outside code."""
    found = []
    # The prose outside fenced code, in blocks (paragraphs up to a blank line
    # or a fence; each table row and heading alone) whose code spans are
    # blanked; inline links are looked for across a block's lines, as their
    # text may wrap.
    prose = [None] * len(text.split("\n"))
    for number, line in prose_lines(text):
        prose[number - 1] = line
    paragraphs, current = [], []
    for number, line in enumerate(prose, 1):
        if line is None or not line.strip():
            if current:
                paragraphs.append(current)
            current = []
        elif line.lstrip().startswith("|") or HEADING.match(line):
            # A table row or a heading: a block of its own line.
            if current:
                paragraphs.append(current)
            paragraphs.append([number])
            current = []
        else:
            current.append(number)
    if current:
        paragraphs.append(current)
    for numbers in paragraphs:
        first = numbers[0]
        blanked = blank_code_spans("\n".join(prose[n - 1] for n in numbers)).split("\n")
        for n, line in zip(numbers, blanked):
            m = REFERENCE_DEF.match(line)
            if m:
                found.append((n, m.group(1)))
        joined = "\n".join(blanked)
        for m in INLINE_LINK.finditer(joined):
            found.append((first + joined.count("\n", 0, m.start(1)), m.group(1)))
    return [(n, t[1:-1] if t.startswith("<") and t.endswith(">") else t)
            for n, t in sorted(found)]


def main(argv):
    if len(argv) != 2:
        print("usage: check_links.py REPOSITORY-ROOT", file=sys.stderr)
        return 2
    root = os.path.realpath(argv[1])
    readme = os.path.join(root, "README.md")
    if not os.path.isfile(readme):
        print(f"check_links: no README.md in {root}", file=sys.stderr)
        return 2
    pages = [readme]
    for folder, dirs, files in os.walk(os.path.join(root, "docs")):
        dirs.sort()
        pages += [os.path.join(folder, f) for f in sorted(files) if f.endswith(".md")]

    texts, anchor_cache = {}, {}
    for page in pages:
        with open(page, encoding="utf-8") as f:
            texts[page] = f.read()

    def anchors(path):
        if path not in anchor_cache:
            if path in texts:
                text = texts[path]
            else:
                with open(path, encoding="utf-8") as f:
                    text = f.read()
            anchor_cache[path] = anchors_of(text)
        return anchor_cache[path]

    bad, checked, linked_from = [], 0, {page: set() for page in pages}
    for page in pages:
        name = os.path.relpath(page, root)
        for number, target in links_of(texts[page]):
            checked += 1

            def fail(reason):
                bad.append(f"{name}:{number}: {target}: {reason}")

            if not target:
                fail("empty link")
                continue
            if SCHEME.match(target):
                if target.split(":", 1)[0].lower() not in ("http", "https", "mailto"):
                    fail("not a relative link, nor http(s) or mailto")
                continue
            path, _, anchor = target.partition("#")
            path = urllib.parse.unquote(path)
            anchor = urllib.parse.unquote(anchor)
            if path.startswith("/"):
                fail("absolute path; make it relative to the page")
                continue
            if "?" in path:
                path = path.split("?", 1)[0]
            resolved = os.path.realpath(os.path.join(os.path.dirname(page), path)) \
                if path else page
            if resolved != root and not resolved.startswith(root + os.sep):
                fail("points outside the repository")
                continue
            if not os.path.exists(resolved):
                fail("no such file in the repository")
                continue
            if resolved in linked_from and resolved != page:
                linked_from[resolved].add(page)
            if anchor and resolved.endswith(".md") and os.path.isfile(resolved):
                if anchor not in anchors(resolved):
                    fail(f"no heading of {os.path.relpath(resolved, root)} "
                         f"makes the anchor #{anchor}")

    for page in pages[1:]:
        if not linked_from[page]:
            bad.append(f"{os.path.relpath(page, root)}:1: (page): "
                       "no other page links to it")

    for line in bad:
        print(line)
    if bad:
        print(f"check_links: {len(bad)} bad link(s) in {len(pages)} files", file=sys.stderr)
        return 1
    print(f"check_links: {len(pages)} files, {checked} links checked, all good")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

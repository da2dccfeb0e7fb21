#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Reads a public header, written with plain // comments for people reading the header, as
Doxygen documentation, so that the reference and the header say the same thing.

Doxygen runs it on every header (docs/Doxyfile, FILTER_PATTERNS) and reads what it prints:

  - the comment block under `#pragma once` describes the file (\\file);
  - a comment block before a declaration describes it; `foo,  // text` after a member or
    enumerator describes that member, continued on the lines below in the same column;
  - divider lines (`// ---- Title ----`, `// ====`) and the title between two dividers are
    headings for people, never descriptions; inside a class a titled divider opens a named
    section of members (\\name) that lasts to the next one or the end of the class;
  - every declaration in the header's namespace joins the topic of its header (TOPICS
    below; a header's own section titles may choose another topic);
  - indented lines of a comment (examples, tables) keep their layout, and characters that
    Doxygen reads as commands are shown as written;
  - inline definitions of members outside their class are left out (the class lists them);
  - `enum class T { ... } t;` is read as two declarations, both described by its comment;
  - `// NOLINT` and the licence line stay plain comments.
"""
import os
import re
import sys

# The topic (a group defined in docs/topics.dox) of each header's declarations.
TOPICS = {
    "orvane_api.h": "signing_in",
    "client.h": "signing_in",
    "account.h": "signing_in",
    "operation.h": "signing_in",
    "responses.h": "signing_in",
    "user_info.h": "signing_in",
    "error.h": "errors",
    "keys.h": "device_keys",
    "platform.h": "platform",
    "dispatch.h": "platform",
    "printable_text.h": "platform",
    "bytes.h": "platform",
    "transport.h": "transport",
    "push.h": "push",
    "screen.h": "screen_toolkit",
    "cbor.h": "cbor_codec",
    "orvane_c.h": "c_interface",
    "orvane_c_bridge.h": "c_interface",
    "webauthn.h": "standard_webauthn",
}
# Sections of a header (the title between two divider lines) that belong to another topic.
SECTION_TOPICS = {
    "Settings store": "state_store",
    "Keys and the keychain": "device_keys",
    "User check": "device_keys",
    "PIN of a key token": "device_keys",
}
# Sections that are the header's implementation, left out of the reference.
HIDDEN_SECTIONS = {"Implementation of the templates"}

DIVIDER = re.compile(r"^(\s*)//\s*([-=]{3,})\s*(.*?)\s*[-=]*\s*$")
COMMENT = re.compile(r"^(\s*)//(?!/)(.*)$")
TRAILING = re.compile(r"^(\s*\S.*?[;,{}])(\s+)//(?!/)\s?(.*)$")
NAMESPACE_OPEN = re.compile(r"^namespace orvane(::\w+)* \{")
NAMESPACE_CLOSE = re.compile(r"^\}\s*// namespace orvane\b")
TABLE_START = re.compile(r"^[A-Za-z_][\w.]*(\(\))?:?\s{2,}\S")
LIST_ITEM = re.compile(r"^\s*([-*]|\d+\.)\s")


def topic_of(path):
    name = os.path.basename(path)
    if "/testing/" in path.replace(os.sep, "/"):
        return "testing_kit"
    return TOPICS.get(name, "signing_in")


def escape_markup(text):
    """Shows characters Doxygen reads as commands (\\, @, #) as they are written. Text in
    `code spans` and in "quotes" is shown as written already, and so is <text like this>."""
    out = []
    for i, part in enumerate(re.split(r'(`[^`]*`|"[^"]*")', text)):
        out.append(part if i % 2 else re.sub(r"([#@\\])", r"\\\1", part))
    return "".join(out)


ONE_LINE_ENUM = re.compile(r"^(\s*)(enum class \w+(?:\s*:\s*[\w ]+?)?)\s*\{\s*(.*?),?\s*\};\s*$")
# An inline definition, outside its class, of a member declared (and described) in the class.
OUT_OF_CLASS = re.compile(r"^inline\b[^(={]*?\b(?:\w+::)+~?\w+\s*[({=]")
# An enumeration declared together with a member of its type: `enum class T { a, b } t = T::a;`.
ENUM_AND_MEMBER = re.compile(r"^(\s*)(enum class (\w+)(?:\s*:\s*[\w ]+?)?\s*\{.*\})\s*(\w+\s*(?:=.*)?;)(.*)$")
ENUM_ROW = re.compile(r"^\s{2,}(\w+)\s{2,}(\S.*)$")


def split_enum(pending, line):
    """A one-line enum whose comment lists its enumerators in a table, one a row:
        //   approved     the owner approved
    Gives the comment without the table, and the enum written one enumerator a line, each
    with its row as its description."""
    m = ONE_LINE_ENUM.match(line)
    if not m:
        return pending, None
    indent, head, body = m.groups()
    names = [e.strip() for e in body.split(",") if e.strip()]
    bases = [e.split("=")[0].strip() for e in names]
    rows, kept, current = {}, [], None
    for p in pending:
        r = ENUM_ROW.match(p)
        name = r.group(1) if r else None
        if r and name in bases:
            current = name
            rows[name] = r.group(2).strip()
        elif current and p.startswith("   ") and p.strip():
            rows[current] += " " + p.strip()
        else:
            current = None
            kept.append(p)
    if not rows:
        return pending, None
    while kept and not kept[-1].strip():
        kept.pop()
    out = [f"{indent}{head} {{"]
    for e in names:
        text = rows.get(e.split("=")[0].strip(), "")
        out.append(f"{indent}  {e},  ///< {escape_markup(text)}" if text else f"{indent}  {e},")
    out.append(f"{indent}}};")
    return kept, out


def is_cpp(lines):
    """An indented run of comment lines that reads as code rather than as a table."""
    if TABLE_START.match(lines[0].strip()):
        return False
    return any(re.search(r"[;{(]\s*(//.*)?$", l) for l in lines)


def doc_comment(indent, lines):
    """A comment block made documentation: prose escaped, indented runs kept as they are."""
    out = []
    i = 0
    texts = [l[1:] if l.startswith(" ") else l for l in lines]
    in_list = False
    while i < len(texts):
        t = texts[i]
        if not t.strip():
            in_list = False
            out.append(f"{indent}///")
            i += 1
            continue
        if LIST_ITEM.match(t) and t.startswith("  "):
            in_list = True
        continued = out and out[-1].endswith(",") and not re.search(r"[(){};=]", t)
        if t.startswith("  ") and not in_list and continued:
            # A hanging indent: the sentence above goes on.
            out.append(f"{indent}/// {escape_markup(t.strip())}")
            i += 1
            continue
        if t.startswith("  ") and not in_list:
            run = []
            while i < len(texts) and texts[i].startswith("  "):
                run.append(texts[i][2:])
                i += 1
            if out and out[-1].strip() != "///":
                out.append(f"{indent}///")
            start, end = ("\\code{.cpp}", "\\endcode") if is_cpp(run) else ("\\code{.unparsed}", "\\endcode")
            out.append(f"{indent}/// {start}")
            out.extend(f"{indent}/// {r}" for r in run)
            out.append(f"{indent}/// {end}")
            continue
        out.append(f"{indent}/// {escape_markup(t)}".rstrip())
        i += 1
    return out


def filter_header(path, text):
    src = text.split("\n")
    out = []
    topic = topic_of(path)
    group_open = False
    hidden = False  # inside a section the reference leaves out
    section_indent = None  # indent of the open \name section of a class
    pending = []  # (indent, text) of the comment block being read
    pending_indent = ""
    seen_pragma = False
    file_doc_done = False
    after_divider = False
    trailing_col = None

    def flush():
        nonlocal pending, file_doc_done
        if not pending:
            return
        if out and "///<" in out[-1]:
            out.append("")  # else Doxygen reads the block as the trailing comment's continuation
        if not file_doc_done and seen_pragma:
            out.append(f"{pending_indent}/// \\file")
            file_doc_done = True
        out.extend(doc_comment(pending_indent, pending))
        pending = []

    def open_group(name):
        nonlocal group_open
        out.append(f"/** \\addtogroup {name}")
        out.append(" *  @{ */")
        group_open = True

    def close_group():
        nonlocal group_open, hidden
        if hidden:
            out.append("/// \\endcond")
            hidden = False
        if group_open:
            out.append("/** @} */")
        group_open = False

    i = 0
    while i < len(src):
        line = src[i]
        stripped = line.strip()

        # The continuation of a trailing member comment, in the same column.
        if trailing_col is not None:
            m = COMMENT.match(line)
            if m and len(m.group(1)) == trailing_col and not line[:trailing_col].strip():
                out.append(f"{m.group(1)}///< {escape_markup(m.group(2).strip())}")
                i += 1
                continue
            trailing_col = None

        if stripped.startswith("// SPDX-License-Identifier"):
            out.append(line)
            i += 1
            continue
        if stripped == "#pragma once":
            seen_pragma = True
            out.append(line)
            i += 1
            continue

        d = DIVIDER.match(line)
        if d:
            flush()
            indent, title = d.group(1), d.group(3)
            if not title and i + 2 < len(src) and DIVIDER.match(src[i + 2]) and COMMENT.match(src[i + 1]):
                title = COMMENT.match(src[i + 1]).group(2).strip()
                out.append(line)
                out.append(src[i + 1])
                out.append(src[i + 2])
                i += 3
            else:
                out.append(line)
                i += 1
            if not indent and title and group_open:
                close_group()
                if title in HIDDEN_SECTIONS:
                    out.append("/// \\cond")
                    hidden = True
                else:
                    open_group(SECTION_TOPICS.get(title, topic))
            if indent and title:
                if section_indent is not None:
                    out.append(f"{indent}/** @}} */")
                out.append(f"{indent}/// \\name {escape_markup(title)}")
                # The comment under the divider describes the section.
                j = i
                block = []
                while j < len(src) and COMMENT.match(src[j]) and not DIVIDER.match(src[j]):
                    block.append(COMMENT.match(src[j]).group(2))
                    j += 1
                if block and (j >= len(src) or not src[j].strip()):
                    out.extend(doc_comment(indent, block))
                    i = j
                elif "" in [b.strip() for b in block]:
                    # Up to its last empty line; the rest describes the member below.
                    cut = max(k for k, b in enumerate(block) if not b.strip())
                    out.extend(doc_comment(indent, block[:cut]))
                    i += cut + 1
                out.append(f"{indent}/** @{{ */")
                section_indent = len(indent)
            after_divider = True
            continue

        m = COMMENT.match(line)
        if m:
            body = m.group(2)
            if "NOLINT" in body:
                out.append(line)
            else:
                if not pending:
                    pending_indent = m.group(1)
                pending.append(body)
            i += 1
            continue

        # Not a comment line.
        both = ENUM_AND_MEMBER.match(line)
        if both and pending and seen_pragma:
            # Written as two declarations, each with the comment: both are described.
            indent, enum, name, member, rest = both.groups()
            block = pending
            flush()
            out.append(f"{indent}{enum};")
            out.extend(doc_comment(indent, block))
            out.append(f"{indent}{name} {member}{rest}")
            i += 1
            continue
        pending, enum_lines = split_enum(pending, line)
        if pending:
            if not seen_pragma:
                out.extend(f"{pending_indent}//{p}" for p in pending)
                pending = []
            else:
                flush()
        if section_indent is not None:
            close = re.match(r"^(\s*)(\};|(private|protected):)", line)
            if close and len(close.group(1)) < section_indent:
                out.append(f"{' ' * section_indent}/** @}} */")
                section_indent = None
        if NAMESPACE_CLOSE.match(line):
            close_group()
            out.append(line)
            i += 1
            continue
        if enum_lines:
            out.extend(enum_lines)
            i += 1
            continue
        if OUT_OF_CLASS.match(line):
            # Described where it is declared; listed there, not again in the topic.
            out.append(f"/** \\cond */ {line} /** \\endcond */")
            i += 1
            continue
        t = TRAILING.match(line)
        if t and "NOLINT" not in t.group(3) and not stripped.startswith(("return", "if ", "for ", "}")):
            out.append(f"{t.group(1)}{t.group(2)}///< {escape_markup(t.group(3))}")
            trailing_col = len(t.group(1)) + len(t.group(2))
        else:
            out.append(line)
        if NAMESPACE_OPEN.match(line) and not group_open:
            open_group(topic)
        i += 1

    flush()
    return "\n".join(out)


if __name__ == "__main__":
    with open(sys.argv[1], encoding="utf-8") as f:
        sys.stdout.write(filter_header(sys.argv[1], f.read()))

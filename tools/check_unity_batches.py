#!/usr/bin/env python3
"""Checks that the source files CMake compiles together in one unity batch
keep the meaning each has when compiled alone.

Usage: check_unity_batches.py SOURCE_ROOT BATCHES_FILE...

A batches file holds one line per batched source: `<batch>\t<path>`, the
path relative to SOURCE_ROOT, the files of a batch in the order they are
included. CMake writes these files at configure time.

Within a batch, a file's file-scope declarations are seen by every file
after it. The check fails when, in one batch:
  - two files declare a file-local name (unnamed namespace, `static`, a
    namespace-scope constant, a type, an alias or a using-declaration) in
    the same or nested namespaces: a redefinition, or an overload that a
    call may silently pick instead of its own;
  - a file-local name of one file is used unqualified by a later file that
    does not declare it itself, from a namespace that sees it;
  - a file-local name of one file is declared by a project header another
    file of the batch includes and this one does not;
  - a file has a namespace-scope `using namespace` (other than the
    literal-suffix namespaces) or leaves a macro defined at its end.
Files with such a clash belong on the alone list.
"""

import os
import re
import sys

KEYWORDS = set("""
alignas alignof asm auto bool break case catch char char8_t char16_t char32_t
class co_await co_return co_yield concept const consteval constexpr constinit
const_cast continue decltype default delete do double dynamic_cast else enum
explicit export extern false float for friend goto if inline int long mutable
namespace new noexcept nullptr operator private protected public register
reinterpret_cast requires return short signed sizeof static static_assert
static_cast struct switch template this thread_local throw true try typedef
typeid typename union unsigned using virtual void volatile wchar_t while
override final std size_t
""".split())

HARMLESS_USING_NAMESPACES = {
    "std::literals", "std::string_literals", "std::string_view_literals",
    "std::chrono_literals", "std::literals::string_literals",
    "std::literals::chrono_literals", "std::literals::string_view_literals",
}

TOKEN = re.compile(r"""
    (?P<id>[A-Za-z_]\w*)
  | (?P<num>\.?\d(?:[\w.']|[eEpP][+-])*)
  | (?P<op>::|->|\.\.\.|[{}()\[\];,<>=.~!&|^*/%+\-?:#])
""", re.X)


def digit_separator(text, i):
    """True when the quote at text[i] separates digits (15'000, 0xFF'FF)."""
    j = i
    while j > 0 and (text[j - 1].isalnum() or text[j - 1] in "'."):
        j -= 1
    return j < i and text[j].isdigit()


def strip(text):
    """Returns (code without comments, literals and preprocessor lines,
    list of (directive, name) for #define/#undef, list of #include paths)."""
    out = []
    macros = []
    includes = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c in " \t":
            out.append(c)
            i += 1
            continue
        if line_start and c == "#":
            j = i
            while True:
                k = text.find("\n", j)
                if k < 0:
                    k = n
                if k > 0 and text[k - 1] == "\\":
                    j = k + 1
                    continue
                break
            directive = text[i:k]
            m = re.match(r"#\s*(define|undef)\s+(\w+)", directive)
            if m:
                macros.append((m.group(1), m.group(2)))
            m = re.match(r'#\s*include\s+"([^"]+)"', directive)
            if m:
                includes.append(m.group(1))
            out.append("\n" * directive.count("\n"))
            i = k
            continue
        line_start = False
        if c == "\n":
            line_start = True
            out.append(c)
            i += 1
        elif text.startswith("//", i):
            k = text.find("\n", i)
            i = n if k < 0 else k
        elif text.startswith("/*", i):
            k = text.find("*/", i + 2)
            k = n if k < 0 else k + 2
            out.append("\n" * text.count("\n", i, k))
            i = k
        elif c == "'" and digit_separator(text, i):
            out.append(c)
            i += 1
        elif c == '"' or c == "'":
            raw = re.search(r'(?:u8|u|U|L)?R$', text[max(0, i - 3):i])
            if c == '"' and raw and not re.match(r"\w", text[i - len(raw.group(0)) - 1:i - len(raw.group(0))] or " "):
                m = re.match(r'"([^()\\ ]{0,16})\(', text[i:])
                end = text.find(")" + m.group(1) + '"', i)
                k = n if end < 0 else end + len(m.group(1)) + 2
            else:
                k = i + 1
                while k < n and text[k] != c:
                    k += 2 if text[k] == "\\" else 1
                k += 1
            out.append(' "" ' + "\n" * text.count("\n", i, k))
            i = k
        else:
            out.append(c)
            i += 1
    return "".join(out), macros, includes


def tokens(code):
    toks = []
    for m in TOKEN.finditer(code):
        toks.append(m.group(0))
    return toks


def skip_angles(toks, i):
    """toks[i] is '<': returns the index after the matching '>'."""
    depth = 0
    while i < len(toks):
        t = toks[i]
        if t in "<":
            depth += 1
        elif t == ">":
            depth -= 1
            if depth == 0:
                return i + 1
        elif t in ("(", "["):
            i = skip_brackets(toks, i)
            continue
        i += 1
    return i


def skip_brackets(toks, i):
    pair = {"(": ")", "[": "]", "{": "}"}
    close = pair[toks[i]]
    opener = toks[i]
    depth = 0
    while i < len(toks):
        if toks[i] == opener:
            depth += 1
        elif toks[i] == close:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


class Decl:
    def __init__(self, name, ns, internal, kind, text):
        self.name, self.ns, self.internal, self.kind, self.text = name, ns, internal, kind, text


def declarations(toks):
    """Namespace-scope declarations of one file: list of Decl, plus the
    namespace-scope using-directives."""
    decls = []
    directives = []
    ns = []  # stack of name tuples: () unnamed, None extern "C"
    i = 0
    n = len(toks)

    def cur_ns():
        return tuple(p for entry in ns if entry for p in entry)

    def in_unnamed():
        return () in ns

    while i < n:
        t = toks[i]
        if t == "}":
            if ns:
                ns.pop()
            i += 1
            continue
        if t == ";":
            i += 1
            continue
        # namespace blocks and aliases
        j = i
        if toks[j] == "inline" and j + 1 < n and toks[j + 1] == "namespace":
            j += 1
        if toks[j] == "namespace":
            k = j + 1
            parts = []
            while k < n and toks[k] not in ("{", "="):
                if toks[k] not in ("::", "inline"):
                    parts.append(toks[k])
                k += 1
            if k < n and toks[k] == "=":
                e = k
                while e < n and toks[e] != ";":
                    e += 1
                decls.append(Decl(parts[0], cur_ns(), True, "alias", " ".join(toks[k + 1:e])))
                i = e + 1
                continue
            ns.append(tuple(parts))
            i = k + 1
            continue
        if toks[i] == "extern" and i + 2 < n and toks[i + 1] == '""' and toks[i + 2] == "{":
            ns.append(None)
            i += 3
            continue
        # one declaration: up to ';' or a body '{...}' at depth 0
        start = i
        static = False
        const = False
        inline = False
        extern = False
        kind = None
        name = None
        qualified = False
        first_paren = None
        k = i
        while k < n:
            t = toks[k]
            if t == ";":
                break
            if t == "template" and k + 1 < n and toks[k + 1] == "<":
                k = skip_angles(toks, k + 1)
                continue
            if t == "<" and name is not None and first_paren is None and kind is None:
                k = skip_angles(toks, k)
                continue
            if t == "static":
                static = True
            elif t in ("const", "constexpr", "constinit") and first_paren is None:
                const = True
            elif t == "inline":
                inline = True
            elif t == "extern":
                extern = True
            elif t in ("struct", "class", "union", "enum") and kind is None and first_paren is None:
                m = k + 1
                while m < n and toks[m] in ("class", "struct", "alignas", "[[", "final"):
                    m += 1
                if m < n and re.match(r"[A-Za-z_]\w*$", toks[m]) and toks[m] not in KEYWORDS:
                    # `struct X y;` declares y; `struct X {` / `struct X;` / `struct X :` declares X
                    nxt = toks[m + 1] if m + 1 < n else ";"
                    if nxt in ("{", ";", ":", "final"):
                        kind = "type"
                        name = toks[m]
                        k = m + 1
                        continue
            elif t == "using" and k == start:
                if toks[k + 1] == "namespace":
                    e = k + 2
                    while e < n and toks[e] != ";":
                        e += 1
                    directives.append(("".join(toks[k + 2:e]), cur_ns()))
                    k = e
                    kind = "directive"
                    break
                if k + 2 < n and toks[k + 2] == "=":
                    e = k + 3
                    while e < n and toks[e] != ";":
                        e += 1
                    decls.append(Decl(toks[k + 1], cur_ns(), True, "alias", " ".join(toks[k + 3:e])))
                    k = e
                    kind = "alias"
                    break
                e = k + 1
                while e < n and toks[e] != ";":
                    e += 1
                decls.append(Decl(toks[e - 1], cur_ns(), True, "alias", " ".join(toks[k + 1:e])))
                k = e
                kind = "using"
                break
            elif t == "(":
                if first_paren is None:
                    first_paren = k
                    if name is not None and kind is None:
                        kind = "function"
                k = skip_brackets(toks, k)
                continue
            elif t == "[":
                k = skip_brackets(toks, k)
                continue
            elif t == "operator" and first_paren is None:
                m = k + 1
                opname = []
                while m < n and toks[m] != "(":
                    opname.append(toks[m])
                    m += 1
                if m + 1 < n and toks[m + 1] == ")" and not opname:
                    opname, m = ["()"], m + 2
                name = "operator" + "".join(opname)
                qualified = toks[k - 1] == "::"
                k = m
                continue
            elif t in ("=",) and first_paren is None and kind is None:
                kind = "variable"
                k += 1
                # skip the initialiser
                while k < n and toks[k] not in (";", ","):
                    if toks[k] in ("(", "[", "{"):
                        k = skip_brackets(toks, k)
                        continue
                    k += 1
                continue
            elif t == "{":
                if kind in (None,) and name is not None and first_paren is None:
                    kind = "variable"  # brace initialiser
                    k = skip_brackets(toks, k)
                    continue
                if kind == "variable":
                    k = skip_brackets(toks, k)
                    continue
                # a body: function, class, enum or lambda-initialised variable
                k = skip_brackets(toks, k)
                if kind == "type":
                    # `struct X {...} x;` is still one statement
                    continue
                break
            elif t == "}":
                break
            elif re.match(r"[A-Za-z_]\w*$", t) and t not in KEYWORDS and first_paren is None and kind is None:
                name = t
                qualified = k > 0 and toks[k - 1] == "::"
            k += 1
        end = k
        if kind in ("directive", "alias", "using"):
            i = end + 1
            continue
        if name is not None and not qualified and kind != "directive":
            if kind is None:
                kind = "variable"
            if toks[start] == "friend":
                pass
            elif "typedef" in toks[start:end]:
                decls.append(Decl(name, cur_ns(), True, "alias", ""))
            else:
                internal = in_unnamed() or static or kind == "type" or (
                    kind == "variable" and const and not inline and not extern)
                decls.append(Decl(name, cur_ns(), internal, kind, ""))
        i = end + 1 if end < n and toks[end] == ";" else end
        if i == start:
            i += 1
    return decls, directives


def related(a, b):
    """True when code in one namespace can find names of the other unqualified."""
    m = min(len(a), len(b))
    return a[:m] == b[:m]


def visible(decl_ns, use_ns_list):
    return any(decl_ns == u[:len(decl_ns)] for u in use_ns_list)


class Source:
    def __init__(self, root, rel):
        self.rel = rel
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            text = f.read()
        code, self.macros, self.includes = strip(text)
        self.toks = tokens(code)
        self.decls, self.directives = declarations(self.toks)
        self.local = [d for d in self.decls if d.internal]
        # namespaces the file's code sits in, for visibility of others' names
        self.namespaces = {()} | {d.ns for d in self.decls}
        # names used unqualified
        self.used = set()
        for k, t in enumerate(self.toks):
            if re.match(r"[A-Za-z_]\w*$", t) and t not in KEYWORDS:
                prev = self.toks[k - 1] if k else ""
                if prev not in ("::", ".", "->"):
                    self.used.add(t)

    def left_defined(self):
        live = {}
        for d, name in self.macros:
            if d == "define":
                live[name] = True
            else:
                live.pop(name, None)
        return sorted(live)


_headers = {}


def header_decls(root, path, seen):
    """Namespace-scope names declared by a project header and the project
    headers it includes."""
    if path in seen:
        return set()
    seen.add(path)
    full = os.path.join(root, path)
    if not os.path.isfile(full):
        return set()
    if path not in _headers:
        with open(full, encoding="utf-8", errors="replace") as f:
            code, _, includes = strip(f.read())
        decls, _ = declarations(tokens(code))
        _headers[path] = ({(d.name, d.ns, d.kind, d.text) for d in decls}, includes)
    names, includes = _headers[path]
    out = set(names)
    for inc in includes:
        out |= header_decls(root, inc, seen)
    return out


def included_headers(root, src):
    seen = set()
    for inc in src.includes:
        header_decls(root, inc, seen)
    return seen


def header_names(paths):
    for h in sorted(paths):
        names, _ = _headers.get(h, (set(), []))
        for name, hns, kind, text in names:
            yield h, name, hns, kind, text


def same_alias(d, kind, text):
    """Two aliases of the same entity may be declared any number of times."""
    return d.kind == "alias" and kind == "alias" and bool(text) and text == d.text


def check_batch(root, files):
    problems = []
    srcs = [Source(root, f) for f in files]
    headers = [included_headers(root, s) for s in srcs]
    for s in srcs[:-1]:
        for target, nsp in s.directives:
            if target not in HARMLESS_USING_NAMESPACES:
                problems.append(f"{s.rel}: namespace-scope `using namespace {target}` reaches the files after it")
        for m in s.left_defined():
            problems.append(f"{s.rel}: macro {m} stays defined for the files after it")
    for a in range(len(srcs)):
        for b in range(len(srcs)):
            if a == b:
                continue
            A, B = srcs[a], srcs[b]
            b_names = {}
            for d in B.decls:
                b_names.setdefault(d.name, []).append(d)
            for d in A.local:
                for e in b_names.get(d.name, []):
                    if related(d.ns, e.ns) and not same_alias(d, e.kind, e.text):
                        problems.append(f"{A.rel} and {B.rel}: both declare `{d.name}`")
                if a < b and d.name in B.used and d.name not in b_names:
                    # B finds the name elsewhere (a header); A's would hide it or join its overloads
                    for h, name, hns, kind, text in header_names(headers[b]):
                        if name == d.name and related(hns, d.ns) and not same_alias(d, kind, text):
                            problems.append(f"{B.rel} uses `{d.name}` of {h}, which {A.rel} declares file-local")
                if b < a:
                    # a header included before A declares the name A keeps file-local
                    for h, name, hns, kind, text in header_names(headers[b] - headers[a]):
                        if name == d.name and related(hns, d.ns) and not same_alias(d, kind, text):
                            problems.append(f"{A.rel}: `{d.name}` is also declared by {h}, which {B.rel} includes")
    return sorted(set(problems))


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    root = argv[1]
    batches = {}
    for path in argv[2:]:
        with open(path) as f:
            for line in f:
                line = line.rstrip("\n")
                if not line:
                    continue
                batch, rel = line.split("\t")
                batches.setdefault(batch, []).append(rel)
    problems = []
    for batch, files in batches.items():
        for p in check_batch(root, files):
            problems.append(f"{batch}: {p}")
    for p in problems:
        print(p)
    print(f"{len(batches)} batches, {sum(len(v) for v in batches.values())} files, {len(problems)} clashes")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

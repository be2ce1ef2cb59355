#!/usr/bin/env python3
"""Checks that every #include follows the library graph of the build.

usage: check_layering.py [--dot FILE] [--source-root DIR] [--check-docs | --write-docs]
                         [--docs FILE] [BUILD_DIR]

The graph comes from `cmake --graphviz` on a configured BUILD_DIR (or from a
dot file given with --dot). Source files map to targets by folder:
  gw/<dir>/src/**, gw/<dir>/include/**   library gw_<dir>  ('-' becomes '_')
  gw/<dir>/src/<prefix>/**               library gw_<prefix> when the build has it
  gw/<dir>/tests/**                      its tests executable gw_<dir>_tests
  bench/<name>.cpp, fuzz/<name>.cpp, gw/<dir>/tools/<name>.cpp   executable <name>
Files of a target the build does not have (e.g. tests of a build without
tests, fuzz/standalone_main.cpp) are not checked.

A file may include the headers of (only direct links count, never transitive):
  a library's src and include    the library and its direct dependencies;
  a library's tests              the same, plus the tests' own direct dependencies;
  an executable (bench, fuzz)    its direct dependencies and theirs.
The owner of a public header is the library whose include/<prefix>/ holds it
(prefix = target name without gw_); a few external libraries are known by
their header names (EXTERNAL below).

Violations, one line each (exit status 1):
  - a header of a library the including target may not use;
  - a public header included without its prefix ("x.h" instead of "lib/x.h");
  - a relative path into another library's folder; only bench and fuzz files
    may reach a library's tests/ helpers so, and only of a library they may use;
  - a cycle in the target graph.

--write-docs replaces the block between <!-- graph:begin --> and
<!-- graph:end --> of docs/architecture.md by a Mermaid picture of the gw_*
libraries and the external libraries they link; --check-docs fails when the
block differs from the build.
"""
import argparse
import difflib
import re
import subprocess
import sys
import tempfile
from pathlib import Path

# External headers: first path component or file name -> target-name prefix.
EXTERNAL = {
    "openssl": "OpenSSL::", "llhttp.h": "mirvo_llhttp", "erfa.h": "PkgConfig::ERFA",
    "erfam.h": "PkgConfig::ERFA", "sqlite3.h": "SQLite::", "lz4.h": "PkgConfig::LZ4",
    "lz4frame.h": "PkgConfig::LZ4", "rapidjson": "mirvo_rapidjson", "boost": "Boost::",
    "gtest": "GTest::", "gmock": "GTest::", "benchmark": "benchmark::",
}
SOURCE_SUFFIXES = {".h", ".hpp", ".c", ".cc", ".cpp"}
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
BEGIN, END = "<!-- graph:begin -->", "<!-- graph:end -->"


def read_graph(dot_text):
    """Target name -> set of directly linked target names."""
    labels, deps = {}, {}
    for m in re.finditer(r'^\s*"(\w+)" \[ label = "([^"]+)"', dot_text, re.M):
        labels[m.group(1)] = m.group(2)
        deps.setdefault(m.group(2), set())
    for m in re.finditer(r'^\s*"(\w+)" -> "(\w+)"', dot_text, re.M):
        deps[labels[m.group(1)]].add(labels[m.group(2)])
    return deps


def graphviz(build_dir, cmake):
    with tempfile.TemporaryDirectory() as tmp:
        dot = Path(tmp) / "graph.dot"
        run = subprocess.run([cmake, f"--graphviz={dot}", str(build_dir)],
                             stdout=subprocess.DEVNULL)
        if run.returncode != 0 or not dot.is_file():
            sys.exit(f"check_layering: cmake --graphviz failed on {build_dir}")
        return dot.read_text()


def find_cycle(deps):
    """One cycle of the graph as a list of names (first == last), or None."""
    state, stack = {}, []

    def visit(n):
        state[n] = 1
        stack.append(n)
        for d in sorted(deps.get(n, ())):
            if state.get(d) == 1:
                return stack[stack.index(d):] + [d]
            if d not in state and (c := visit(d)):
                return c
        stack.pop()
        state[n] = 2
        return None

    for n in sorted(deps):
        if n not in state and (c := visit(n)):
            return c
    return None


def owner(rel, targets=()):
    """(target, kind, library folder) of a source path relative to the root."""
    p = rel.parts
    if p[0] == "gw" and len(p) > 3:
        lib = "gw_" + p[1].replace("-", "_")
        if p[2] == "src" and len(p) > 4 and "gw_" + p[3] in targets:
            return "gw_" + p[3], "lib", p[1]  # a second library of the folder: src/<prefix>/
        if p[2] in ("src", "include"):
            return lib, "lib", p[1]
        if p[2] == "tests":
            return lib + "_tests", "tests", p[1]
        if p[2] == "tools" and len(p) == 4:
            return rel.stem, "exe", p[1]
    if p[0] in ("bench", "fuzz") and len(p) == 2 and rel.suffix == ".cpp":
        return rel.stem, "exe", None
    return None


def allowed(target, kind, folder, deps):
    if kind == "lib":
        return {target} | deps[target]
    if kind == "tests":
        lib = "gw_" + folder.replace("-", "_")
        return {lib} | deps.get(lib, set()) | deps[target]
    return deps[target].union(*(deps.get(d, set()) for d in deps[target]))


class Checker:
    def __init__(self, root, deps):
        self.root, self.deps, self.errors = root, deps, []
        # public include prefix -> (folder, target)
        self.prefixes = {}
        for inc in sorted(root.glob("gw/*/include/*")):
            if inc.is_dir():
                self.prefixes[inc.name] = (inc.parent.parent.name, "gw_" + inc.name)

    def public_owner(self, path):
        """Target whose public header is `path` (under root), with the prefixed spelling."""
        rel = path.relative_to(self.root).parts
        if len(rel) > 4 and rel[0] == "gw" and rel[2] == "include" and rel[3] in self.prefixes:
            return self.prefixes[rel[3]][1], "/".join(rel[3:])
        return None, None

    def check(self, path):
        rel = path.relative_to(self.root)
        own = owner(rel, self.deps)
        if not own or own[0] not in self.deps:
            return
        target, kind, folder = own
        ok = allowed(target, kind, folder, self.deps)
        lines = path.read_text(errors="replace").splitlines()
        for n, line in enumerate(lines, 1):
            m = INCLUDE_RE.match(line)
            if m:
                problem = self.include_problem(path, own, ok, m.group(1), m.group(2))
                if problem:
                    shown = f"<{m.group(2)}>" if m.group(1) == "<" else f'"{m.group(2)}"'
                    self.errors.append(f"{rel}:{n}: {shown} {problem}")

    def include_problem(self, path, own, ok, quote, spelled):
        target, kind, folder = own
        first = spelled.split("/")[0]
        if first in self.prefixes and (self.root / "gw" / self.prefixes[first][0] / "include"
                                       / spelled).is_file():
            lib = self.prefixes[first][1]
            return None if lib in ok else f"belongs to {lib}, which {target} does not link"
        if quote == "<":
            ext = EXTERNAL.get(first)
            if ext and not any(t.startswith(ext) for t in ok):
                return f"belongs to {ext.rstrip(':')}, which {target} does not link"
            return None
        found = self.resolve(path, kind, folder, spelled)
        if found is None:  # not beside the file nor in its library: another's public header?
            found = next((f for pfx, (d, _) in self.prefixes.items()
                          if (f := self.root / "gw" / d / "include" / pfx / spelled).is_file()),
                         None)
            if found is None:
                return None
        lib, prefixed = self.public_owner(found)
        if lib:
            return (f"is a public header of {lib} included without its prefix "
                    f'(write "{prefixed}"; included by {target})')
        parts = found.relative_to(self.root).parts
        if parts[0] != "gw" or parts[1] == folder:
            return None
        lib = "gw_" + parts[1].replace("-", "_")
        if kind == "exe" and parts[2] == "tests":
            return None if lib in ok else (f"reaches by a relative path into the tests of "
                                           f"{lib}, which {target} does not link")
        return (f"reaches by a relative path into the folder of {lib} (from {target}); "
                f"include its public headers with their prefix")

    def resolve(self, path, kind, folder, spelled):
        """The file an #include "..." names: beside the includer, else on its include path."""
        dirs = [path.parent]
        if kind != "exe":
            lib = self.root / "gw" / folder
            dirs += [lib / "src", lib / "include"] + ([lib / "tests"] if kind == "tests" else [])
        for d in dirs:
            f = (d / spelled).resolve()
            if f.is_file() and f.is_relative_to(self.root):
                return f
        return None


def source_files(root):
    for top in ("gw", "bench", "fuzz"):
        for f in sorted((root / top).rglob("*")):
            if f.suffix in SOURCE_SUFFIXES and f.is_file():
                yield f


def mermaid(deps):
    """The library graph as a Mermaid block: gw_* libraries and what they link."""
    def node(name):
        ident = re.sub(r"\W", "_", name)
        return ident if name.startswith("gw_") else f'{ident}(["{name}"])'
    libs = [n for n in sorted(deps) if n.startswith("gw_") and not n.endswith("_tests")]
    lines = ["```mermaid", "graph TD"]
    for lib in libs:
        lines += [f"    {node(lib)} --> {node(d)}" for d in sorted(deps[lib])]
        if not deps[lib] and not any(lib in deps[n] for n in libs):
            lines.append(f"    {node(lib)}")
    return lines + ["```"]


def docs_block(text):
    """(before, block lines, after) of a docs text, or None without markers."""
    lines = text.splitlines()
    try:
        b, e = lines.index(BEGIN), lines.index(END)
    except ValueError:
        return None
    return lines[:b + 1], lines[b + 1:e], lines[e:]


def main():
    ap = argparse.ArgumentParser(description="Checks includes against the library graph.")
    ap.add_argument("build_dir", nargs="?", help="configured build directory")
    ap.add_argument("--dot", help="read this graphviz file instead of running cmake")
    ap.add_argument("--source-root", default=Path(__file__).resolve().parent.parent, type=Path)
    ap.add_argument("--docs", type=Path, help="default: SOURCE_ROOT/docs/architecture.md")
    ap.add_argument("--cmake", default="cmake")
    mode = ap.add_mutually_exclusive_group()
    mode.add_argument("--check-docs", action="store_true")
    mode.add_argument("--write-docs", action="store_true")
    args = ap.parse_args()
    if bool(args.dot) == bool(args.build_dir):
        ap.error("give either BUILD_DIR or --dot")

    root = args.source_root.resolve()
    deps = read_graph(Path(args.dot).read_text() if args.dot
                      else graphviz(args.build_dir, args.cmake))
    checker = Checker(root, deps)
    for f in source_files(root):
        checker.check(f)
    errors = checker.errors
    cycle = find_cycle(deps)
    if cycle:
        errors.append("cycle in the target graph: " + " -> ".join(cycle))

    docs = args.docs or root / "docs" / "architecture.md"
    if args.check_docs or args.write_docs:
        parts = docs_block(docs.read_text()) if docs.is_file() else None
        if parts is None:
            errors.append(f"{docs}: no {BEGIN} ... {END} block")
        elif args.write_docs:
            docs.write_text("\n".join(parts[0] + mermaid(deps) + parts[2]) + "\n")
        elif parts[1] != mermaid(deps):
            diff = difflib.unified_diff(parts[1], mermaid(deps), "docs", "build", lineterm="", n=0)
            errors.append(f"{docs}: the graph block differs from the build "
                          f"(scripts/check_layering.py --write-docs BUILD_DIR):\n"
                          + "\n".join(list(diff)[2:]))

    for e in errors:
        print(e)
    sys.stdout.flush()
    if errors:
        print(f"check_layering: {len(errors)} problem(s)", file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())

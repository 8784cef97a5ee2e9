#!/usr/bin/env python3
"""Holds the source tree to the layer table in docs/architecture.md.

Checks, for the tree at SOURCE_DIR (default: two folders up from this script):
  - every `#include "..."` in a .cc/.h file points into the file's own folder or a folder
    its row may use (directly or through the folders those use);
  - every .cc/.h file belongs to a row of the table (a new folder needs its row);
  - every `brevlin_folder_library(TARGET FOLDER USES ...)` call in a CMakeLists.txt names
    the row's library and exactly the libraries of the row's "uses";
  - every `path` and `path:Function` that docs/architecture.md names in backticks exists
    (the file, and the function's name in it).
Prints one line per fault and exits 1 when there is any, 0 otherwise.
`--self-test` runs the checks on small trees with known faults and exits 0 when each fault
is reported.
"""

import os
import re
import sys
import tempfile

DOC = "docs/architecture.md"
TABLE_START = "<!-- layer table"
TABLE_END = "<!-- end of layer table -->"
ANYTHING = "*"
SKIPPED_DIRS = {".git", ".cache", "__pycache__"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
FOLDER_LIBRARY = re.compile(r"brevlin_folder_library\(\s*(\S+)\s+(\S+)((?:\s+[^)]*)?)\)")
DOC_NAME = re.compile(r"`([A-Za-z0-9_./-]+/[A-Za-z0-9_.-]+\.[A-Za-z0-9]+)(?::([A-Za-z_][\w:~]*))?`")


class Layers:
    """The table: row key (a folder or one file) -> library and the keys it uses."""

    def __init__(self, rows):
        self.rows = rows  # key -> (library, [used keys])

    @classmethod
    def parse(cls, doc_text):
        start = doc_text.find(TABLE_START)
        end = doc_text.find(TABLE_END)
        if start < 0 or end < start:
            raise ValueError(f"{DOC}: no layer table between '{TABLE_START}' and '{TABLE_END}'")
        rows = {}
        for line in doc_text[start:end].splitlines()[1:]:
            cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
            if len(cells) != 3 or cells[0] in ("folder", "") or set(cells[0]) <= {"-"}:
                continue
            key, library, uses = cells
            rows[key] = (library, [u.strip() for u in uses.split(",") if u.strip()])
        for key, (_, uses) in rows.items():
            for used in uses:
                if used != ANYTHING and used not in rows:
                    raise ValueError(f"{DOC}: row {key} uses {used}, which has no row")
        return cls(rows)

    def owner(self, path):
        """The row a tree-relative path belongs to (the longest matching key), or None."""
        best = None
        for key in self.rows:
            if (path == key or path.startswith(key + "/")) and (best is None or len(key) > len(best)):
                best = key
        return best

    def reach(self, key):
        """Every key that `key` may use, directly or through the keys it uses."""
        seen, todo = set(), list(self.rows[key][1])
        while todo:
            used = todo.pop()
            if used not in seen:
                seen.add(used)
                todo.extend(self.rows.get(used, ("", []))[1])
        return seen

    def may_include(self, source_key, target_key):
        if source_key == target_key:
            return True
        reach = self.reach(source_key)
        return ANYTHING in reach or target_key in reach


def source_files(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS and not d.startswith(".") and
                         not os.path.exists(os.path.join(folder, d, "CMakeCache.txt")))
        for name in sorted(files):
            if name.endswith((".cc", ".h")):
                yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def check_includes(root, layers):
    faults = []
    for path in source_files(root):
        key = layers.owner(path)
        if key is None:
            faults.append(f"{path}: its folder has no row in the layer table of {DOC}")
            continue
        if ANYTHING in layers.rows[key][1]:
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for match in INCLUDE.finditer(text):
            included = match.group(1)
            line = text.count("\n", 0, match.start()) + 1
            if not os.path.isfile(os.path.join(root, included)):
                faults.append(f'{path}:{line}: #include "{included}" is not a path from the '
                              "top of the tree")
                continue
            target = layers.owner(included)
            if target is None:
                faults.append(f'{path}:{line}: #include "{included}": no row in the layer table')
            elif not layers.may_include(key, target):
                faults.append(f'{path}:{line}: #include "{included}" runs against the layers: '
                              f"{key} may not use {target}")
    return faults


def check_cmake(root, layers):
    faults = []
    library_of = {key: library for key, (library, _) in layers.rows.items()}
    folder_of = {library: key for key, library in library_of.items()}
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in SKIPPED_DIRS and not d.startswith(".") and
                   not os.path.exists(os.path.join(folder, d, "CMakeCache.txt"))]
        if "CMakeLists.txt" not in files:
            continue
        cmake = os.path.join(folder, "CMakeLists.txt")
        where = os.path.relpath(cmake, root)
        with open(cmake, encoding="utf-8") as f:
            text = f.read()
        for match in FOLDER_LIBRARY.finditer(text):
            target, source_folder, rest = match.groups()
            if target == "target":  # the function's own definition
                continue
            words = rest.split()
            used = {folder_of.get(w, w) for w in words[1:] if w.startswith("brevlin_")}
            row = layers.rows.get(source_folder)
            if row is None:
                faults.append(f"{where}: {target} builds {source_folder}, which has no row")
                continue
            if row[0] != target:
                faults.append(f"{where}: {source_folder} is built as {target}, the table says {row[0]}")
            if used != set(row[1]):
                faults.append(f"{where}: {target} USES {sorted(used)}, the table says {sorted(row[1])}")
    return faults


def check_doc_names(root, doc_text):
    faults = []
    for match in DOC_NAME.finditer(doc_text):
        path, function = match.groups()
        full = os.path.join(root, path)
        if not os.path.isfile(full):
            faults.append(f"{DOC}: names {path}, which does not exist")
            continue
        if function:
            name = function.split("::")[-1]
            with open(full, encoding="utf-8", errors="replace") as f:
                if not re.search(r"\b" + re.escape(name) + r"\b", f.read()):
                    faults.append(f"{DOC}: names {path}:{function}, not found in that file")
    return faults


def check_tree(root):
    try:
        with open(os.path.join(root, DOC), encoding="utf-8") as f:
            doc_text = f.read()
        layers = Layers.parse(doc_text)
    except (OSError, ValueError) as error:
        return [str(error)]
    return check_includes(root, layers) + check_cmake(root, layers) + check_doc_names(root, doc_text)


def self_test():
    """Small trees with one known fault each; every fault must be reported."""
    table = (f"{TABLE_START} -->\n| folder | library | uses |\n|---|---|---|\n"
             "| low | brevlin_low | |\n| high | brevlin_high | low |\n"
             f"| tests | (tests) | * |\n{TABLE_END}\n")
    good = {
        DOC: table + "Road: `high/top.cc:Top`.\n",
        "low/base.h": "int Base();\n",
        "high/top.cc": '#include "low/base.h"\nint Top() { return Base(); }\n',
        "tests/t.cc": '#include "high/top.cc"\n#include "local.h"\n',
        "CMakeLists.txt": "brevlin_folder_library(brevlin_high high USES brevlin_low)\n",
    }
    cases = [
        ("clean tree", {}, None),
        ("wrong-way include", {"low/bad.cc": '#include "high/top.cc"\n'}, "low may not use high"),
        ("folder without a row", {"extra/x.cc": "\n"}, "has no row"),
        ("include not from the top", {"high/rel.cc": '#include "base.h"\n'}, "not a path"),
        ("CMake uses more", {"CMakeLists.txt": "brevlin_folder_library(brevlin_low low USES "
                             "brevlin_high)\n"}, "the table says"),
        ("doc names a missing file", {DOC: table + "`high/gone.cc`\n"}, "does not exist"),
        ("doc names a missing function", {DOC: table + "`high/top.cc:Gone`\n"}, "not found"),
    ]
    failed = 0
    for name, change, expected in cases:
        with tempfile.TemporaryDirectory() as root:
            for path, text in {**good, **change}.items():
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                    f.write(text)
            faults = check_tree(root)
        ok = (not faults) if expected is None else any(expected in fault for fault in faults)
        print(f"{'ok  ' if ok else 'FAIL'} {name}: {faults}")
        failed += not ok
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    faults = check_tree(os.path.abspath(root))
    for fault in faults:
        print(fault)
    if not faults:
        print("layers, includes, CMake libraries and the names in the architecture page agree")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

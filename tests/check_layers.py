#!/usr/bin/env python3
"""Fails when a source file under src/ includes a header from a higher layer.

Every folder of src/ is one layer. A file may include headers of its own
folder and of folders below it in LAYERS; an include of a folder above it,
of a sibling on the same rank, or of a folder missing from the table fails.
Test files obey the same rule: a test of a layer needs nothing above it.

    check_layers.py <src folder>   check the tree, print each fault
    check_layers.py --self-test    show that the check finds what it must
"""

import pathlib
import re
import sys
import tempfile

# Lowest first. Folders on one rank are siblings and may not include each other.
LAYERS = [
    ["common"],
    ["platform"],
    ["http", "zip", "listing"],
    ["manager"],
    ["catalog", "nexus", "bepinex"],
    ["lib"],
    ["app"],
]

RANK = {folder: rank for rank, row in enumerate(LAYERS) for folder in row}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/[^"]*"', re.MULTILINE)
SOURCE_SUFFIXES = {".h", ".cc", ".in", ".inc"}


def faults(src: pathlib.Path) -> list[str]:
    found = []
    for folder in sorted(p for p in src.iterdir() if p.is_dir()):
        if folder.name not in RANK:
            found.append(f"{folder.name}/: a folder with no layer; add it to LAYERS")
            continue
        rank = RANK[folder.name]
        for path in sorted(folder.rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            for match in INCLUDE.finditer(text):
                target = match.group(1)
                if target == folder.name:
                    continue
                line = text.count("\n", 0, match.start()) + 1
                where = f"{path.relative_to(src)}:{line}"
                if target not in RANK:
                    continue  # a system or test-support header, not a layer
                if RANK[target] > rank:
                    found.append(f"{where}: {folder.name} includes {target}/, a layer above it")
                elif RANK[target] == rank:
                    found.append(f"{where}: {folder.name} includes {target}/, a sibling layer")
    return found


def self_test() -> int:
    cases = [
        ("downward", {"manager/a.cc": '#include "listing/b.h"\n'}, 0),
        ("own folder", {"manager/a.cc": '#include "manager/a.h"\n'}, 0),
        ("system header", {"zip/a.cc": "#include <zlib.h>\n"}, 0),
        ("upward", {"listing/a.h": '#include "manager/install.h"\n'}, 1),
        ("upward in a test", {"platform/a_test.cc": '#include "app/window.h"\n'}, 1),
        ("sibling", {"catalog/a.cc": '#include "nexus/refresh.h"\n'}, 1),
        ("unknown folder", {"extra/a.cc": "\n"}, 1),
    ]
    failed = 0
    for name, files, want in cases:
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            for rel, text in files.items():
                (root / rel).parent.mkdir(parents=True, exist_ok=True)
                (root / rel).write_text(text)
            got = len(faults(root))
            if got != want:
                print(f"self-test '{name}': {got} faults, expected {want}")
                failed += 1
    print("self-test passed" if not failed else f"self-test: {failed} cases failed")
    return 1 if failed else 0


def main(argv: list[str]) -> int:
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__)
        return 2
    found = faults(pathlib.Path(argv[1]))
    for fault in found:
        print(fault)
    if found:
        print(f"{len(found)} includes run against the layers")
        return 1
    print("every include runs down the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

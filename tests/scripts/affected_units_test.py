"""Which translation units scripts/affected-units names for a change, over a
small tree with the include shapes of the real one: through headers of other
folders, beside the including file, in the generated clients, in a cycle;
and, for a change of the build's own files, against a copy of the tree
configured before the change (BASE): compile commands and generated files as
a configuration writes them."""
import json
import os
import subprocess
import sys
import tempfile

TREE = {
    "src/base/error.h": "#pragma once\n",
    "src/base/clock.h": '#pragma once\n#include "base/error.h"\n',
    "src/base/clock.cpp": '#include "base/clock.h"\n',
    "src/api/local.h": '#pragma once\n#include "base/clock.h"\n',
    "src/api/server.cpp": '#include "local.h"\n#include <vector>\n',
    "src/api/router.cpp": '#include "api/cycle_a.h"\n',
    "src/api/cycle_a.h": '#pragma once\n#include "api/cycle_b.h"\n',
    "src/api/cycle_b.h": '#pragma once\n#include "api/cycle_a.h"\n',
    "src/cli/main.cpp": "  #  include   \"base/error.h\"\n",
    "src/cli/alone.cpp": "int main() {}\n",
    "src/buildinfo/info.cpp": '#include "buildinfo/values.h"\n',
    "build/lint/generated/clients/ops.cpp": '#include "clients/ops.h"\n',
    "build/lint/generated/clients/ops.h": "#pragma once\n// from @ROOT@/api/core.yaml\n",
    "build/lint/generated/buildinfo/values.h": '#define VERSION "2"\n',
    "api/core.yaml": "",
}

UNITS = ["src/base/clock.cpp", "src/api/server.cpp", "src/api/router.cpp", "src/cli/main.cpp",
         "src/cli/alone.cpp", "src/buildinfo/info.cpp", "build/lint/generated/clients/ops.cpp"]

# The tree before the change, where it differs: another template value, a
# unit's flag and another's object path (the build changed them), a unit the
# build did not compile yet. The generated client names its tree's place.
BASE_TREE = dict(TREE, **{"build/lint/generated/buildinfo/values.h": '#define VERSION "1"\n'})
BASE_UNITS = [u for u in UNITS if u != "src/api/router.cpp"]
FLAGS = {"src/api/server.cpp": ["-DAPI_LEVEL=2"]}
BASE_OBJECTS = {"src/base/clock.cpp": "renamed.dir"}

# What a build change reaches here: the new flag, the newly compiled unit,
# the includer of the generated file whose text changed.
BUILD_REACH = ["src/api/server.cpp", "src/api/router.cpp", "src/buildinfo/info.cpp"]
BUILD_CHANGES = ["CMakePresets.json", "cmake/Brisol.cmake", "src/api/CMakeLists.txt", "CMakeLists.txt",
                 "cmake/build_info_values.h.in", "src/tray/icons.S.in", "fuzz/targets.cmake"]

# (what changed, whether the configured tree before the change is given,
# the units that must be linted)
CASES = [
    ([], False, []),
    (["src/cli/alone.cpp"], False, ["src/cli/alone.cpp"]),
    (["src/base/error.h"], False, ["src/base/clock.cpp", "src/api/server.cpp", "src/cli/main.cpp"]),
    (["src/api/local.h"], False, ["src/api/server.cpp"]),
    (["src/api/cycle_b.h"], False, ["src/api/router.cpp"]),
    # The generator rewrites what it generates: every generated file counts.
    (["api/core.yaml"], False, ["build/lint/generated/clients/ops.cpp", "src/buildinfo/info.cpp"]),
    (["README.md", "src/gone.h"], False, []),
    # Without a build change, what the base's build did is not asked.
    (["src/cli/alone.cpp"], True, ["src/cli/alone.cpp"]),
] + [([name], True, BUILD_REACH) for name in BUILD_CHANGES] + [
    (["src/api/CMakeLists.txt", "src/cli/alone.cpp"], True, BUILD_REACH + ["src/cli/alone.cpp"]),
    # Without the tree before the change nothing narrower is known.
    (["src/api/CMakeLists.txt"], False, UNITS),
    (["cmake/build_info_values.h.in"], False, UNITS),
]


def write_tree(root, tree, units, flags, objects):
    for path, text in tree.items():
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        with open(os.path.join(root, path), "w") as f:
            f.write(text.replace("@ROOT@", root))
    commands = []
    for unit in units:
        directory = os.path.join(root, "build/lint", os.path.dirname(unit))
        args = (["/usr/bin/clang++-19", f"-I{root}/src", f"-I{root}/build/lint/generated"] + flags.get(unit, []) +
                ["-std=c++2b", "-o", f"{objects.get(unit, 'lib.dir')}/{os.path.basename(unit)}.o", "-c",
                 os.path.join(root, unit)])
        commands.append({"directory": directory, "command": " ".join(args), "file": os.path.join(root, unit)})
    with open(os.path.join(root, "build/lint/compile_commands.json"), "w") as f:
        json.dump(commands, f)


def main():
    script = sys.argv[1]
    failures = 0
    with tempfile.TemporaryDirectory() as scratch:
        root, base = os.path.join(scratch, "head"), os.path.join(scratch, "base")
        write_tree(root, TREE, UNITS, FLAGS, {})
        write_tree(base, BASE_TREE, BASE_UNITS, {}, BASE_OBJECTS)
        units = "".join(os.path.join(root, u) + "\n" for u in UNITS)
        listing = os.path.join(scratch, "changed.txt")
        for changed, with_base, expected in CASES:
            with open(listing, "w") as f:
                f.write("".join(c + "\n" for c in changed))
            args = [script, root, "build/lint", listing] + ([base] if with_base else [])
            out = subprocess.run(args, input=units, capture_output=True, text=True, timeout=30, check=True).stdout
            got = sorted(os.path.relpath(line, root) for line in out.split())
            if got != sorted(expected):
                failures += 1
                print(f"changed {changed} (base given: {with_base}): linted {got}, expected {sorted(expected)}")
        # Which changes ask for the configured tree before them.
        with open(listing, "w") as f:
            f.write("".join(c + "\n" for c in BUILD_CHANGES + ["src/cli/alone.cpp", "api/core.yaml", "README.md"]))
        out = subprocess.run([script, "--build-files", listing], capture_output=True, text=True, timeout=30,
                             check=True).stdout
        if out.split() != BUILD_CHANGES:
            failures += 1
            print(f"--build-files named {out.split()}, expected {BUILD_CHANGES}")
    if failures:
        sys.exit(1)
    print(f"{len(CASES)} cases passed")


if __name__ == "__main__":
    main()

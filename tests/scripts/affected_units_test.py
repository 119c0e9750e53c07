"""Which translation units scripts/affected-units names for a change, over a
small tree with the include shapes of the real one: through headers of other
folders, beside the including file, in the generated clients, in a cycle."""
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
    "build/lint/generated/clients/ops.cpp": '#include "clients/ops.h"\n',
    "build/lint/generated/clients/ops.h": "#pragma once\n",
    "api/core.yaml": "",
}

UNITS = ["src/base/clock.cpp", "src/api/server.cpp", "src/api/router.cpp", "src/cli/main.cpp",
         "src/cli/alone.cpp", "build/lint/generated/clients/ops.cpp"]

# (what changed, the units that must be linted)
CASES = [
    ([], []),
    (["src/cli/alone.cpp"], ["src/cli/alone.cpp"]),
    (["src/base/error.h"], ["src/base/clock.cpp", "src/api/server.cpp", "src/cli/main.cpp"]),
    (["src/api/local.h"], ["src/api/server.cpp"]),
    (["src/api/cycle_b.h"], ["src/api/router.cpp"]),
    (["api/core.yaml"], ["build/lint/generated/clients/ops.cpp"]),
    (["README.md", "src/gone.h"], []),
]


def main():
    script = sys.argv[1]
    failures = 0
    with tempfile.TemporaryDirectory() as root:
        for path, text in TREE.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        units = "".join(os.path.join(root, u) + "\n" for u in UNITS)
        for changed, expected in CASES:
            listing = os.path.join(root, "changed.txt")
            with open(listing, "w") as f:
                f.write("".join(c + "\n" for c in changed))
            out = subprocess.run([script, root, "build/lint", listing], input=units, capture_output=True,
                                 text=True, timeout=30, check=True).stdout
            got = sorted(os.path.relpath(line, root) for line in out.split())
            if got != sorted(expected):
                failures += 1
                print(f"changed {changed}: linted {got}, expected {sorted(expected)}")
    if failures:
        sys.exit(1)
    print(f"{len(CASES)} cases passed")


if __name__ == "__main__":
    main()

"""What `scripts/lint --since REV` lints after a change, run as CI runs it
over a small CMake project in a git repository of its own: the tree's
scripts/lint, scripts/affected-units and .clang-tidy, a generated header
made from a template, and two libraries of which one links the other.
clang-tidy-19 is the real one behind a wrapper that notes each file it is
given.

    lint_since_test.py SOURCE_DIR"""
import os
import shutil
import subprocess
import sys
import tempfile

PROJECT = {
    ".gitignore": "build/\n",
    "CMakePresets.json": """{"version": 6, "configurePresets": [{"name": "lint", "generator": "Ninja",
  "binaryDir": "${sourceDir}/build/lint",
  "cacheVariables": {"CMAKE_EXPORT_COMPILE_COMMANDS": "ON", "CMAKE_CXX_FLAGS": "-Wall -Wextra"}}]}
""",
    "CMakeLists.txt": """cmake_minimum_required(VERSION 3.25)
project(fixture LANGUAGES CXX)
configure_file(cmake/values.h.in ${PROJECT_BINARY_DIR}/generated/info/values.h)
add_custom_target(brisol_generated_sources)
add_subdirectory(src/a)
add_subdirectory(src/b)
add_subdirectory(src/info)
""",
    "cmake/values.h.in": "#pragma once\ninline constexpr int kValue = 1;\n",
    "src/a/CMakeLists.txt": ("add_library(a STATIC a.cpp)\n"
                             "target_include_directories(a PUBLIC ${PROJECT_SOURCE_DIR}/src)\n"),
    "src/a/a.h": "#pragma once\nint A();\n",
    "src/a/a.cpp": '#include "a/a.h"\nint A() { return 1; }\n',
    "src/b/CMakeLists.txt": "add_library(b STATIC b.cpp)\ntarget_link_libraries(b PUBLIC a)\n",
    "src/b/b.cpp": '#include "a/a.h"\nint B() { return A(); }\n',
    "src/info/CMakeLists.txt": ("add_library(info STATIC info.cpp)\n"
                                "target_include_directories(info PRIVATE ${PROJECT_BINARY_DIR}/generated)\n"),
    "src/info/info.cpp": '#include "info/values.h"\nint Info() { return kValue; }\n',
}
ALL = ["src/a/a.cpp", "src/b/b.cpp", "src/info/info.cpp"]

# (what the change does, the files it edits, whether it leaves from the
# base's parent instead of the base, the units linted, the findings
# expected: none for a clean run)
CASES = [
    ("plants findings in the template of a generated header: g++'s, then clang-tidy's",
     {"cmake/values.h.in": PROJECT["cmake/values.h.in"] + "inline int Planted(int unused) { return 0; }\n"
                                                          "#define TWICE(x) x * 2\n"},
     False, ["src/info/info.cpp"], ["generated/info/values.h:3:", "generated/info/values.h:4:"]),
    ("gives a library a definition its users see",
     {"src/a/CMakeLists.txt": PROJECT["src/a/CMakeLists.txt"] + "target_compile_definitions(a PUBLIC A_LEVEL=2)\n"},
     False, ["src/a/a.cpp", "src/b/b.cpp"], []),
    ("gives a library a definition of its own",
     {"src/b/CMakeLists.txt": PROJECT["src/b/CMakeLists.txt"] + "target_compile_definitions(b PRIVATE B_LEVEL=2)\n"},
     False, ["src/b/b.cpp"], []),
    ("adds a comment to the top CMakeLists.txt", {"CMakeLists.txt": "# A comment.\n" + PROJECT["CMakeLists.txt"]},
     False, [], []),
    ("changes the preset's flags",
     {"CMakePresets.json": PROJECT["CMakePresets.json"].replace("-Wextra", "-Wextra -Wshadow")}, False, ALL, []),
    ("edits one file on another line than the base's", {"src/a/a.cpp": PROJECT["src/a/a.cpp"] + "// edited\n"},
     True, ALL, []),
]


def git(repo, *args):
    return subprocess.run(["git", "-C", repo, *args], check=True, capture_output=True, text=True).stdout.strip()


def write(repo, files):
    for path, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(repo, path)), exist_ok=True)
        with open(os.path.join(repo, path), "w") as f:
            f.write(text)


def main():
    source = sys.argv[1]
    tidy = shutil.which("clang-tidy-19")
    if tidy is None:
        print("clang-tidy-19 is not installed: skipped")
        sys.exit(77)
    failures = 0
    with tempfile.TemporaryDirectory() as scratch:
        repo, bin_dir = os.path.join(scratch, "repo"), os.path.join(scratch, "bin")
        noted = os.path.join(scratch, "noted")
        os.makedirs(bin_dir)
        wrapper = os.path.join(bin_dir, "clang-tidy-19")
        with open(wrapper, "w") as f:
            f.write(f'#!/bin/sh\nfor last in "$@"; do :; done\necho "$last" >>{noted}\nexec {tidy} "$@"\n')
        os.chmod(wrapper, 0o755)
        os.environ.update(PATH=bin_dir + os.pathsep + os.environ["PATH"], BRISOL_JOBS="2", GIT_AUTHOR_NAME="t",
                          GIT_AUTHOR_EMAIL="t@t", GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@t")
        git(scratch, "init", "-q", repo)
        write(repo, PROJECT)
        for script in ("scripts/lint", "scripts/affected-units", ".clang-tidy"):
            os.makedirs(os.path.dirname(os.path.join(repo, script)) or repo, exist_ok=True)
            shutil.copy2(os.path.join(source, script), os.path.join(repo, script))
        git(repo, "add", "-A")
        git(repo, "commit", "-qm", "first")
        parent = git(repo, "rev-parse", "HEAD")
        write(repo, {"src/a/a.h": "#pragma once\nint A();  // the base\n"})
        git(repo, "commit", "-qam", "base")
        base = git(repo, "rev-parse", "HEAD")
        for what, edits, off_line, expected, findings in CASES:
            git(repo, "checkout", "-qf", parent if off_line else base)
            git(repo, "clean", "-qfdx")
            write(repo, edits)
            git(repo, "commit", "-qam", what)
            if os.path.exists(noted):
                os.remove(noted)
            run = subprocess.run([os.path.join(repo, "scripts/lint"), "--gcc", "--since", base], capture_output=True,
                                 text=True, timeout=300)
            linted = []
            if os.path.exists(noted):
                with open(noted) as f:
                    linted = sorted(os.path.relpath(line.strip(), repo) for line in f if line.strip())
            out = run.stdout + run.stderr
            if (linted != sorted(expected) or (run.returncode == 0) != (not findings) or
                    any(finding not in out for finding in findings)):
                failures += 1
                print(f"a change that {what}: linted {linted} (exit {run.returncode}), expected {sorted(expected)}"
                      f" and findings {findings}\n{out}")
    if failures:
        sys.exit(1)
    print(f"{len(CASES)} cases passed")


if __name__ == "__main__":
    main()

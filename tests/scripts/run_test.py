"""What `scripts/run` does before the hub runs: its usage comes before a
build, and two runs started together build one at a time. The script runs
from a checkout of its own in a scratch folder, with a stand-in `cmake`
first on PATH whose build waits for the test's word and then leaves a
stand-in `brisol` that prints its arguments; the stand-in notes when each
build starts and ends.

    run_test.py SOURCE_DIR"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

CMAKE = r"""#!/bin/sh
# A stand-in cmake: configures at once, builds once $SCRATCH/go exists.
dir="$PWD/build/release"
case "$1" in
--preset) mkdir -p "$dir" && : >"$dir/build.ninja" ;;
--build)
  echo "start $$" >>"$SCRATCH/builds.log"
  i=0
  while [ ! -e "$SCRATCH/go" ]; do
    i=$((i + 1)); [ $i -lt 600 ] || exit 1
    sleep 0.1
  done
  mkdir -p "$dir/src/cmd/brisol"
  printf '#!/bin/sh\necho "brisol $*"\n' >"$dir/src/cmd/brisol/brisol"
  chmod +x "$dir/src/cmd/brisol/brisol"
  echo "end $$" >>"$SCRATCH/builds.log"
  ;;
esac
"""

# Bounds on waits for what a process says: generous, for a loaded machine.
WAIT = 60


def wait_for(what, test):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if test():
            return True
        time.sleep(0.05)
    print(f"timed out waiting for {what}")
    return False


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def main():
    source = sys.argv[1]
    failures = 0
    with tempfile.TemporaryDirectory() as scratch:
        checkout = os.path.join(scratch, "checkout")
        os.makedirs(os.path.join(checkout, "scripts"))
        shutil.copy(os.path.join(source, "scripts/run"), os.path.join(checkout, "scripts/run"))
        bin_dir = os.path.join(scratch, "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "cmake"), "w") as f:
            f.write(CMAKE)
        os.chmod(os.path.join(bin_dir, "cmake"), 0o755)
        env = dict(os.environ, PATH=bin_dir + ":/usr/bin:/bin", SCRATCH=scratch,
                   XDG_DATA_HOME=os.path.join(scratch, "data"), HOME=scratch)
        env.pop("BRISOL_EXE", None)
        env.pop("BRISOL_PRESET", None)
        run = os.path.join(checkout, "scripts/run")

        def start(args, name):
            out = open(os.path.join(scratch, name + ".out"), "w")
            err = open(os.path.join(scratch, name + ".err"), "w")
            return subprocess.Popen([run] + args, env=env, stdout=out, stderr=err, stdin=subprocess.DEVNULL)

        def finish(proc, name):
            try:
                proc.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            return proc.returncode, read(os.path.join(scratch, name + ".out")), read(
                os.path.join(scratch, name + ".err"))

        # --help: the script's own forms at once, while the build still
        # waits; the commands once it is done, and it says so.
        helper = start(["--help"], "help")
        if not wait_for("the usage", lambda: "scripts/run --test-camera" in read(os.path.join(scratch, "help.out"))):
            failures += 1
        elif "start" not in read(os.path.join(scratch, "builds.log")) and not wait_for(
                "the build", lambda: "start" in read(os.path.join(scratch, "builds.log"))):
            failures += 1
        else:
            said = read(os.path.join(scratch, "help.out")) + read(os.path.join(scratch, "help.err"))
            if "brisol --help" in said or "after the build" not in said:
                failures += 1
                print(f"--help before the build ended said:\n{said}")
        open(os.path.join(scratch, "go"), "w").close()
        code, out, err = finish(helper, "help")
        if code != 0 or not out.rstrip().endswith("brisol --help"):
            failures += 1
            print(f"--help ended {code}:\n{out}\n{err}")

        # Two runs together: the second waits for the first's build, saying
        # so, and builds after it.
        os.remove(os.path.join(scratch, "go"))
        os.remove(os.path.join(scratch, "builds.log"))
        first = start(["status"], "first")
        if not wait_for("the first build", lambda: "start" in read(os.path.join(scratch, "builds.log"))):
            failures += 1
        second = start(["cameras", "list"], "second")
        if not wait_for("the second run to say it waits",
                        lambda: "waiting" in read(os.path.join(scratch, "second.err"))):
            failures += 1
            print(read(os.path.join(scratch, "second.err")))
        open(os.path.join(scratch, "go"), "w").close()
        results = [finish(first, "first"), finish(second, "second")]
        for (code, out, err), said in zip(results, ["brisol status", "brisol cameras list"]):
            if code != 0 or out.strip() != said:
                failures += 1
                print(f"expected {said!r}, the run ended {code}:\n{out}\n{err}")
        builds = read(os.path.join(scratch, "builds.log")).split("\n")
        kinds = [line.split(" ")[0] for line in builds if line]
        if kinds != ["start", "end", "start", "end"]:
            failures += 1
            print(f"the builds overlapped:\n{''.join(line + chr(10) for line in builds)}")
    if failures:
        sys.exit(1)
    print("2 cases passed")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Runs the README's console examples and compares what they print.

Usage: readme_examples.py README BIN_DIR EXAMPLES_DIR

Every ```console block of the README is a session: a line starting with
"$ " is a command, the lines after it up to the next command (or a bare
"$") are what it prints (standard output and standard error together). The commands run
with bash in one temporary folder holding a copy of the examples, one block
after another (a file a block makes is there for the next), with the built
programs first on PATH. A command's output is compared without its final
newline, since the programs' messages end without one.
"""
import os
import shutil
import subprocess
import sys
import tempfile


def sessions(text):
    """Yields (line number, command, expected output) for each command."""
    inside = False
    command = None
    for number, line in enumerate(text.splitlines(), start=1):
        if not inside:
            inside = line.strip() == "```console"
            continue
        if line.strip() == "```":
            if command is not None:
                yield command
            inside, command = False, None
        elif line.startswith("$ ") or line == "$":
            # A bare prompt ends the command before it: it printed nothing more.
            if command is not None:
                yield command
            command = (number, line[2:], []) if line != "$" else None
        elif command is not None:
            command[2].append(line)


def main():
    readme, bin_dir, examples = sys.argv[1:4]
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    env = dict(os.environ, PATH=os.path.abspath(bin_dir) + os.pathsep + os.environ["PATH"], LC_ALL="C.UTF-8")
    failures = 0
    count = 0
    with tempfile.TemporaryDirectory() as folder:
        shutil.copytree(examples, os.path.join(folder, "examples"))
        for number, command, expected in sessions(text):
            count += 1
            run = subprocess.run(["bash", "-c", command], cwd=folder, env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            # CSV ends its lines with CR LF, which a terminal shows as LF.
            got = run.stdout.decode("utf-8", "replace").replace("\r\n", "\n").rstrip("\n")
            want = "\n".join(expected)
            if got != want:
                failures += 1
                print(f"{readme}:{number}: $ {command}")
                print("--- the README says:")
                print(want)
                print("--- the program printed:")
                print(got)
    if count == 0:
        print(f"{readme}: no console example found")
        return 1
    if failures:
        return 1
    print(f"{count} commands of {readme} print what it says")
    return 0


if __name__ == "__main__":
    sys.exit(main())

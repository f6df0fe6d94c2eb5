#!/usr/bin/env python3
"""qx-limiter(1) against the program: every option that 'qx-limiter --help' lists is
documented in the man page as man renders it, the page documents no option the program
lacks, and it names the version that 'qx-limiter --version' gives."""

import argparse
import os
import re
import subprocess
import sys

OPTION = re.compile(r"(?<![\w-])--?[A-Za-z][-A-Za-z0-9]*")


def help_options(text):
    """The options in the first column of the help's indented option lines."""
    found = set()
    for line in text.splitlines():
        if line.startswith("  -"):
            column = re.split(r"\s{2,}", line.strip())[0]
            found.update(OPTION.findall(column))
    return found


def man_options(text):
    """Every option the rendered page mentions, in its option lists and its prose."""
    return set(OPTION.findall(text))


def main():
    a = argparse.ArgumentParser(description=__doc__)
    a.add_argument("--program", required=True)
    a.add_argument("--page", required=True)
    args = a.parse_args()

    env = dict(os.environ, MANWIDTH="100", LANG="C.UTF-8")
    shown = subprocess.run([args.program, "--help"], capture_output=True, text=True, check=True).stdout
    version = subprocess.run([args.program, "--version"], capture_output=True, text=True, check=True).stdout.split()[-1]
    page = subprocess.run(["man", "-l", "-P", "cat", args.page], capture_output=True, text=True, env=env, check=True).stdout
    # man may hyphenate or break words with its own hyphens: join them again.
    page = re.sub(r"\u2010|\u2011|\u2212", "-", page)

    listed = help_options(shown)
    documented = man_options(page)
    failures = []
    if len(listed) < 20:
        failures.append(f"only {len(listed)} options read from --help: {sorted(listed)}")
    missing = sorted(listed - documented)
    if missing:
        failures.append("options of --help missing from the man page: " + " ".join(missing))
    unknown = sorted(o for o in documented - listed if o not in ("-",))
    if unknown:
        failures.append("the man page documents options --help does not list: " + " ".join(unknown))
    if version not in page:
        failures.append(f"the man page does not name version {version}")
    for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "EXAMPLES", "SEE ALSO"):
        if not re.search(rf"^{section}$", page, re.M):
            failures.append(f"no {section} section")

    print(f"{len(listed)} options in --help, all in the man page" if not missing else "")
    for f in failures:
        print("FAILED:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

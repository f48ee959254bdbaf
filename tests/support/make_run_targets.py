#!/usr/bin/python3
"""make run's build holds the program and what it needs, and no test target,
also on a machine where GoogleTest is installed (as it is wherever make test
ran). The configure line is the one make run would run, taken from a dry run
of make run into a scratch build folder; the targets are CMake's own list."""
import os
import subprocess
import sys
import tempfile


def main():
    source = sys.argv[1]
    # The check is of make run as a newcomer types it: nothing from the make
    # that may have started this test, nor flags of the caller's.
    env = {k: v for k, v in os.environ.items() if k not in ('MAKEFLAGS', 'MFLAGS', 'MAKELEVEL', 'CMAKE_FLAGS', 'BUILD')}
    with tempfile.TemporaryDirectory() as scratch:
        build = os.path.join(scratch, 'build')
        dry = subprocess.run(['make', '-n', '--no-print-directory', '-C', source, 'run', f'BUILD={build}'],
                             env=env, capture_output=True, text=True, check=True).stdout
        configure = [line for line in dry.splitlines() if line.startswith('cmake -S ')]
        if len(configure) != 1:
            sys.exit(f'make run configures {len(configure)} times:\n{dry}')
        subprocess.run(configure[0], shell=True, cwd=source, env=env, check=True)
        with open(os.path.join(build, 'CMakeFiles', 'TargetDirectories.txt'), encoding='utf-8') as f:
            targets = [os.path.relpath(line.strip(), build) for line in f if line.strip()]
    names = [os.path.basename(t).removesuffix('.dir') for t in targets]
    if 'quorvane' not in names:
        sys.exit(f'no program among the targets: {names}')
    tests = [t for t in targets if t.startswith('tests' + os.sep) or 'test' in os.path.basename(t) or 'fuzz' in t]
    if tests:
        sys.exit('make run builds test targets: ' + ', '.join(tests))


if __name__ == '__main__':
    main()

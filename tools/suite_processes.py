#!/usr/bin/python3
"""After a test run: none of the processes it started is left.

Every process of the run carries QV_SUITE=<the build folder> in its
environment: `make test` sets it for the C++ and the browser tests, the
tests pass it on to the servers they start, and those to what they run (an
adb server, a browser). Processes being ended get a few seconds to go; any
still there are listed and the check fails.
"""
import os
import sys
import time

SETTLE_SECONDS = 10


def marked(mark):
    found = []
    for pid in os.listdir('/proc'):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open(f'/proc/{pid}/environ', 'rb') as f:
                if mark not in f.read().split(b'\0'):
                    continue
            with open(f'/proc/{pid}/cmdline', 'rb') as f:
                command = f.read().replace(b'\0', b' ').decode(errors='replace').strip()
        except OSError:
            continue  # gone meanwhile, or another user's
        if command:  # an ended process not yet reaped has none
            found.append(f'{pid} {command}')
    return found


def main():
    if len(sys.argv) != 2:
        sys.exit('usage: suite_processes.py <the QV_SUITE value of the run>')
    mark = f'QV_SUITE={sys.argv[1]}'.encode()
    deadline = time.monotonic() + SETTLE_SECONDS
    left = marked(mark)
    while left and time.monotonic() < deadline:
        time.sleep(0.2)
        left = marked(mark)
    if left:
        print('Processes of the test run are still running - end them, then find which test left them:')
        print('\n'.join(left))
        sys.exit(1)
    print('No process of the test run is left.')


if __name__ == '__main__':
    main()

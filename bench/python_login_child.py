# SPDX-License-Identifier: Apache-2.0
"""bench_python_login's other half: logs in through the Python package once per line read,
and answers each with the login's time in nanoseconds, measured around client.login() alone.

    python_login_child.py BASE_URL STATE_DIR
"""

import sys
import time

import orvane


def main(base_url: str, state_dir: str) -> int:
    with orvane.Client("bench", base_url, state_directory=state_dir, user_check="approve") as client:
        for line in sys.stdin:
            if line.strip() != "login":
                break
            start = time.perf_counter_ns()
            client.login()
            elapsed = time.perf_counter_ns() - start
            sys.stdout.write(f"{elapsed}\n")
            sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))

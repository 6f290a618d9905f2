"""Debian's python3-selenium belongs to the system's python3, which need not be the first
python3 on PATH: this runs the program again under one that has it."""

import os
import subprocess
import sys


def ensure_selenium():
    try:
        import selenium  # noqa: F401
        return
    except ImportError:
        pass
    if os.environ.get("K5_SELENIUM_SEARCHED") == "1":
        sys.exit("selenium is missing: scripts/deps installs python3-selenium")
    env = dict(os.environ, K5_SELENIUM_SEARCHED="1")
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        candidate = os.path.join(folder, "python3")
        if not os.access(candidate, os.X_OK):
            continue
        if subprocess.run([candidate, "-c", "import selenium"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0:
            os.execve(candidate, [candidate] + sys.argv, env)
    sys.exit("selenium is missing: scripts/deps installs python3-selenium")

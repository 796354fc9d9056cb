"""Packaging and library lookup: pip installs the package, LE_LIBRARY picks the library."""
import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import REPO

PY = sys.executable


def run(args, env=None, **kw):
    return subprocess.run(args, env=env, capture_output=True, text=True, timeout=300, **kw)


def test_a_wrong_le_library_is_an_error_naming_it(tmp_path):
    env = dict(os.environ, LE_LIBRARY=str(tmp_path / "nope.so"))
    r = run([PY, "-c", "import lible; lible.Context('x')"], env=env, cwd=os.path.join(REPO, "python"))
    assert r.returncode != 0 and f"LE_LIBRARY names {tmp_path}/nope.so, which does not exist" in r.stderr


def test_pip_installs_the_package_with_the_host_page(tmp_path):
    venv = tmp_path / "venv"
    r = run([PY, "-m", "venv", "--system-site-packages", str(venv)])
    if r.returncode != 0:
        pytest.skip("python3 -m venv is not available here: " + r.stderr.strip()[-200:])
    vpy = str(venv / "bin" / "python")
    src = tmp_path / "src"  # a copy, so that the build leaves nothing in the repository
    shutil.copytree(os.path.join(REPO, "python"), src, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    # No index and no build isolation: the machine's setuptools builds it, nothing is fetched.
    r = run([vpy, "-m", "pip", "install", "--no-index", "--no-build-isolation", "--no-deps", "-q",
             str(src)])
    assert r.returncode == 0, r.stdout + r.stderr
    code = ("import lible, lible.host, os; print(lible.__file__); print(lible.Context.__name__, lible.library_path()); "
            "print(os.path.isfile(os.path.join(os.path.dirname(lible.host.__file__), 'page.html')))")
    r = run([vpy, "-c", code], env=dict(os.environ, LE_LIBRARY=os.environ.get("LE_LIBRARY", "")), cwd=str(tmp_path))
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].startswith(str(venv))
    assert os.path.exists(lines[1].split(" ", 1)[1]) and lines[2] == "True"
    assert os.access(venv / "bin" / "lible-host", os.X_OK)


def test_version_names_the_loaded_library(lible):
    v = lible.version()
    assert re.fullmatch(r"\d+\.\d+\.\d+", v)
    assert os.path.realpath(lible.library_path()).endswith("lible.so." + v)


def test_log_level_switch(lible):
    before = lible.log_level()
    try:
        for level, want in [(0, 0), (1, 1), (2, 2), (7, 2), (-3, 0)]:
            lible.set_log_level(level)
            assert lible.log_level() == want
    finally:
        lible.set_log_level(before)

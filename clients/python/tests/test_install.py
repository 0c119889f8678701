"""Installing the package with no network, as the README says: Debian's interpreter, a
fresh virtual environment that sees the system's setuptools and wheel, and
--no-build-isolation; both a plain and an editable install, each imported from
outside the source tree. The package is copied first, so the build's files stay out of
the source tree.

    /usr/bin/python3 clients/python/tests/test_install.py
"""

import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.dirname(HERE)
ROOT = os.path.dirname(os.path.dirname(PACKAGE))
SYSTEM_PYTHON = "/usr/bin/python3"


def version_file() -> str:
    with open(os.path.join(ROOT, "VERSION")) as f:
        return f.read().strip()


def missing() -> str:
    """Why the system interpreter cannot build the package here, or ''."""
    if not os.access(SYSTEM_PYTHON, os.X_OK):
        return f"no {SYSTEM_PYTHON}"
    for module, package in (("venv", "python3-venv"), ("ensurepip", "python3-venv"),
                            ("setuptools", "python3-setuptools"), ("wheel", "python3-wheel")):
        probe = subprocess.run([SYSTEM_PYTHON, "-c", f"import {module}"], capture_output=True)
        if probe.returncode != 0:
            return f"{SYSTEM_PYTHON} has no {module} (Debian's {package})"
    return ""


WHY_NOT = missing()
QUIET_PIP = dict(os.environ, PIP_NO_INDEX="1", PIP_NO_CACHE_DIR="1",
                 PIP_DISABLE_PIP_VERSION_CHECK="1", PYTHONDONTWRITEBYTECODE="1")
QUIET_PIP.pop("PYTHONPATH", None)


@unittest.skipIf(WHY_NOT, WHY_NOT)
class Install(unittest.TestCase):
    def setUp(self):
        base = os.environ.get("QF_TEST_WORK_DIR")
        if base:
            shutil.rmtree(base, ignore_errors=True)
            os.makedirs(base)
            self.work = base
        else:
            self.work = tempfile.mkdtemp()
            self.addCleanup(shutil.rmtree, self.work, True)
        self.source = os.path.join(self.work, "source")
        shutil.copytree(PACKAGE, self.source,
                        ignore=shutil.ignore_patterns("tests", "build", "*.egg-info", "__pycache__"))

    def run_checked(self, args, **options):
        done = subprocess.run(args, capture_output=True, text=True, env=QUIET_PIP, timeout=180,
                              **options)
        if done.returncode != 0:
            self.fail(f"{' '.join(args)}: exit status {done.returncode}\n{done.stdout}\n{done.stderr}")
        return done.stdout

    def venv(self, name: str) -> str:
        place = os.path.join(self.work, name)
        self.run_checked([SYSTEM_PYTHON, "-m", "venv", "--system-site-packages", place])
        return os.path.join(place, "bin", "python")

    def imported(self, python: str) -> dict:
        code = ("import importlib.metadata as m, os, quillfeathers as qf, quillfeathers.aio as aio\n"
                "print(qf.__version__); print(m.version('quillfeathers')); print(qf.__file__)\n"
                "print(os.path.exists(os.path.join(os.path.dirname(qf.__file__), 'py.typed')))\n"
                "print(issubclass(qf.ConnectError, qf.QuillfeathersError), callable(aio.connect))\n")
        out = self.run_checked([python, "-c", code], cwd=self.work).splitlines()
        return {"version": out[0], "metadata": out[1], "file": out[2], "typed": out[3],
                "api": out[4]}

    def test_pip_install_into_a_fresh_venv(self):
        python = self.venv("plain")
        self.run_checked([python, "-m", "pip", "install", "--no-build-isolation", self.source])
        got = self.imported(python)
        self.assertEqual((got["version"], got["metadata"]), (version_file(), version_file()))
        self.assertTrue(got["file"].startswith(os.path.join(self.work, "plain")), got["file"])
        self.assertEqual((got["typed"], got["api"]), ("True", "True True"))

    def test_pip_install_editable(self):
        python = self.venv("editable")
        self.run_checked([python, "-m", "pip", "install", "--no-build-isolation", "-e", self.source])
        got = self.imported(python)
        self.assertEqual((got["version"], got["metadata"]), (version_file(), version_file()))
        self.assertTrue(got["file"].startswith(self.source), got["file"])


if __name__ == "__main__":
    if WHY_NOT:
        print(f"note: the install cases are skipped: {WHY_NOT}")
    unittest.main()

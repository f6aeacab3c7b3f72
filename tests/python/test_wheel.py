"""`pip install .` from a clean copy of the sources into a fresh virtual environment, then the
module and the commands used from a directory outside the repository."""

import os
import shutil
import subprocess
import venv

import pytest

from cli_helpers import ROOT

pytestmark = pytest.mark.slow


def clean_copy(target):
    """The files git knows of (committed or not, ignored ones left out): what a clone of this
    working tree would hold, without build trees or virtual environments."""
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            cwd=ROOT, capture_output=True, check=True).stdout.decode().split("\0")
    for name in filter(None, listed):
        source = ROOT / name
        if source.is_file():  # deleted but not yet committed files are listed too
            (target / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, target / name)


@pytest.fixture
def source():
    if shutil.which("git") is None or not (ROOT / ".git").exists():
        pytest.skip("needs a git checkout")
    # Inside this checkout's own build directory, so that the compiler cache, which keys on
    # paths relative to the build directory, recognises every unchanged file.
    copy = ROOT / "build" / "wheel-check"
    shutil.rmtree(copy, ignore_errors=True)
    copy.mkdir(parents=True)
    yield copy
    shutil.rmtree(copy, ignore_errors=True)


def test_pip_install_works_in_a_fresh_environment(source, tmp_path):
    clean_copy(source)
    environment = tmp_path / "venv"
    venv.EnvBuilder(with_pip=True).create(environment)
    python, scripts = environment / "bin" / "python", environment / "bin"
    env = {key: value for key, value in os.environ.items()
           if key not in ("PYTHONPATH", "VIRTUAL_ENV", "PELION_SERVE", "PELION_SIM")}
    env["PATH"] = os.pathsep.join([str(scripts), env.get("PATH", "")])
    install = subprocess.run([str(python), "-m", "pip", "install", "-q", str(source)],
                             env=env, cwd=tmp_path, capture_output=True, text=True, timeout=3600)
    assert install.returncode == 0, install.stdout[-3000:] + install.stderr[-3000:]

    work = tmp_path / "work"
    work.mkdir()

    def run(*args):
        result = subprocess.run([str(a) for a in args], env=env, cwd=work, capture_output=True, text=True,
                                timeout=300)
        assert result.returncode == 0, f"{args}: {result.stdout}{result.stderr}"
        return result.stdout

    where = run(python, "-c", """
import pelion_api, pelion_cli
frame = pelion_api.create_test_frame(elevations=4, azimuths=8, timestamp_seconds=1_700_000_000)
with pelion_api.PelionRecorder("run.pleo", timestamp_filename=False) as recorder:
    recorder.record_frame(frame)
print(pelion_api.__file__)
print(pelion_cli.__file__)
""").split()
    for path in where:  # the installed package, not the sources
        assert path.startswith(str(environment)), where
    assert "1 (1 marked as frames)" in run(scripts / "pelion", "info", "run.pleo")
    assert run(scripts / "pelion", "export", "run.pleo", "--format", "las").startswith("run.las: 1 frame, 32 points")
    assert run(scripts / "pelion", "view", "run.pleo").strip() == "run_000000.png"
    assert (scripts / "pelion-serve").is_file() and (scripts / "pelion-sim").is_file()
    assert "usage: pelion-serve" in run(scripts / "pelion", "serve", "--help")

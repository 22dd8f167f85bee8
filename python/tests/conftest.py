import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SAMPLE = ROOT / "data" / "sample.txt"
NCI = Path("/usr/share/RDKit/Data/NCI/first_5K.smi")


def tavrin_cli() -> Path:
    """The command-line program of the regular build (TAVRIN_CLI overrides)."""
    path = Path(os.environ.get("TAVRIN_CLI", ROOT / "build" / "tavrin"))
    if not path.exists():
        pytest.skip(f"{path} not built (bash scripts/setup.sh)")
    return path


@pytest.fixture
def cli():
    exe = tavrin_cli()

    def run(*args, check=True):
        done = subprocess.run([str(exe), *map(str, args)], capture_output=True, text=True)
        if check and done.returncode != 0:
            raise AssertionError(f"tavrin {' '.join(map(str, args))} failed:\n{done.stderr}")
        return done

    return run

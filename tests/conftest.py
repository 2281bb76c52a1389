"""Session set-up and fixtures; the shared helpers are in support.py."""
import os

import pytest

os.environ.setdefault("OMP_PROC_BIND", "false")

import radiredide  # noqa: E402


@pytest.fixture
def rr():
    return radiredide

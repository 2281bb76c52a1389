"""The set-up's build-progress filter: the step counter it shows neither jumps nor
overshoots when ninja drops planned steps that turned out to be up to date."""
import pathlib
import subprocess

import pytest

SCRIPTS = pathlib.Path(__file__).resolve().parent.parent / "scripts"
SETUP = SCRIPTS / "setup.sh"


def steps(lines, *args, tag="setup"):
    """The filter as the scripts run it: common.sh sourced under the script's tag."""
    script = (f"set -euo pipefail\nlog_tag='{tag}'\nsource {SCRIPTS / 'common.sh'}\n"
              f"steps {' '.join(args)}")
    out = subprocess.run(["bash", "-c", script], input="".join(ln + "\n" for ln in lines),
                         capture_output=True, text=True, timeout=60, check=True)
    return out.stdout.splitlines()


CASES = {
    # Ninja's own count, the glob check included: an unchanged source-commit record
    # lets it drop a planned step after step 1.
    "dropped steps": (["  [0/2] Re-checking globbed directories...",
                       "  [1/6] radiredide: recording build source commit",
                       "  [2/5] Building CXX object glue.cpp.o",
                       "  [3/5] Building CXX object gpr.cpp.o",
                       "  [4/5] Linking CXX shared module radiredide.so"],
                      ["[setup]   [1/4] radiredide: recording build source commit",
                       "[setup]   [2/4] Building CXX object glue.cpp.o",
                       "[setup]   [3/4] Building CXX object gpr.cpp.o",
                       "[setup]   [4/4] Linking CXX shared module radiredide.so"]),
    # Nothing to rebuild: the record alone, and it is the last step (ninja's count
    # shows only the steps finished before a step, so no [n/n] line ever comes).
    "nothing to do": (["  [0/2] Re-checking globbed directories...",
                       "  [1/4] radiredide: recording build source commit"],
                      ["[setup]   [1/1] radiredide: recording build source commit"]),
    # Configure messages and warnings keep their places between the steps; other
    # lines are dropped.
    "messages": (["-- radiredide: using Kokkos 3.4.1",
                  "-- Something else",
                  "[1/3] Building a.o",
                  "a.cpp:3:1: warning: unused [-Wunused]",
                  "[2/3] Building b.o",
                  "      3 | int x;",
                  "[3/3] Linking lib.so"],
                 ["[setup]   radiredide: using Kokkos 3.4.1",
                  "[setup]   [1/3] Building a.o",
                  "a.cpp:3:1: warning: unused [-Wunused]",
                  "[setup]   [2/3] Building b.o",
                  "[setup]   [3/3] Linking lib.so"]),
}


@pytest.mark.parametrize("case", CASES)
def test_step_counter(case):
    given, want = CASES[case]
    assert steps(given) == want


def test_kokkos_build_keeps_its_warnings_in_the_log():
    given, want = CASES["messages"]
    assert steps(given, "--no-warnings") == [ln for ln in want if "warning:" not in ln]


def test_other_scripts_show_their_steps_under_their_own_tag():
    given, want = CASES["dropped steps"]
    assert steps(given, "--no-warnings", tag="aarch64") == [
        ln.replace("[setup]", "[aarch64]") for ln in want]


def test_jobs_follow_cmake_build_parallel_level():
    text = SETUP.read_text()
    assert 'export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc' in text
    assert 'cmake --build "$cache/kokkos-build" -j "$jobs"' in text

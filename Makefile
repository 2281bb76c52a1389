# The two commands of the README: `make demo` and `make test`.  Both run the
# set-up first; it is incremental, so re-running is fast.  Only `make test`
# builds the C++ unit tests (they need GoogleTest).
PY := .venv/bin/python
BUILD := build/module

.PHONY: setup setup-tests demo test test-python test-cpp test-sanitize test-tier-avx2 \
        test-tier-generic test-tier-avx512 test-emulated test-aarch64 test-kokkos5 bench bench-busy stubs \
        format format-check clean

setup:
	@bash scripts/setup.sh

setup-tests:
	@bash scripts/setup.sh --tests

demo: setup
	@$(PY) examples/pipeline.py

test: setup-tests
	@$(MAKE) --no-print-directory test-cpp test-python

test-python:
	@echo "[test] pytest"
	@$(PY) -m pytest tests -q

test-cpp:
	@echo "[test] C++ unit tests (ctest)"
	@ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j 2

test-sanitize:
	@bash scripts/sanitize.sh

# The C++ tests and the pytest suite on a build capped at one variant tier
# (build/tier-<tier>): that tier's variants run natively, on this processor.
test-tier-avx2 test-tier-generic test-tier-avx512:
	@bash scripts/tier.sh $(@:test-tier-%=%)

# The C++ tests and a part of the in-process pytest suite on emulated
# processors without AVX-512 and without AVX (qemu-user): an instruction of a
# wider tier in a narrower tier's variant stops the process.
test-emulated:
	@bash scripts/emulated.sh

# Every source cross-compiled for aarch64 with warnings as errors, and the C++
# tests under qemu-aarch64.
test-aarch64:
	@bash scripts/aarch64.sh

# Every source of cpp/ and tests/cpp/ compiled (not linked) against the Kokkos 5
# headers of Debian's libkokkos-dev, with warnings as errors.
test-kokkos5:
	@bash scripts/kokkos5.sh

bench: setup
	@$(PY) bench/run.py --rounds 3

# The demo's pipeline at the default thread count and at one, idle and beside
# one and all-CPU busy processes that it starts and stops itself.
bench-busy: setup
	@$(PY) bench/busy.py

# The C and C++ sources laid out as .clang-format says (Debian's clang-format
# 14): format-check fails naming the files that differ, format rewrites them.
format-check:
	@bash scripts/format.sh

format:
	@bash scripts/format.sh --fix

# Regenerate radiredide.pyi (and the README's list of names) from the built module.
stubs: setup
	@$(PY) scripts/gen_stubs.py

clean:
	rm -rf build

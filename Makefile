# The project's entry points. `make test` works on a fresh machine: it installs what is missing.
.PHONY: all deps build test bench fuzz run clean

FUZZ_SECONDS ?= 60

all: build

deps:
	bash scripts/install-deps.sh

build: deps
	cmake --preset dev
	cmake --build --preset dev

# Every test, then the cases that skipped (under CI=true a skip not in tests/allowed_skips.txt
# fails the run). Each ctest entry writes its GoogleTest reports into
# build/ci/test-results/<entry>/.
test: deps
	cmake --preset ci
	cmake --build --preset ci
	rm -rf build/ci/test-results
	ctest --preset ci; rc=$$?; /usr/bin/python3 scripts/check_skips.py build/ci || rc=1; exit $$rc

bench: deps
	cmake --preset release
	cmake --build --preset release
	bash scripts/bench.sh build/release

fuzz: deps
	bash scripts/fuzz.sh $(FUZZ_SECONDS)

run: deps
	bash scripts/run.sh

clean:
	rm -rf build

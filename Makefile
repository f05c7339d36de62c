# The project's entry points. `make test` works on a fresh machine: it installs what is missing.
.PHONY: all deps build test bench fuzz run clean

FUZZ_SECONDS ?= 60

all: build

deps:
	bash scripts/install-deps.sh

build: deps
	cmake --preset dev
	cmake --build --preset dev

test: deps
	cmake --preset ci
	cmake --build --preset ci
	ctest --preset ci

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

# The two set-up commands of the README:
#   make run   installs what is missing, builds, and runs the main program
#   make test  installs what is missing, builds, and runs every test
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build run test format format-check bench bench-peer clean

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	scripts/run

# Every test's outcome and output also goes to $(BUILD)/Testing/results.xml (JUnit), from
# which scripts/ci-notes names the skipped ones.
test: build
	OPENBLAS_NUM_THREADS=1 scripts/test-session ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600 \
	  --output-junit $(abspath $(BUILD))/Testing/results.xml

format: deps
	scripts/format-check --fix

format-check: deps
	scripts/format-check

bench: build
	scripts/run-benchmarks $(BUILD)

# The model runtime against ONNX Runtime on the full-width encoder (bench/peer/compare);
# installs the peer into a scratch folder. Not part of make test.
bench-peer: build
	bench/peer/compare $(BUILD)

clean:
	rm -rf $(BUILD)

# The front door: dependencies, build, tests, demo, benchmarks, install.
PREFIX ?= /usr/local
JOBS ?= 2
TEST_BUILD := build/test
RELEASE_BUILD := build/release
FUZZ_BUILD := build/fuzz
FUZZ_SECONDS ?= 60
# make test runs each harness over its corpus and then this many inputs from
# a fixed seed: the same run on every machine, so a finding there is never
# luck; make fuzz explores for FUZZ_SECONDS instead.
TEST_FUZZ_RUNS ?= 30000

# Any sanitizer report ends the process with a failure.
SANITIZER_ENV := \
  ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_string_checks=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0

.PHONY: all deps release test demo bench fuzz install clean

all: release

deps:
	./scripts/install-deps.sh

release: deps
	cmake -S . -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release -DPK_BUILD_TESTS=OFF -DPK_BUILD_BENCH=ON
	cmake --build $(RELEASE_BUILD) -j $(JOBS)

test: deps
	cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DPK_SANITIZE=ON -DPK_WERROR=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && env $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS)
	$(MAKE) fuzz FUZZ_RUNS=$(TEST_FUZZ_RUNS)

demo: release
	./demo/run-demo.sh $(RELEASE_BUILD)/bin demo-out

bench: release
	./scripts/install-deps.sh bench
	./bench/run-bench.sh $(RELEASE_BUILD)/bin

# libFuzzer harnesses under clang with ASan and UBSan, each run for
# FUZZ_SECONDS on a scratch copy of its seed corpus.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPK_BUILD_FUZZ=ON -DPK_BUILD_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	FUZZ_RUNS=$(FUZZ_RUNS) ./fuzz/run-fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

install: release
	cmake --install $(RELEASE_BUILD) --prefix $(PREFIX)

clean:
	rm -rf build demo-out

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
# Every harness (an empty list names them all).
TEST_FUZZ_NAMES ?=

# Any sanitizer report ends the process with a failure.
SANITIZER_ENV := \
  ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_string_checks=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0

# Only the front door's own lines, not make's directory notes.
MAKEFLAGS += --no-print-directory

.PHONY: all deps release test demo bench fuzz install uninstall deb clean

all: release

deps:
	./scripts/install-deps.sh

# The tools, the demo generators and the man pages; the benchmark programs
# only for make bench.
RELEASE_CONFIG = cmake -S . -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release -DPK_BUILD_TESTS=OFF

release: deps
	$(RELEASE_CONFIG) -DPK_BUILD_BENCH=OFF
	cmake --build $(RELEASE_BUILD) -j $(JOBS)

test: deps
	cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DPK_SANITIZE=ON -DPK_WERROR=ON \
	  -DPK_BUILD_TESTS=ON -DPK_BUILD_BENCH=OFF
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && env $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS)
	$(MAKE) fuzz FUZZ_RUNS=$(TEST_FUZZ_RUNS) FUZZ_NAMES="$(TEST_FUZZ_NAMES)"

demo: release
	./demo/run-demo.sh $(RELEASE_BUILD)/bin demo-out

bench: deps
	./scripts/install-deps.sh bench
	$(RELEASE_CONFIG) -DPK_BUILD_BENCH=ON
	cmake --build $(RELEASE_BUILD) -j $(JOBS)
	./bench/run-bench.sh $(RELEASE_BUILD)/bin

# libFuzzer harnesses under clang with ASan and UBSan, each run for
# FUZZ_SECONDS on a scratch copy of its seed corpus.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPK_BUILD_FUZZ=ON -DPK_BUILD_TESTS=OFF -DPK_BUILD_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	FUZZ_RUNS=$(FUZZ_RUNS) ./fuzz/run-fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_NAMES)

# Tools, man pages, README and the whole-night workflows. The files written
# are listed under the prefix, so that uninstall removes exactly those,
# whatever became of the build tree since; DESTDIR stages an installation.
INSTALL_DIR = $(abspath $(PREFIX))
INSTALLED_LIST = $(DESTDIR)$(INSTALL_DIR)/share/platekit/installed-files

# cmake writes its list of installed files into the build tree (so does
# cpack), which is why the list is checked against the prefix.
install: release
	DESTDIR='$(DESTDIR)' cmake --install $(RELEASE_BUILD) --prefix '$(INSTALL_DIR)'
	{ cat $(RELEASE_BUILD)/install_manifest.txt; echo; \
	  echo '$(INSTALL_DIR)/share/platekit/installed-files'; } | grep -v '^$$' > '$(INSTALLED_LIST).new'
	@if grep -qv '^$(INSTALL_DIR)/' '$(INSTALLED_LIST).new'; then \
	  echo "install: the list of installed files names files outside $(INSTALL_DIR)"; \
	  rm -f '$(INSTALLED_LIST).new'; exit 1; fi
	mv '$(INSTALLED_LIST).new' '$(INSTALLED_LIST)'

# Removes every file of the list (under the prefix only), then platekit's
# own directories where they are left empty; bin and the man page
# directory stay.
uninstall:
	@test -f '$(INSTALLED_LIST)' || { echo "uninstall: no $(INSTALLED_LIST), nothing was installed there"; exit 1; }
	grep '^$(INSTALL_DIR)/' '$(INSTALLED_LIST)' | while IFS= read -r f; do rm -f -- '$(DESTDIR)'"$$f"; done
	for d in '$(DESTDIR)$(INSTALL_DIR)/share/platekit' '$(DESTDIR)$(INSTALL_DIR)/share/doc/platekit'; do \
	  if [ -d "$$d" ]; then find "$$d" -depth -type d -empty -delete; fi; \
	done

# A Debian package of the release build (CPack), in $(RELEASE_BUILD).
deb: release
	cd $(RELEASE_BUILD) && cpack -G DEB
	@ls $(RELEASE_BUILD)/*.deb

clean:
	rm -rf build demo-out

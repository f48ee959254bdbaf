# make run: install what building and running need, build, start the server.
# make test: install the test tools too, build the program and its tests with warnings
#            as errors in a build folder of its own (TEST_BUILD), run every test:
#            the C++ tests, the page's browser tests, then the lint of the page's modules,
#            and checks that no process the tests started is left.
#            Every stage runs even when one before it failed; the last line names
#            each stage's result, and the target fails when any stage did.
# make bench: install the yardstick libraries too, build and run the benchmarks (not
#             part of build or test), then time whole `quorvane plan` and `export` runs.
# make fuzz: install clang, build the fuzz targets, run each for FUZZ_SECONDS.
# make unicode: install Debian's unicode-data, write src/unicode_tables.cpp again.
BUILD ?= build
# make test builds here, so its flags (the tests, warnings as errors, line
# tables) never stay in the cache of the build make run uses, and make run
# never compiles a test.
TEST_BUILD ?= build-test
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60
# What tools/deps.sh installs: run, test or bench (set per target below).
DEPS ?= run

NODE_MODULES = $(abspath $(TEST_BUILD))/npm/node_modules

.PHONY: all deps configure build run test-build test web-test lint bench icons sanitize fuzz unicode clean

all: build

deps:
	@tools/deps.sh $(DEPS)

# compile_commands.json is linked at the top for editors; a read-only checkout goes without.
configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@ln -sfn $(abspath $(BUILD))/compile_commands.json compile_commands.json 2>/dev/null || true

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/quorvane

# Line tables only: a failing test's backtrace still names files and lines, and
# the test objects compile in about two thirds of the time full debug info takes.
TEST_FLAGS = -DQV_WERROR=ON -DQV_TESTS=ON '-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG'

test-build: DEPS = test
test-build: deps
	@cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(TEST_FLAGS) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS)

test: test-build
	@cpp=passed; web=passed; lint=passed; left=none; \
	(cd $(TEST_BUILD) && QV_SUITE=$(QV_SUITE) ctest --output-on-failure -j $(CTEST_JOBS)) || cpp=FAILED; \
	$(MAKE) --no-print-directory web-test || web=FAILED; \
	$(MAKE) --no-print-directory lint || lint=FAILED; \
	/usr/bin/python3 tools/suite_processes.py $(QV_SUITE) || left=SOME; \
	echo "make test: C++ tests $$cpp, browser tests $$web, lint $$lint, processes left $$left"; \
	[ "$$cpp $$web $$lint $$left" = "passed passed passed none" ]

# The C++ tests mostly wait (on servers they start, time limits, fake devices):
# the one-process run alone waits about three and a half minutes on one core.
# Two more entries than cores run the rest beside it without idling.
CTEST_JOBS ?= $(shell echo $$(( $(JOBS) + 2 )))

# The mark in the environment of every process a test run starts: none may be
# left once it is over (tools/suite_processes.py).
QV_SUITE = $(abspath $(TEST_BUILD))

# Each browser test file runs its own server and browser. A file mostly waits
# on its page's own pauses (the re-plan pause, the history step, the autosave),
# so two run at once on any machine; a third gains nothing on two cores.
WEB_JOBS ?= 2

web-test:
	QV_SUITE=$(QV_SUITE) QV_BUILD=$(abspath $(TEST_BUILD)) node --test --test-concurrency=$(WEB_JOBS) tests/web/*.test.mjs

# The page's modules; warnings (function length and complexity) are shown
# and do not fail.
lint:
	QV_NODE_MODULES=$(NODE_MODULES) node $(NODE_MODULES)/eslint/bin/eslint.js --config eslint.config.mjs web/

bench: DEPS = bench
bench: build
	@cmake -S . -B $(BUILD) >/dev/null
	@cmake --build $(BUILD) --target quorvane_bench -j $(JOBS)
	./$(BUILD)/bench/quorvane_bench
	python3 bench/process_bench.py $(BUILD)/quorvane
	QV_BUILD=$(abspath $(BUILD)) node bench/web_bench.mjs

icons:
	tools/icons.sh

sanitize:
	$(MAKE) test TEST_BUILD=build-asan CMAKE_FLAGS="-DQV_SANITIZE=ON -DQV_BENCH=OFF"

fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) tools/fuzz.sh

# The case data is this Python's, so the tables agree with what the tests compare against.
unicode:
	@tools/deps.sh unicode
	/usr/bin/python3 tools/gen_unicode_tables.py > src/unicode_tables.cpp.new
	mv src/unicode_tables.cpp.new src/unicode_tables.cpp

clean:
	rm -rf $(BUILD) $(TEST_BUILD) build-asan build-fuzz

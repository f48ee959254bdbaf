# make run: install what is missing, build, start the server.
# make test: install what is missing, build, run every test.
# make fuzz: install clang, build the fuzz targets, run each for FUZZ_SECONDS.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60

.PHONY: all deps configure build run test bench sanitize fuzz clean

all: build

deps:
	@tools/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/quorvane

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	./$(BUILD)/bench/quorvane_bench

sanitize:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DQV_SANITIZE=ON -DQV_BENCH=OFF"

fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) tools/fuzz.sh

clean:
	rm -rf $(BUILD) build-asan build-fuzz

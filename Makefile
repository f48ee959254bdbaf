# make run: install what is missing, build, start the server.
# make test: install what is missing, build with warnings as errors, run every test.
# make bench: build and run the benchmarks (not part of build or test).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test bench sanitize clean

all: build

deps:
	@tools/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/quorvane

test: CMAKE_FLAGS += -DQV_WERROR=ON
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	@cmake --build $(BUILD) --target quorvane_bench -j $(JOBS)
	./$(BUILD)/bench/quorvane_bench

sanitize:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DQV_SANITIZE=ON -DQV_BENCH=OFF"

clean:
	rm -rf $(BUILD) build-asan

# Two commands do all the set-up: `make run` starts the studio, `make test` passes the tests.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
CMAKE_TYPE ?= RelWithDebInfo

.PHONY: all setup setup-test configure build build-all frontend run test test-sanitize bench fuzz install clean

all: build

setup:
	@bash scripts/setup.sh

setup-test:
	@bash scripts/setup.sh --test

configure: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(CMAKE_TYPE) >/dev/null

# What running needs: the studio and its window module.
build: configure
	@cmake --build $(BUILD) -j$(JOBS) --target fitloom $$(cmake --build $(BUILD) --target help | grep -qw fitloom_window && echo fitloom_window)

# Everything: the studio, the tests, the fakes and the benchmarks.
build-all: configure
	@cmake --build $(BUILD) -j$(JOBS)

frontend: setup
	@bash frontend/build.sh

run: build frontend
	./$(BUILD)/fitloom

test: setup-test build-all frontend
	@BUILD=$(abspath $(BUILD)) bash scripts/test.sh

# Unit and API tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: setup-test
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DFITLOOM_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j$(JOBS)
	@BUILD=$(abspath $(ASAN_BUILD)) TEST_LABELS='unit|api' bash scripts/test.sh

bench: setup-test build-all
	@bash bench/run.sh

fuzz: setup-test
	@bash scripts/fuzz.sh long

install: build frontend
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) frontend/dist

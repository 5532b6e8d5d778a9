# Two commands do all the set-up: `make run` starts the studio, `make test` passes the tests.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
CMAKE_TYPE ?= RelWithDebInfo

.PHONY: all setup setup-test build frontend run test test-sanitize bench fuzz install clean

all: build

setup:
	@bash scripts/setup.sh

setup-test:
	@bash scripts/setup.sh --test

build: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(CMAKE_TYPE) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

frontend: setup
	@bash frontend/build.sh

run: build frontend
	./$(BUILD)/fitloom

test: setup-test build frontend
	@BUILD=$(abspath $(BUILD)) bash scripts/test.sh

# Unit and API tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: setup-test
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DFITLOOM_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j$(JOBS)
	@BUILD=$(abspath $(ASAN_BUILD)) TEST_LABELS='unit|api' bash scripts/test.sh

bench: setup-test build
	@bash bench/run.sh

fuzz: setup-test
	@bash scripts/fuzz.sh long

install: build frontend
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) frontend/dist

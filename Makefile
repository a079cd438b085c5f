# make run: set up, build and serve on the built-in defaults from this folder.
# make test: set up, build and run the whole test suite.
# make check: the whole test suite built with AddressSanitizer and UBSan.
# make analyze: every unit compiled by clang-19 with -Wthread-safety -Werror.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup build run test check analyze bench clean

setup:
	@bash scripts/setup.sh

# The service alone: tests and benchmarks are built by their own targets.
build: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target tidemill

run: build
	./$(BUILD)/tidemill

test:
	@bash scripts/setup.sh --test
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIDEMILL_WERROR=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

check:
	@bash scripts/setup.sh --test
	@cmake -S . -B $(BUILD)-check -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIDEMILL_SANITIZE=ON -DTIDEMILL_WERROR=ON >/dev/null
	@cmake --build $(BUILD)-check -j $(JOBS)
	cd $(BUILD)-check && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 600

analyze:
	@bash scripts/setup.sh --analyze
	JOBS=$(JOBS) bash scripts/analyze.sh $(BUILD)-analyze

bench:
	@bash scripts/setup.sh --test
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	bash scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD)-check $(BUILD)-analyze

# The project's entry points. Each target installs what it needs first.
BUILD ?= build
JOBS ?= $(shell nproc)
# Every build made through make treats compiler warnings as errors.
CMAKE_OPTIONS = -DGLINTBEACON_WERROR=ON

.PHONY: all deps deps-all deps-ci build test check check-asan check-tsan check-cross fuzz bench bench-instructions \
  demo clean

all: build

# tools/install-deps.sh installs what every host build needs (the library,
# its tests, the tool and the tool's tests); DEPS_EXTRA adds a target's own.
deps:
	@sh tools/install-deps.sh $(DEPS_EXTRA)

# Packages that only the host builds use, beyond tools/install-deps.sh's
# list: what the tool and its tests need next (the fitting library, say).
# The cross builds build the library and its own tests alone, so nothing
# here is ever wanted for another architecture.
HOST_DEPS =

# Everything every target needs, in one apt-get run.
deps-all:
	@sh tools/install-deps.sh $(HOST_DEPS) $(FUZZ_DEPS) $(BENCH_DEPS) valgrind $(CROSS_DEPS)

# What .ci/run's builds use, in one apt-get run: no benchmark or valgrind.
deps-ci:
	@sh tools/install-deps.sh $(HOST_DEPS) $(FUZZ_DEPS) $(CROSS_DEPS)

# The plain build's debug information: full by default. CI asks for line
# tables only (DEBUG_INFO=-g1): the code generated is the same, and the
# tool's sources compile in about two thirds of the time.
DEBUG_INFO ?= -g
build: DEPS_EXTRA = $(HOST_DEPS)
build: deps
	cmake -S . -B $(BUILD) $(CMAKE_OPTIONS) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 $(DEBUG_INFO) -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $(DEBUG_INFO) -DNDEBUG"
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

# The suite three times: plain, under AddressSanitizer with
# UndefinedBehaviorSanitizer, and under ThreadSanitizer.
check: test check-asan check-tsan

# The sanitizer builds compile at -O1 with line tables only (-g1): under
# the sanitizers -O2 -g costs about three times the compile time (of the
# tool's sources above all) and finds nothing more; -g1 still gives every
# report its file and line.
SANITIZE_OPTIONS = -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"

# Everything: the library, the host platform, the tool and every suite.
check-asan: DEPS_EXTRA = $(HOST_DEPS)
check-asan: deps
	cmake -S . -B $(BUILD)-asan $(CMAKE_OPTIONS) $(SANITIZE_OPTIONS) -DGLINTBEACON_SANITIZE=address,undefined
	cmake --build $(BUILD)-asan -j$(JOBS)
	cd $(BUILD)-asan && ctest --output-on-failure -j$(JOBS)

# ThreadSanitizer finds races between threads of one process: in the
# library, whose suite runs threads beside each other. The tool forks its
# children and workers, its living phone's FUSE daemon runs libfuse's
# single-threaded loop, and only margin simulates its cells on threads
# (each cell its own, the model read only); the tool and its suites are
# built here with TSAN_TOOLS=ON, to run after changing anything that
# threads or signals touch. CI leaves it out for time (docs/ci.md).
TSAN_TOOLS ?= OFF
check-tsan: DEPS_EXTRA = $(HOST_DEPS)
check-tsan: deps
	cmake -S . -B $(BUILD)-tsan $(CMAKE_OPTIONS) $(SANITIZE_OPTIONS) -DGLINTBEACON_SANITIZE=thread \
	  -DGLINTBEACON_BUILD_TOOLS=$(TSAN_TOOLS)
	cmake --build $(BUILD)-tsan -j$(JOBS)
	cd $(BUILD)-tsan && ctest --output-on-failure -j$(JOBS)

# The library's suite in an ILP32 build (i386, long is 32 bits) and in cross
# builds for armhf and arm64 run under qemu-user: the library and the
# property stand-in with their own tests; the tool runs on the host only,
# and is not built. Each is cross-compiled by the cross compiler that follows Debian's
# default compiler (g++-multilib, which would serve i386 too, cannot be
# installed beside the ARM cross compilers) and links the multiarch
# libraries of its architecture, GoogleTest among them.
CROSS_TARGETS = i386 armhf arm64
CROSS_DEPS = qemu-user \
  g++-i686-linux-gnu android-liblog-dev:i386 libstdc++6:i386 libgtest-dev:i386 libgmock-dev:i386 \
  g++-arm-linux-gnueabihf android-liblog-dev:armhf libstdc++6:armhf libgtest-dev:armhf libgmock-dev:armhf \
  g++-aarch64-linux-gnu android-liblog-dev:arm64 libstdc++6:arm64 libgtest-dev:arm64 libgmock-dev:arm64
check-cross: DEPS_EXTRA = $(CROSS_DEPS)
check-cross: deps
	for a in $(CROSS_TARGETS); do \
	  cmake -S . -B $(BUILD)-$$a $(CMAKE_OPTIONS) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-$$a.cmake \
	    -DGLINTBEACON_BUILD_TOOLS=OFF && \
	  cmake --build $(BUILD)-$$a -j$(JOBS) && \
	  (cd $(BUILD)-$$a && ctest --output-on-failure -j$(JOBS) --timeout 600) || exit 1; \
	done

# libFuzzer targets (clang, with AddressSanitizer and UndefinedBehaviorSanitizer),
# each run for FUZZ_SECONDS from its seed corpus in fuzz/corpus/, JOBS of
# them at a time (each fuzzer runs on one processor).
FUZZ_SECONDS ?= 30
FUZZ_TARGETS = calibration factory sysfs request
# clang and its sanitizer and libFuzzer runtimes, of Debian's default clang.
FUZZ_DEPS = clang libclang-rt-dev
fuzz: DEPS_EXTRA = $(FUZZ_DEPS)
fuzz: deps
	cmake -S . -B $(BUILD)-fuzz $(CMAKE_OPTIONS) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DGLINTBEACON_BUILD_FUZZ=ON -DGLINTBEACON_SANITIZE=address,undefined \
	  -DGLINTBEACON_BUILD_TESTS=OFF -DGLINTBEACON_BUILD_TOOLS=OFF
	cmake --build $(BUILD)-fuzz -j$(JOBS)
	@$(MAKE) --no-print-directory -j$(JOBS) $(addprefix fuzz-run-,$(FUZZ_TARGETS))

fuzz-run-%:
	@mkdir -p $(BUILD)-fuzz/corpus-$* $(BUILD)-fuzz/artifacts
	@$(BUILD)-fuzz/fuzz/fuzz_$* -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
	    -artifact_prefix=$(BUILD)-fuzz/artifacts/$*- -print_final_stats=1 \
	    $(BUILD)-fuzz/corpus-$* fuzz/corpus/$* 2>$(BUILD)-fuzz/fuzz_$*.log \
	  || { tail -40 $(BUILD)-fuzz/fuzz_$*.log; echo "fuzz_$* failed"; exit 1; }
	@echo "fuzz_$*: no finding, $$(grep -E -o "number_of_executed_units: [0-9]+" $(BUILD)-fuzz/fuzz_$*.log) in $(FUZZ_SECONDS) s"

# Benchmarks in a Release build, on a simulated phone on tmpfs.
BENCH_DEPS = libbenchmark-dev
bench: DEPS_EXTRA = $(BENCH_DEPS)
bench: deps
	cmake -S . -B $(BUILD)-bench $(CMAKE_OPTIONS) -DCMAKE_BUILD_TYPE=Release -DGLINTBEACON_BUILD_BENCH=ON \
	  -DGLINTBEACON_BUILD_TESTS=OFF -DGLINTBEACON_BUILD_TOOLS=OFF
	cmake --build $(BUILD)-bench -j$(JOBS)
	$(BUILD)-bench/bench/glintbeacon_bench

# The battery model's speed: a ten-minute torch over time, a long torch
# pulse and its safe current.
.PHONY: bench-battery
bench-battery: DEPS_EXTRA = $(BENCH_DEPS) $(HOST_DEPS)
bench-battery: deps
	cmake -S . -B $(BUILD)-bench-battery $(CMAKE_OPTIONS) -DCMAKE_BUILD_TYPE=Release -DGLINTBEACON_BUILD_BENCH=ON \
	  -DGLINTBEACON_BUILD_TESTS=OFF
	cmake --build $(BUILD)-bench-battery -j$(JOBS) --target glintbeacon_battery_bench
	$(BUILD)-bench-battery/bench/glintbeacon_battery_bench

# The map's speed: the tool in a Release build, timed on its default grid
# and on a 121 581-cell grid, with one worker and one per processor.
.PHONY: bench-map
bench-map: DEPS_EXTRA = $(HOST_DEPS)
bench-map: deps
	cmake -S . -B $(BUILD)-bench-map $(CMAKE_OPTIONS) -DCMAKE_BUILD_TYPE=Release -DGLINTBEACON_BUILD_TESTS=OFF
	cmake --build $(BUILD)-bench-map -j$(JOBS) --target glintbeacon_cli
	sh bench/map.sh $(BUILD)-bench-map/tools/glintbeacon

# margin over production units: the tool in a Release build, timed with
# 1000 units over margin's default grid.
.PHONY: bench-margin-units
bench-margin-units: DEPS_EXTRA = $(HOST_DEPS)
bench-margin-units: deps
	cmake -S . -B $(BUILD)-bench-map $(CMAKE_OPTIONS) -DCMAKE_BUILD_TYPE=Release -DGLINTBEACON_BUILD_TESTS=OFF
	cmake --build $(BUILD)-bench-map -j$(JOBS) --target glintbeacon_cli
	sh bench/margin_units.sh $(BUILD)-bench-map/tools/glintbeacon

# Scenarios replayed in virtual time: the tool in a Release build, timed on
# the example scenarios (a ten-minute torch in under a second), each
# repetition's output compared.
.PHONY: bench-scenario
bench-scenario: deps
	cmake -S . -B $(BUILD)-bench-map $(CMAKE_OPTIONS) -DCMAKE_BUILD_TYPE=Release -DGLINTBEACON_BUILD_TESTS=OFF
	cmake --build $(BUILD)-bench-map -j$(JOBS) --target glintbeacon_cli
	sh bench/scenario.sh $(BUILD)-bench-map/tools/glintbeacon

bench-instructions: DEPS_EXTRA = $(BENCH_DEPS) valgrind
bench-instructions: deps
	cmake -S . -B $(BUILD)-bench $(CMAKE_OPTIONS) -DCMAKE_BUILD_TYPE=Release -DGLINTBEACON_BUILD_BENCH=ON \
	  -DGLINTBEACON_BUILD_TESTS=OFF -DGLINTBEACON_BUILD_TOOLS=OFF
	cmake --build $(BUILD)-bench -j$(JOBS)
	sh bench/instructions.sh $(BUILD)-bench

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-fuzz $(BUILD)-bench $(addprefix $(BUILD)-,$(CROSS_TARGETS))

# A simulated phone from the built-in default profile, and a flash shot on it.
demo: build
	rm -rf $(BUILD)/demo-phone
	$(BUILD)/tools/glintbeacon sim create $(BUILD)/demo-phone
	$(BUILD)/tools/glintbeacon --root $(BUILD)/demo-phone status
	$(BUILD)/tools/glintbeacon --root $(BUILD)/demo-phone shot --duration 95

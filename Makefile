# The project's entry points. Each target installs what it needs first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build test check demo clean

all: build

deps:
	@sh tools/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

# The suite three times: plain, under AddressSanitizer with
# UndefinedBehaviorSanitizer, and under ThreadSanitizer.
check: test
	cmake -S . -B $(BUILD)-asan -DGLINTBEACON_SANITIZE=address,undefined
	cmake --build $(BUILD)-asan -j$(JOBS)
	cd $(BUILD)-asan && ctest --output-on-failure -j$(JOBS)
	cmake -S . -B $(BUILD)-tsan -DGLINTBEACON_SANITIZE=thread
	cmake --build $(BUILD)-tsan -j$(JOBS)
	cd $(BUILD)-tsan && ctest --output-on-failure -j$(JOBS)

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan

# A simulated phone from the built-in default profile, and a flash shot on it.
demo: build
	rm -rf $(BUILD)/demo-phone
	$(BUILD)/tools/glintbeacon sim create $(BUILD)/demo-phone
	$(BUILD)/tools/glintbeacon --root $(BUILD)/demo-phone status
	$(BUILD)/tools/glintbeacon --root $(BUILD)/demo-phone shot --duration 95

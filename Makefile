# Quick start: `make run` and `make test`. Both install what is missing first.

BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
BUILD_TYPE ?= RelWithDebInfo
EDITION ?= full
CMAKE_FLAGS ?=

# Debian packages the programs and the tests need; the build dependencies
# (debian/control's Build-Depends) come on top, through apt-get build-dep.
PACKAGES := g++ dpkg-dev \
	libqt6sql6-sqlite libqt6sql6-psql libqt6sql6-odbc \
	openssl prometheus chromium fonts-noto-cjk sqlite3 \
	postgresql unixodbc odbc-postgresql \
	avahi-daemon dbus iproute2 util-linux \
	lintian desktop-file-utils systemd man-db logrotate \
	xvfb openbox trayer xdotool x11-utils

# Only for `make fuzz`.
FUZZ_PACKAGES := clang libclang-rt-14-dev
FUZZ_RUNS ?= 10000000
FUZZ_ASAN ?= OFF

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: deps build test test-sanitize fuzz package package-test run bench format clean

deps:
	@missing=$$(for p in $(PACKAGES) $(EXTRA_PACKAGES); do \
		dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed$$' || echo $$p; \
	done); \
	if [ -n "$$missing" ]; then \
		echo "Installing:" $$missing; \
		$(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
		$(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi
	@if ! dpkg-checkbuilddeps 2>/dev/null; then \
		echo "Installing the build dependencies of debian/control"; \
		$(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
		$(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq --no-install-recommends ./; \
	fi

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR)

test: CMAKE_FLAGS += -DWERROR=ON
test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j2 || { tools/test-failures.sh $(BUILD_DIR); exit 1; }

# The same tests, built with AddressSanitizer and UndefinedBehaviorSanitizer
# in a folder of their own; any report fails the run.
test-sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=ON -DWERROR=ON -DBUILD_BENCH=OFF
	cmake --build $(SANITIZE_DIR)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizer/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j2 || { tools/test-failures.sh $(SANITIZE_DIR); exit 1; }

# The Debian packages (in build/packages; their debug symbols in
# build/packages/debug): dpkg-buildpackage -b -us -uc on a copy of this
# source in build/deb, with Debian's hardening flags (debian/rules).
package: deps
	packaging/build-debs.sh $(BUILD_DIR)/deb $(BUILD_DIR)/packages

# The packages' whole life in a throwaway root (an overlay over this machine's
# root, in a mount namespace of its own): install, start, LS, upgrade, remove,
# purge. Needs root; `make test` runs it too when it has root.
package-test: build
	tests/packaging/build-test-debs.sh $(BUILD_DIR)/test-debs
	$(SUDO) tests/packaging/test-lifecycle.sh $(BUILD_DIR)/test-debs/rev1 $(BUILD_DIR)/test-debs/rev2 \
		$(BUILD_DIR)/tools/hmssim

# libFuzzer on the record splitter and the field parser (not part of CI).
fuzz:
	$(MAKE) deps EXTRA_PACKAGES="$(FUZZ_PACKAGES)"
	CXX=clang++ cmake -S fuzz -B build-fuzz -G Ninja -DFUZZ_ASAN=$(FUZZ_ASAN)
	cmake --build build-fuzz
	mkdir -p build-fuzz/corpus && cp -n fuzz/corpus/* build-fuzz/corpus/
	build-fuzz/fuzz_records -runs=$(FUZZ_RUNS) -max_len=9000 -print_final_stats=1 build-fuzz/corpus

run: build
	EDITION=$(EDITION) tools/run-system.sh $(BUILD_DIR)

bench: build
	tools/run-benchmarks.sh $(BUILD_DIR)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) build-fuzz

# SPDX-License-Identifier: MIT
# The two commands of the README:
#   make run    installs what is needed, builds, and starts Kestrel on the demo device
#   make test   installs what is needed, checks the layout and licence lines (make format lays
#               the code out), builds, and passes every test, also the library's
#               tests under ThreadSanitizer (with the tuned hand-overs and with the plain ones)
#               and under AddressSanitizer with UndefinedBehaviorSanitizer,
#               fuzzes the settings reader for a bounded time, and builds and checks the
#               Debian package
# and beside them:
#   make install   installs into /usr/local (PREFIX=... elsewhere, DESTDIR=... to stage)
#   make package   builds the Debian package in build-package/package/ and checks it
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
GEN := -G Ninja

.PHONY: all deps build run install package test test-main test-tsan test-tsan-plain test-asan \
        test-fuzz test-package test-format format bench picture clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B build $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

# COM1 is mapped away from the machine's own first serial port, which may be its console.
run: build
	scripts/run-demo build

install: build
	$(if $(PREFIX),cmake -S . -B build -DCMAKE_INSTALL_PREFIX=$(PREFIX))
	cmake --install build
	@# The library in /usr/local/lib is found by other programs only once the cache knows it.
	@if [ -z "$(PREFIX)" ] && [ -z "$$DESTDIR" ] && [ "$$(id -u)" -eq 0 ]; then ldconfig; fi

# Built apart, for the /usr prefix and with Debian's build flags (hardening included).
package: deps
	DEB_BUILD_MAINT_OPTIONS=hardening=+all; export DEB_BUILD_MAINT_OPTIONS; \
	CFLAGS="$$(dpkg-buildflags --get CFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	CXXFLAGS="$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	LDFLAGS="$$(dpkg-buildflags --get LDFLAGS)" \
	    cmake -S . -B build-package $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
	          -DBUILD_TESTING=OFF -DKESTREL_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-package -j $(JOBS)
	rm -rf build-package/package
	cd build-package && cpack
	scripts/check-package build-package/package/kestrel_*.deb

test: deps test-format test-main test-tsan test-tsan-plain test-asan test-fuzz test-package

# The layout rule (.clang-format) and the licence line of every source and script file.
test-format: deps
	scripts/check-format

# Lays out every C and C++ file by .clang-format.
format: deps
	scripts/check-format --fix

test-main: build
	ctest --test-dir build --output-on-failure -j $(JOBS)

test-tsan: deps
	cmake -S . -B build-tsan $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTREL_SANITIZE=thread \
	      -DKESTREL_BUILD_APP=OFF -DKESTREL_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	    ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

# The same with the hand-overs through plain mutexes and condition variables (sync/plain): a
# fault found only above is one of the tuning, one found here too is one of the hand-over order.
test-tsan-plain: deps
	cmake -S . -B build-tsan-plain $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTREL_SANITIZE=thread \
	      -DKESTREL_PLAIN_SYNC=ON -DKESTREL_BUILD_APP=OFF -DKESTREL_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-tsan-plain -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	    ctest --test-dir build-tsan-plain --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B build-asan $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTREL_SANITIZE=address \
	      -DKESTREL_BUILD_APP=OFF -DKESTREL_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
	    ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# The settings reader under libFuzzer for FUZZ_SECONDS, seeded with the reader tests' files.
FUZZ_SECONDS ?= 45
test-fuzz: build
	cmake -S . -B build-fuzz $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	      -DCMAKE_CXX_COMPILER=clang++ -DKESTREL_FUZZ=ON -DKESTREL_BUILD_APP=OFF \
	      -DKESTREL_BUILD_BENCH=OFF -DBUILD_TESTING=OFF $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS) --target settings_reader_fuzz
	rm -rf build-fuzz/corpus build-fuzz/seeds && mkdir -p build-fuzz/corpus build-fuzz/seeds
	build/tests/settings/settings_file_test --write-corpus build-fuzz/seeds
	build-fuzz/tests/fuzz/settings_reader_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=8192 \
	    -print_final_stats=1 -artifact_prefix=build-fuzz/ build-fuzz/corpus build-fuzz/seeds \
	    tests/settings/fixtures

test-package: package

bench: build
	@for b in build/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

# Redraws the README's pictures of the window, with what the demo device sends: at its default
# size with the File menu open, and made larger.
picture: build
	build/tools/window-shot/window-shot build/tools/kestrel-demo-device/kestrel-demo-device \
	    docs/kestrel-window.png --file-menu
	build/tools/window-shot/window-shot build/tools/kestrel-demo-device/kestrel-demo-device \
	    docs/kestrel-window-resized.png 1400x760

clean:
	rm -rf build build-tsan build-tsan-plain build-asan build-fuzz build-package

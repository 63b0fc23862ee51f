# Thin wrapper over CMake and the scripts; `make run` and `make test` are the two set-up commands.
JOBS ?= $(shell nproc)
ARGS ?=
BENCH_SECONDS ?= 15
FUZZ_SECONDS ?= 60
# At most four tests at once (one per private JACK server of the pool), fewer on a small machine.
CTEST_JOBS ?= $(shell n=$$(nproc); [ $$n -gt 4 ] && n=4; echo $$n)
CTEST_FLAGS = --output-on-failure -j$(CTEST_JOBS)

PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: deps build build-asan build-tsan run test test-normal test-asan test-tsan bench fuzz clean install uninstall

deps:
	@bash scripts/deps.sh

build: deps
	cmake -S . -B build -DOSTINEL_WERROR=ON >/dev/null
	cmake --build build -j$(JOBS)

build-asan: deps
	cmake -S . -B build-asan -DOSTINEL_WERROR=ON -DOSTINEL_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build build-asan -j$(JOBS)

build-tsan: deps
	cmake -S . -B build-tsan -DOSTINEL_WERROR=ON -DOSTINEL_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build-tsan -j$(JOBS)

run: build
	@bash scripts/run.sh build/ostinel $(ARGS)

test-normal: build
	ctest --test-dir build $(CTEST_FLAGS)

# The leak suppressions are applied quietly: tests read the program's standard error to its end.
test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	  ctest --test-dir build-asan $(CTEST_FLAGS)

test-tsan: build-tsan
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest --test-dir build-tsan -L concurrency $(CTEST_FLAGS)

# Every tree runs even when one fails; a failure ends the log with the failing tests' output.
test:
	@stamp=$$(mktemp); failed=""; \
	for tree in normal asan tsan; do $(MAKE) --no-print-directory test-$$tree || failed="$$failed $$tree"; done; \
	if [ -n "$$failed" ]; then bash scripts/test-summary.sh $$stamp $$failed; rm -f $$stamp; exit 1; fi; \
	rm -f $$stamp

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DOSTINEL_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
	cmake --build build-bench -j$(JOBS)
	@bash bench/run.sh build-bench
	@JACK_CPU_PAIRED=1 bash bench/jack_cpu.sh build-bench $(BENCH_SECONDS) 3

fuzz: deps
	@bash tests/fuzz/run.sh $(FUZZ_SECONDS)

# DESTDIR stages the install (a packager's root). CMake's manifest lists the paths without it, so
# the paths as written are kept beside it: uninstall removes exactly those.
install: build
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"
	sed 's|^|$(DESTDIR)|' build/install_manifest.txt > build/installed_files.txt

uninstall:
	cmake -DMANIFEST=build/installed_files.txt -P cmake/uninstall.cmake

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz

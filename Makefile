# Set-up and everyday commands. `make demo` and `make test` work on a fresh
# Debian 12 machine: they install the packages they need first.

PACKAGES := \
            build-essential \
            cmake \
            pkg-config \
            libgtest-dev \
            libgmock-dev \
            libbenchmark-dev \
            libkissfft-dev \
            portaudio19-dev \
            libasound2-dev \
            libmpg123-dev \
            libpng-dev \
            libsndfile1-dev \
            sox \
            multimon-ng \
            gpsd-clients \
            clang \
            lame \
            nlohmann-json3-dev \
            libsoapysdr-dev \
            libcpp-httplib-dev \
            chromium \
            chromium-driver \
            python3-selenium \
            # (one package per line)
# Libraries the benchmarks compare against (loaded at run time when present).
BENCH_PACKAGES := libfftw3-double3 libfftw3-single3 libsamplerate0 libsoxr0 libliquid1
JOBS ?= $(shell nproc)
# Test runs start twice as many tests as there are cores: many tests spend their time
# waiting on a thread, a device or a server.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
CMAKE_FLAGS ?=

.PHONY: demo test test-programs deps bench-deps build configure-release asan tsan bench install deb fuzz fuzz-deps clean

deps bench-deps fuzz-deps: WANT = $(if $(filter bench-deps,$@),$(BENCH_PACKAGES),$(if $(filter fuzz-deps,$@),$(FUZZ_PACKAGES),$(PACKAGES)))
deps bench-deps fuzz-deps:
	@missing=""; for p in $(WANT); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	  else \
	    echo "missing packages; run:"; echo "  sudo apt-get install -y$$missing"; exit 1; \
	  fi; \
	fi

# Builds and test runs write their full output to a log beside the build and show a
# line or two: on a failure, the errors or the failing tests' output.
# $(call quiet_build,DIR[,--target T])
define quiet_build
	@echo "== building $(1) $(2) (log: $(1)/build.log)"
	@cmake --build $(1) -j $(JOBS) $(2) > $(1)/build.log 2>&1 || { \
	  grep -E -B2 -A8 'error|Error [0-9]' $(1)/build.log | head -150; echo "build failed: see $(1)/build.log"; exit 1; }
	@grep -E 'warning:' $(1)/build.log | sort -u | head -20 || true
endef
# $(call quiet_test,DIR,ENVIRONMENT[,LABELS]): LABELS default -LE long
define quiet_test
	@echo "== testing $(1) (ctest $(or $(3),-LE long); log: $(1)/ctest.log)"
	@cd $(1) && $(2) ctest --output-on-failure $(or $(3),-LE long) -j $(TEST_JOBS) > ctest.log 2>&1; rc=$$?; \
	  if [ $$rc -ne 0 ]; then grep -vE '^ +Start +[0-9]+:|Passed +[0-9.]+ sec|Skipped +[0-9.]+ sec' ctest.log; \
	  else grep -E 'tests passed|Total Test time' ctest.log; fi; exit $$rc
endef

configure-release:
	@cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: deps configure-release
	$(call quiet_build,build/release)

asan: deps
	@cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DTARVIK_SANITIZE=ON -DTARVIK_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	$(call quiet_build,build/asan)

tsan: deps
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DTARVIK_TSAN=ON -DTARVIK_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && ctest --output-on-failure -j $(JOBS)

# The demo needs only the tool (and the library it links).
demo: deps configure-release
	$(call quiet_build,build/release,--target tarvik_tool)
	@./build/release/tarvik demo

# make test builds in the release tree only what CTest runs (no benchmarks).
test-programs: deps configure-release
	$(call quiet_build,build/release,--target tarvik_test_programs)

test: test-programs asan
	$(call quiet_test,build/release,)
	$(call quiet_test,build/asan,ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1)
	@cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DTARVIK_TSAN=ON -DTARVIK_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	$(call quiet_build,build/tsan,--target tsan_tests)
	$(call quiet_test,build/tsan,TSAN_OPTIONS=halt_on_error=1,-L tsan)

bench: build bench-deps
	@for b in build/release/bench_*; do echo "== $$b"; $$b; done

# Coverage-guided fuzzing (clang-14 libFuzzer, ASan + UBSan with float-cast-overflow):
# each target runs SECONDS seconds from its committed corpus, JOBS targets at a time
# (fuzz/run.sh says what happens to what they find).
SECONDS ?= 60
FUZZ_PACKAGES := clang-14 libclang-rt-14-dev
fuzz: deps fuzz-deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_LIBFUZZER=ON \
	  -DTARVIK_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@targets=$$(cd fuzz && ls fuzz_*.cpp | sed 's/\.cpp$$//'); \
	cmake --build build/fuzz -j $(JOBS) --target $$targets >/dev/null
	fuzz/run.sh $(SECONDS) $(JOBS)

# Installs library, headers, pkg-config and CMake files, tool and man page under PREFIX.
PREFIX ?= /usr/local
install: build
	cmake --install build/release --prefix $(PREFIX)

# Debian packages libtarvik0, libtarvik-dev and tarvik, written to build/deb/.
deb: build
	cd build/release && cpack -G DEB -B $(CURDIR)/build/deb
	@ls build/deb/*.deb

clean:
	rm -rf build

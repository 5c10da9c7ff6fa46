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
            # (one package per line)
# Libraries the benchmarks compare against (loaded at run time when present).
BENCH_PACKAGES := libfftw3-double3 libfftw3-single3 libsamplerate0 libsoxr0
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: demo test deps bench-deps build asan tsan bench install deb fuzz fuzz-deps clean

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

build: deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	cmake --build build/release -j $(JOBS)

asan: deps
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DTARVIK_SANITIZE=ON -DTARVIK_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build build/asan -j $(JOBS)

tsan: deps
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DTARVIK_TSAN=ON -DTARVIK_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && ctest --output-on-failure -j $(JOBS)

demo: build
	./build/release/tarvik demo

test: build asan
	cd build/release && ctest --output-on-failure -LE long -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -LE long -j $(JOBS)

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

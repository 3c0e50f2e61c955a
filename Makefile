# Netrill's commands; the README gives the first two:
#   make run    build, then download through the plugin (URL=... or a generated body on loopback)
#   make test   build, then run every test
#   make bench  build, then measure the plugin beside curl and wget (bench/run_bench.py)
#   make fuzz   build the fuzz programs with clang, then run each FUZZ_SECONDS seconds
# Each first installs the Debian packages a fresh machine lacks.

# Debian packages the build and the tests need. Later work adds to this list.
PACKAGES := cmake ninja-build g++ libgtest-dev python3 libcurl4-openssl-dev nginx-light tinyproxy locales openssl pkgconf lighttpd
# What `make bench` runs beside the plugin, and draws with.
BENCH_PACKAGES := curl wget gnuplot-nox
# What `make fuzz` builds with: clang and its libFuzzer and sanitizer runtimes.
FUZZ_PACKAGES := clang libclang-rt-dev
FUZZ_SECONDS ?= 60

PRESET ?= default
JOBS ?= $(shell nproc)
SUDO := $(if $(filter 0,$(shell id -u)),,sudo)

.PHONY: all run test bench fuzz build configure packages

all: build

packages:
	@missing=""; \
	for package in $(PACKAGES) $(EXTRA_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$package 2>/dev/null | grep -q 'install ok installed' \
	    || missing="$$missing $$package"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  $(SUDO) apt-get update && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; \
	fi

configure: packages
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET) --parallel $(JOBS)

test: build
	ctest --preset $(PRESET)

# make run URL=http://... [OUT=file]: that URL through the plugin; without a
# URL, a generated 64 MiB body served on loopback, in file and stream mode.
run: build
ifdef URL
	./build/$(PRESET)/tools/netrill-get $(if $(OUT),-o '$(OUT)') '$(URL)'
else
	./build/$(PRESET)/tools/netrill-demo
endif

# make bench [BENCH_ARGS=--quick|--repeat 3]: the table, bench/results/bench.csv
# and bench/results/throughput.png.
bench:
	$(MAKE) build EXTRA_PACKAGES="$(BENCH_PACKAGES)"
	python3 bench/run_bench.py build/$(PRESET) bench/results $(BENCH_ARGS)

# make fuzz [FUZZ_SECONDS=60]: every fuzz program under ASan+UBSan for that
# long, from its seed corpus in fuzz/corpus; findings in build/fuzz/fuzz-findings.
fuzz:
	$(MAKE) packages EXTRA_PACKAGES="$(FUZZ_PACKAGES)"
	cmake --preset fuzz
	cmake --build --preset fuzz --parallel $(JOBS)
	fuzz/run_fuzz.sh build/fuzz $(FUZZ_SECONDS)

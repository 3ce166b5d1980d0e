# The two front doors: `make` builds everything and renders the previews; `make test` runs every test.
# Both install missing Debian packages first (scripts/bootstrap).

# Build and test jobs follow the machine's processor count; JOBS=N sets another.
JOBS ?= $(shell nproc)

.PHONY: all build test bench serve flightgear install clean

all: build
	@if [ -x scripts/previews ]; then scripts/previews; fi
	@if [ -x panels/preview ]; then panels/preview; fi
	@echo
	@echo "modules:"
	@for m in dist/*.gau; do echo "  $(CURDIR)/$$m"; done

build:
	scripts/bootstrap
	@# A fresh Wine prefix takes ten seconds or more: it is made beside the build, for the previews and tests.
	@scripts/wine_run build/wineprefix --prepare >/dev/null 2>&1 &
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

test: build
	ctest --preset default -j $(JOBS)

# What each module costs a frame, next to the host's floor, with sizes, load and render times.
bench: build
	scripts/wine_run build/wineprefix dist/gauge_bench.exe
	/usr/bin/python3 host/workbench/workbench_bench.py build dist $(CURDIR)

# The workbench on the demo panel, on 127.0.0.1 only: open the address it prints; Ctrl-C stops it.
serve: build
	scripts/wine_run build/wineprefix dist/gauge_host.exe serve dist/panels/demo/panel.cfg --gauges dist

# FlightGear (installed when missing) flying an ILS approach headless, and the workbench connected to it.
flightgear: build
	scripts/flightgear

# Copies the modules into a gauges folder: make install GAUGES_DIR=/path/to/aircraft/panel/gauges
install: build
	@[ -n "$(GAUGES_DIR)" ] || { echo "make install: set GAUGES_DIR to the gauges folder" >&2; exit 2; }
	cmake --install build --prefix "$(GAUGES_DIR)"

clean:
	rm -rf build dist

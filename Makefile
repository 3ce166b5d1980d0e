# The two front doors: `make` builds everything and renders the previews; `make test` runs every test.
# Both install missing Debian packages first (scripts/bootstrap).

# Build and test jobs follow the machine's processor count; JOBS=N sets another.
JOBS ?= $(shell nproc)

.PHONY: all build build-tests test test-long references bench serve flightgear install dist clean

all: build
	@scripts/previews & previews=$$!; panels/preview; status=$$?; wait $$previews && exit $$status
	@echo
	@echo "modules:"
	@for m in dist/*.gau; do echo "  $(CURDIR)/$$m"; done

build:
	scripts/bootstrap
	@# A fresh Wine prefix takes ten seconds or more: it is made beside the build, for the previews and tests.
	@scripts/wine_run build/wineprefix --prepare >/dev/null 2>&1 &
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

# The test programs, which make alone leaves out.
build-tests: build
	cmake --build --preset default -j $(JOBS) --target gauge_tests

test: build-tests
	ctest --preset default -j $(JOBS)

# An instrument's reference pictures drawn afresh from its previews.scenario into FOLDER/references/: make
# references GAUGE=NAME, then look at each.
references: build
	@case "$(GAUGE)" in ""|*[!a-z0-9_]*) echo "make references: set GAUGE to an instrument's name" >&2; exit 2;; esac
	cmake --build --preset default -j $(JOBS) --target render_test
	GAUGE_UPDATE_REFERENCES=1 ctest --preset default -R 'render_test\..*/$(GAUGE)( |$$)'

# Every single-precision bit pattern through the DME's formatter against the C library, in slices over the
# machine's processors: minutes of work. A slice passes on GoogleTest's own word (scripts/gtest_run). Each
# slice's summary, then the time of the whole run.
LONG_SLICES ?= $(shell nproc)
test-long: build-tests
	@mkdir -p build/test-long; start=$$(date +%s); status=0; \
	seq 0 $$(($(LONG_SLICES) - 1)) | xargs -P $(LONG_SLICES) -I{} sh -c 'GTEST_RUN_TIMEOUT=0 DME_FORMAT_SLICE={}/$(LONG_SLICES) \
	    scripts/gtest_run build/wineprefix build/tests/dme_format_test.exe --gtest_also_run_disabled_tests \
	    --gtest_filter=DmeFormatLong.* > build/test-long/slice-{}.log 2>&1' || status=1; \
	grep -h -E "^patterns|^0x|FAILED" build/test-long/slice-*.log; \
	echo "test-long: $$(($$(date +%s) - start)) s, $$([ $$status = 0 ] && echo passed || echo FAILED)"; exit $$status

# What each module costs a frame, next to the host's floor, with sizes, load and render times.
bench: build
	scripts/wine_run build/wineprefix dist/gauge_bench.exe
	/usr/bin/python3 host/bench/workbench_bench.py build dist $(CURDIR)

# The workbench on the demo panel, on 127.0.0.1 only: open the address it prints; Ctrl-C stops it. PANEL=FILE serves
# another panel (its gauges from dist/), PORT=N another port (0: any free one).
PANEL ?= dist/panels/demo/panel.cfg
PORT ?= 8400
serve: build
	scripts/wine_run build/wineprefix dist/gauge_host.exe serve "$(PANEL)" --gauges dist --port "$(PORT)"

# FlightGear (installed when missing) flying an ILS approach headless, and the workbench connected to it: PORT=N
# the workbench's port, FLIGHTGEAR_PORT=N FlightGear's web server's (default 5480).
flightgear: build
	scripts/flightgear "$(PORT)"

# The host for a Windows machine without a build tree, in one zip: dist/gauge-host-win32.zip (its README.txt says
# how; unzipped anywhere, gauge_host serve panels\demo\panel.cfg runs from that folder).
dist: build
	cmake --build --preset default --target windows_package

# Copies the modules into a gauges folder: make install GAUGES_DIR=/path/to/aircraft/panel/gauges
install: build
	@[ -n "$(GAUGES_DIR)" ] || { echo "make install: set GAUGES_DIR to the gauges folder" >&2; exit 2; }
	cmake --install build --prefix "$(GAUGES_DIR)"

clean:
	rm -rf build dist

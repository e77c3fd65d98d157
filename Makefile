# Two entry points for a fresh Debian 12 machine:
#   make run   installs what is missing, builds (Release) and starts the server
#   make test  installs what is missing, builds and runs every test
# and `make install PREFIX=/opt/quorvane` for a copy that runs without the source tree.
BUILD_DIR ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test bench install clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The launcher starts the server again after a restart from the page.
run: build
	QUORVANE_PROGRAM=./$(BUILD_DIR)/quorvane ./scripts/launch.sh

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build
	@for b in $(BUILD_DIR)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done; true

install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD_DIR)

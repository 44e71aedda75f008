# Two commands on a fresh machine:
#   make demo   installs the dependencies, builds, and runs the demo
#   make test   installs the dependencies, builds, and runs every test
#               (a normal build, an ASan+UBSan build with leak checking, a
#               ThreadSanitizer build of the threaded parts and a short fuzz pass)
#   make fuzz FUZZ_SECONDS=600   a longer fuzz campaign (all targets, or FUZZ_TARGETS=...)
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20
FUZZ_TARGETS ?=
DEPS_DIR ?= $(or $(VOREL_DEPS_DIR),$(HOME)/.cache/libvorel-deps)
CMAKE_ARGS ?=
PREFIX ?= /usr/local

.PHONY: all bootstrap build build-asan build-tsan build-fuzz fuzz demo test test-release test-asan test-tsan bench install wheel clean

all: build

bootstrap:
	@VOREL_DEPS_DIR=$(DEPS_DIR) ./tools/bootstrap.sh >/dev/null

$(BUILD)/CMakeCache.txt: | bootstrap
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DVOREL_DEPS_DIR=$(DEPS_DIR) $(CMAKE_ARGS)

$(ASAN_BUILD)/CMakeCache.txt: | bootstrap
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVOREL_SANITIZE=ON -DVOREL_BUILD_BENCH=OFF \
	  -DVOREL_DEPS_DIR=$(DEPS_DIR) $(CMAKE_ARGS)

$(TSAN_BUILD)/CMakeCache.txt: | bootstrap
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVOREL_THREAD_SANITIZE=ON -DVOREL_BUILD_BENCH=OFF \
	  -DVOREL_DEPS_DIR=$(DEPS_DIR) $(CMAKE_ARGS)

build: bootstrap $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS)

build-asan: bootstrap $(ASAN_BUILD)/CMakeCache.txt
	cmake --build $(ASAN_BUILD) -j$(JOBS)

# libFuzzer targets built with clang; they load the release build's fixtures.
$(FUZZ_BUILD)/CMakeCache.txt: | bootstrap
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOREL_FUZZ=ON \
	  -DVOREL_BUILD_TESTS=OFF -DVOREL_BUILD_BENCH=OFF -DVOREL_FUZZ_FIXTURES_DIR=$(abspath $(BUILD))/fixtures \
	  -DVOREL_DEPS_DIR=$(DEPS_DIR) $(CMAKE_ARGS)

build-fuzz: build $(FUZZ_BUILD)/CMakeCache.txt
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzz_targets

fuzz: build-fuzz
	./tests/fuzz/run_fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

DEMO_TEXTS = "A man is playing a guitar." "Someone is playing an instrument." \
             "The stock market fell sharply today." "Shares dropped on Wall Street." \
             "How do I bake bread?"

DEMO_DOCS = "The orchestra performed a symphony by Beethoven." "She practises the violin every evening." \
            "The central bank raised interest rates again." "Investors sold their bonds and bought gold." \
            "The goalkeeper saved a penalty in the final minute." "The marathon runner crossed the finish line." \
            "Knead the dough and let it rise before baking." "Fresh vegetables and herbs make a good soup." \
            "The volcano erupted and covered the village in ash." "Heavy snow closed the mountain roads." \
            "The surgeon operated on the patient's heart." "Antibiotics treat bacterial infections."
DEMO_QUERIES = --query "music concert" --query "money and finance" --query "sports game" \
               --query "cooking a meal" --query "bad weather" --query "medicine and hospitals"
DEMO_MODEL = $(BUILD)/demo/wordnet-static

# The demo model is checked through the library (pairs, retrieval set) before it is shown.
demo: build
	cmake --build $(BUILD) --target vorel_wordnet_model
	./$(BUILD)/tests/test_wordnet_model --gtest_brief=1
	./$(BUILD)/tools/vorel models
	@echo
	@echo "Embedding with a static lexical model built from WordNet (not a trained transformer; see README):"
	./$(BUILD)/tools/vorel similarity --model-dir $(DEMO_MODEL) $(DEMO_TEXTS)
	@echo
	./$(BUILD)/tools/vorel search --model-dir $(DEMO_MODEL) --top 2 $(DEMO_QUERIES) $(DEMO_DOCS)

test-release: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

# Leaks are checked; the suppressions name only blocks ONNX Runtime allocates
# and never frees, and a read at exit inside its own thread.
test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:suppressions=$(CURDIR)/tools/sanitizers/asan.supp \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tools/sanitizers/lsan.supp:print_suppressions=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j$(JOBS)

# The tests that run the library's code on several threads at once (session
# pool, caches, error text, once-only set-up, racing writers, tuning workers,
# session detection, benchmark threads, the server's batching worker), as
# program=gtest-filter. Only these programs and the library are built.
TSAN_TESTS = test_cache=* test_frame=ErrorBuffer.* test_llama=LlamaSessionPool.* \
  test_text=TextGguf.PoolOfContextsGivesTheSameVectors:TextGguf.TextLongerThanTheContextIsCut \
  test_tune=TuneFile.RacingSavesNeverLeaveAnUnparsableFile:TuneFile.ConcurrentSavesKeepEveryEntry:TextAutotune.MeasuringOneConfigurationOnTheGeneratedModel:TextAutotune.FastSearchEndToEndThenFromTheFile:SessionDetection.*:RunOnThreads.*:RunSharedQueue.*:TuneLog.* \
  test_bench=MeasureInThreads.*:CorpusArray.* \
  test_models=Gguf.ConcurrentDownloadsOfTheSameFile test_runtime=OnnxSession.EnvironmentIsCreatedOnce \
  test_serve=ModelWorker.* test_handle=SharedHandle.*

build-tsan: bootstrap $(TSAN_BUILD)/CMakeCache.txt
	cmake --build $(TSAN_BUILD) -j$(JOBS) --target $(foreach t,$(TSAN_TESTS),$(firstword $(subst =, ,$(t))))

# The suppressions name only the runtimes built without ThreadSanitizer.
test-tsan: build-tsan
	@set -e; for t in $(TSAN_TESTS); do \
	  echo "== $$t"; \
	  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tools/sanitizers/tsan.supp" \
	    ./$(TSAN_BUILD)/tests/$${t%%=*} --gtest_brief=1 --gtest_filter="$${t#*=}"; \
	done

test: test-release test-asan test-tsan fuzz

bench: build
	@ls $(BUILD)/bench

# Header, libraries, vorel.pc, the CMake package and the vorel program under $(PREFIX).
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The Python package as a self-contained wheel carrying libvorel.so.1 and
# libonnxruntime.so.1: $(BUILD)/wheel/vorel-<version>-py3-none-linux_x86_64.whl
wheel: build
	./python/make_wheel.sh $(BUILD) $(BUILD)/wheel

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)

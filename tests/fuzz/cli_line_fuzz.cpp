// Fuzz target: the line command interpreter, fed one input as a sequence of lines.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli.h"
#include "engine_internal.h"

namespace {

Engine* fuzz_engine() {
    static Engine* engine = [] {
        // The interpreter's confirmations would flood the fuzzer's output.
        if (!freopen("/dev/null", "w", stdout)) return static_cast<Engine*>(nullptr);
        Engine* e = new Engine;
        if (engine_init_state(e, 48000) != 0) return static_cast<Engine*>(nullptr);
        return e;
    }();
    return engine;
}

// Keeps the queues from filling up, so that every input exercises the same paths.
void drain(Engine* engine) {
    engine_process_commands(engine);
    SaveLoadRequest request;
    while (save_load_queue_pop(&engine->save_load_queue, &request) == 1) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Engine* engine = fuzz_engine();
    if (!engine) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        cli_process_line(engine, line.c_str());
        drain(engine);
        start = end + 1;
    }
    return 0;
}

#pragma once
// Helpers shared by the save/load tests: an engine without a server, 16-bit PCM files to load,
// and the shared test helpers they use beside (working directory, WAV files, waiting).

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine_internal.h"
#include "wait.h"
#include "wav_files.h"
#include "wav_io.h"
#include "work_dir.h"

struct EngineDeleter {
    void operator()(Engine* engine) const {
        engine_cleanup(engine);
        delete engine;
    }
};
using EnginePtr = std::unique_ptr<Engine, EngineDeleter>;

// An engine record with its clips and queues, at 48000 Hz, without a JACK client.
inline EnginePtr make_engine() {
    EnginePtr engine(new Engine());
    if (engine_init_state(engine.get(), 48000) != 0) return nullptr;
    return engine;
}

inline void sleep_ms(long ms) {
    timespec ts = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&ts, nullptr);
}

inline bool queue_drained(const SaveLoadQueue& q) { return q.read_index.load() == q.write_index.load(); }

inline bool write_bytes_file(const char* path, const std::string& bytes) {
    FILE* f = fopen(path, "wb");
    if (!f) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

// A 16-bit PCM file with `channels` interleaved channels; `samples` holds frames x channels values.
inline bool write_pcm16_file(const char* path, const std::vector<int16_t>& samples, uint16_t channels,
                             uint32_t rate) {
    std::string bytes = wav_header(1, channels, rate, 16, static_cast<uint32_t>(samples.size() * 2));
    for (int16_t s : samples) put_le16(bytes, static_cast<uint16_t>(s));
    return write_bytes_file(path, bytes);
}

// A 32-bit float file with `channels` interleaved channels.
inline bool write_float_file(const char* path, const std::vector<float>& samples, uint16_t channels,
                             uint32_t rate) {
    std::string bytes = wav_header(3, channels, rate, 32, static_cast<uint32_t>(samples.size() * 4));
    for (float value : samples) {
        uint32_t bits;
        memcpy(&bits, &value, sizeof bits);
        put_le32(bytes, bits);
    }
    return write_bytes_file(path, bytes);
}

inline bool file_exists(const char* path) { return access(path, F_OK) == 0; }

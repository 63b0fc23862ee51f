#pragma once
// Helpers shared by the save/load tests: an engine without a server, a temporary working
// directory, WAV files written byte by byte, and waiting on the worker.

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine_internal.h"
#include "wav_io.h"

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

// Makes a fresh directory the working directory for the lifetime of the object.
class ScopedWorkDir {
public:
    ScopedWorkDir() {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) previous_ = cwd;
        char pattern[] = "/tmp/ostinel-save-load-XXXXXX";
        if (mkdtemp(pattern)) path_ = pattern;
        if (!path_.empty() && chdir(path_.c_str()) != 0) path_.clear();
    }
    ~ScopedWorkDir() {
        if (!previous_.empty() && chdir(previous_.c_str()) != 0) perror("chdir");
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    bool ok() const { return !path_.empty(); }

private:
    std::string previous_;
    std::string path_;
};

inline void sleep_ms(long ms) {
    timespec ts = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&ts, nullptr);
}

inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000) {
    for (int waited = 0; waited < timeout_ms; waited++) {
        if (done()) return true;
        sleep_ms(1);
    }
    return done();
}

inline bool queue_drained(const SaveLoadQueue& q) { return q.read_index.load() == q.write_index.load(); }

inline void put_le16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(v & 0xff);
    out.push_back((v >> 8) & 0xff);
}

inline void put_le32(std::vector<uint8_t>& out, uint32_t v) {
    put_le16(out, v & 0xffff);
    put_le16(out, v >> 16);
}

// A 16-bit PCM file with `channels` interleaved channels; `frames` holds frames x channels values.
inline bool write_pcm16_file(const char* path, const std::vector<int16_t>& samples, uint16_t channels,
                             uint32_t rate) {
    std::vector<uint8_t> bytes;
    uint32_t data_size = static_cast<uint32_t>(samples.size() * 2);
    bytes.insert(bytes.end(), {'R', 'I', 'F', 'F'});
    put_le32(bytes, data_size + 36);
    bytes.insert(bytes.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put_le32(bytes, 16);
    put_le16(bytes, 1);
    put_le16(bytes, channels);
    put_le32(bytes, rate);
    put_le32(bytes, rate * channels * 2);
    put_le16(bytes, channels * 2);
    put_le16(bytes, 16);
    bytes.insert(bytes.end(), {'d', 'a', 't', 'a'});
    put_le32(bytes, data_size);
    for (int16_t s : samples) put_le16(bytes, static_cast<uint16_t>(s));
    FILE* f = fopen(path, "wb");
    if (!f) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

// The samples and rate of a WAV file, read with the module's reader; empty when unreadable.
struct WavContents {
    std::vector<float> samples;
    unsigned rate = 0;
    bool ok = false;
};

inline WavContents read_wav(const char* path) {
    WavContents contents;
    float* buffer = nullptr;
    size_t count = 0;
    if (load_wav_float(path, &buffer, &count, &contents.rate) != 0) return contents;
    contents.samples.assign(buffer, buffer + count);
    contents.ok = true;
    free(buffer);
    return contents;
}

inline bool file_exists(const char* path) { return access(path, F_OK) == 0; }

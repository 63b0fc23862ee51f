// libFuzzer target for the WAV reader: every input is written to a file and loaded from it, since
// the reader works on files. Run with -malloc_limit_mb to catch allocations a size field asks for
// but the file cannot back.
#include "wav_io.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

// One unlinked file reused for every input, reached by name through /proc so nothing is left behind.
static int input_fd = -1;
static char input_path[64];

static const char* write_input(const uint8_t* data, size_t size) {
    if (input_fd < 0) {
        char templ[] = "/tmp/ostinel-wav-fuzz-XXXXXX";
        input_fd = mkstemp(templ);
        if (input_fd < 0) abort();
        unlink(templ);
        snprintf(input_path, sizeof input_path, "/proc/self/fd/%d", input_fd);
    }
    if (ftruncate(input_fd, 0) != 0) abort();
    size_t offset = 0;
    while (offset < size) {
        ssize_t n = pwrite(input_fd, data + offset, size - offset, (off_t)offset);
        if (n <= 0) abort();
        offset += (size_t)n;
    }
    return input_path;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* path = write_input(data, size);

    float* buffer = nullptr;
    size_t num_samples = 0;
    unsigned int sample_rate = 0;
    bool whole_ok = load_wav_float(path, &buffer, &num_samples, &sample_rate) == 0;
    if (whole_ok) {
        if (!buffer) abort();  // success always hands over a buffer
        volatile float sink = 0.0f;
        for (size_t i = 0; i < num_samples; i++) sink = sink + buffer[i];  // every sample must be readable
        free(buffer);
    }

    // The clip loader on the same file, into a buffer smaller than most inputs: it must agree with
    // the whole-file reader and never write past what it was given.
    static float clip[257];
    clip[256] = 42.0f;
    WavLoadInfo info = {};
    int kept = load_wav_into(path, clip, 256, &info);
    if ((kept == 0) != whole_ok) abort();
    if (kept == 0 && (info.file_frames != num_samples || info.frames > 256 || info.frames > info.file_frames))
        abort();
    if (clip[256] != 42.0f) abort();
    return 0;
}

// Saves: a take copied off the clip while the period may run on, and written as a WAV file.

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine_internal.h"
#include "wav_io.h"

namespace {

// Copies a clip's samples for a save. The period may be writing these samples at the same time
// only when a new take has begun, which the save detects by the take count and then discards
// the copy; the race is therefore benign and suppressed for ThreadSanitizer by this name.
__attribute__((noinline)) void copy_take_samples(float* copy, const float* samples, size_t n) {
    memcpy(copy, samples, n * sizeof(float));
}

constexpr int COPY_OVERDUBBING = 2;

// The copy of a take, with the take count it belongs to; `allocation_failed` tells the one failure
// that has its own message. COPY_OVERDUBBING while a layer is being made for the clip: its samples
// are final (and saved by themselves) once it is whole.
int copy_take(Engine* engine, int clip_index, float** copy, size_t* length, uint32_t* take,
              bool* allocation_failed) {
    Clip& clip = engine->clips[clip_index];
    // The take first, then the length: a length read after a new take began is caught below.
    uint32_t before = clip.take_count.load();
    if (!engine_clip_copyable(engine, clip_index)) return COPY_OVERDUBBING;
    size_t n = clip.buffer_size.load();
    // An undo of an overdub replaces the buffer, raising the take first: caught below as well.
    const float* buffer = __atomic_load_n(&clip.buffer, __ATOMIC_SEQ_CST);
    if (!buffer || n == 0) return 1;
    float* samples = static_cast<float*>(malloc(n * sizeof(float)));
    if (!samples) {
        *allocation_failed = true;
        return -1;
    }
    copy_take_samples(samples, buffer, n);
    // A read-modify-write, so that the copy's loads cannot move after this check.
    if (clip.take_count.fetch_add(0) != before || !engine_clip_copyable(engine, clip_index)) {
        free(samples);
        return -1;
    }
    *copy = samples;
    *length = n;
    *take = before;
    return 0;
}

}  // namespace

void engine_save_clip(Engine* engine, const SaveLoadRequest& req) {
    char path[PATH_MAX];
    if (!engine_valid_clip(req.clip_index)) {
        snprintf(path, sizeof path, "samples/clip_%d.wav", req.clip_index);
        engine_report(true, "Failed to save clip %d to %s", req.clip_index, path);
        return;
    }
    Clip& clip = engine->clips[req.clip_index];
    if (engine->worker_hooks.take_path)
        engine->worker_hooks.take_path(engine, req.clip_index, path, sizeof path);
    else
        snprintf(path, sizeof path, "samples/clip_%d.wav", req.clip_index);
    if (req.has_take && clip.take_count.load() != req.take) {
        engine_report(true, "Failed to save clip %d to %s", req.clip_index, path);
        return;
    }
    float* copy = nullptr;
    size_t n = 0;
    uint32_t take = 0;
    bool allocation_failed = false;
    int copied = copy_take(engine, req.clip_index, &copy, &n, &take, &allocation_failed);
    if (copied == COPY_OVERDUBBING) {
        engine_report(true, "Clip %d is overdubbing, nothing saved", req.clip_index);
        return;
    }
    if (copied == 1) {
        if (clip.state.load() == CLIP_RECORDING)
            engine_report(true, "Clip %d is still recording, nothing saved", req.clip_index);
        else
            engine_report(true, "Clip %d is empty, nothing saved", req.clip_index);
        return;
    }
    if (allocation_failed) {
        engine_report(true, "Failed to allocate buffer copy for clip %d", req.clip_index);
        return;
    }
    bool same_take = copied == 0 && (!req.has_take || take == req.take);
    int result = same_take ? save_wav_float(path, copy, n, engine->sample_rate) : -1;
    free(copy);
    if (same_take && engine->worker_hooks.take_written)
        engine->worker_hooks.take_written(engine, req.clip_index, take, n, result == 0);
    if (result != 0) {
        engine_report(true, "Failed to save clip %d to %s", req.clip_index, path);
        return;
    }
    engine_report(false, "Saved clip %d to %s (%zu samples)", req.clip_index, path, n);
}

int engine_copy_clip_take(Engine* engine, int clip_index, float** copy, size_t* length, uint32_t* take) {
    if (!engine || !engine_valid_clip(clip_index) || !copy || !length || !take) return -1;
    bool allocation_failed = false;
    int copied = copy_take(engine, clip_index, copy, length, take, &allocation_failed);
    return copied == COPY_OVERDUBBING ? 1 : copied;
}

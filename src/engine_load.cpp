// Loads: the hand-over mailbox, reading a file into a clip buffer, its rate conversion, and the
// install in the period.

#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio_import.h"
#include "engine_internal.h"
#include "resample.h"
#include "text.h"
#include "wav_io.h"

namespace {

// How long the worker waits for a period to take a load, or for room in the mailbox, before it
// gives the load up: a few of the longest periods.
constexpr int LOAD_WAIT_MS = 500;

void sleep_one_ms() {
    const timespec one_ms = {0, 1000000};
    nanosleep(&one_ms, nullptr);
}

// `retired` is the retired ring's reserved slot for the replaced buffer.
void install_one(Engine* engine, const LoadInstall& install, float** retired) {
    Clip& clip = engine->clips[install.clip_index];
    float* old = clip.buffer;
    // An overdub of the clip ends here; its layer and those its records keep go back to the spares.
    engine_overdub_clip_replaced(engine, install.clip_index, old);
    __atomic_store_n(&clip.buffer, install.buffer, __ATOMIC_SEQ_CST);
    engine->timing.clips[install.clip_index] = ClipTiming{};  // a loaded loop runs free, nothing past its end
    clip.buffer_size.store(install.length);
    clip.state.store(install.state);
    engine_screen_clip_changed(engine, install.clip_index);
    clip.write_position = install.length;
    clip.read_position = 0;
    // The loaded audio is a take of its own: a save still waiting for the replaced take fails.
    clip.take_count.fetch_add(1);
    *retired = old;
    spsc_ring_publish(&engine->load_mailbox.retired);
    save_load_worker_wake();
}

bool installs_done_past(const LoadMailbox* mb, uint32_t ticket) {
    return static_cast<int32_t>(mb->installs.read_index.load() - ticket) > 0;
}

// Hands a filled buffer to the installer; returns false when the mailbox stayed full.
bool hand_over(Engine* engine, int clip_index, float* buffer, size_t length, ClipState state,
               uint32_t* ticket) {
    for (int waited = 0; !engine_post_load_in_state(engine, clip_index, buffer, length, state, ticket);
         waited++) {
        if (waited >= LOAD_WAIT_MS) return false;
        engine_worker_poll_duties(engine);
        sleep_one_ms();
    }
    return true;
}

// Waits until the install `ticket` is done. When no period has taken it in time the worker calls
// it back (the buffer is then still the worker's, and freed here) and returns false. Once taken,
// the installer finishes within its period, so that wait is short.
bool wait_for_install(Engine* engine, uint32_t ticket) {
    LoadMailbox* mb = &engine->load_mailbox;
    LoadInstall& slot = mb->installs.buffer[ring_slot<LOAD_MAILBOX_SIZE>(ticket)];
    for (int waited = 0;; waited++) {
        engine_worker_poll_duties(engine);
        if (installs_done_past(mb, ticket)) break;
        int32_t expected = LOAD_PENDING;
        if (waited >= LOAD_WAIT_MS && slot.status.compare_exchange_strong(expected, LOAD_CANCELLED)) {
            free(slot.buffer);
            return false;
        }
        sleep_one_ms();
    }
    engine_free_retired_buffers(engine);
    return true;
}

// A zero-filled, prefaulted clip buffer of the engine's capacity.
float* make_clip_buffer(const Engine* engine) {
    float* buffer = static_cast<float*>(calloc(engine->clip_capacity, sizeof(float)));
    if (!buffer) return nullptr;
    engine_prefault_and_lock(buffer, engine->clip_capacity);
    return buffer;
}

// Converts what `buffer` holds (`info->frames` frames at the file's rate) to the engine's rate in
// place. Only what the clip can keep is converted: when the file runs faster than the engine,
// that is more than the buffer holds, and so many frames are read again into a buffer of their own.
bool convert_to_engine_rate(Engine* engine, const char* path, float* buffer, const WavLoadInfo& info,
                            size_t* length) {
    const size_t capacity = engine->clip_capacity;
    size_t needed = resample_input_needed(capacity, info.sample_rate, engine->sample_rate);
    size_t used = info.file_frames < needed ? info.file_frames : needed;
    const float* input = buffer;
    float* longer = nullptr;
    if (used > info.frames) {
        longer = static_cast<float*>(malloc(used * sizeof(float)));
        WavLoadInfo again = {};
        if (!longer || load_wav_into(path, longer, used, &again) != 0 || again.frames != used) {
            free(longer);
            return false;
        }
        input = longer;
    }
    float* converted = nullptr;
    size_t converted_length = 0;
    int result =
        resample_mono(input, used, info.sample_rate, engine->sample_rate, &converted, &converted_length);
    free(longer);
    if (result != 0) return false;
    *length = converted_length < capacity ? converted_length : capacity;
    memcpy(buffer, converted, *length * sizeof(float));
    memset(buffer + *length, 0, (capacity - *length) * sizeof(float));
    free(converted);
    return true;
}

// NaN and infinity would reach the outputs and stay in every filter downstream: they become
// silence. Returns how many there were.
size_t silence_non_finite(float* samples, size_t count) {
    size_t replaced = 0;
    for (size_t i = 0; i < count; i++) {
        if (!std::isfinite(samples[i])) {
            samples[i] = 0.0f;
            replaced++;
        }
    }
    return replaced;
}

// Sets what is not finite to silence and hands the read buffer over, waiting for its install;
// the buffer is then the clip's. False, the buffer freed, when no period took it in time.
bool install_read(Engine* engine, int clip_index, float* buffer, size_t length, ClipState state,
                  size_t* silenced) {
    *silenced = silence_non_finite(buffer, length);
    uint32_t ticket = 0;
    if (!hand_over(engine, clip_index, buffer, length, state, &ticket)) {
        free(buffer);
        return false;
    }
    return wait_for_install(engine, ticket);
}

// Reads the file straight into a new clip buffer, no more of it than the clip can keep, converted
// to the engine's rate (a file at that rate is taken as it is), and installs it. -1: the file could
// not be decoded, -2: no memory for the clip buffer, -3: no install.
int load_into_clip(Engine* engine, int clip_index, const char* path, ClipState state, size_t* count,
                   unsigned* rate, size_t* installed, size_t* silenced) {
    float* buffer = make_clip_buffer(engine);
    if (!buffer) return -2;
    WavLoadInfo info = {};
    size_t length = 0;
    bool decoded = load_wav_into(path, buffer, engine->clip_capacity, &info) == 0 && info.file_frames > 0;
    if (decoded) {
        length = info.frames;
        bool same_rate =
            info.sample_rate == engine->sample_rate || info.sample_rate == 0 || engine->sample_rate == 0;
        if (!same_rate) decoded = convert_to_engine_rate(engine, path, buffer, info, &length);
    }
    if (!decoded) {
        free(buffer);
        return -1;
    }
    if (!install_read(engine, clip_index, buffer, length, state, silenced)) return -3;
    *count = info.file_frames;
    *rate = info.sample_rate;
    *installed = length;
    return 0;
}

// A file that load does not read but import does is named for what it is, with the way in.
void explain_refused_load(const SaveLoadRequest& req, const char* name) {
    char what[128];
    if (!audio_import_describe(req.filename, what, sizeof what)) return;
    engine_report(true, "  %s is not read by load; use: import %d %s", what, req.clip_index, name);
}

// Reads the file through libsndfile into a new clip buffer, converted to the engine's rate and cut
// to the capacity, and installs it. -1 (reason in `error`): not read; -2: no memory; -3: no install.
int import_into_clip(Engine* engine, int clip_index, const char* path, size_t* count, unsigned* rate,
                     size_t* installed, bool* cut, size_t* silenced, char* error, size_t error_size) {
    const size_t capacity = engine->clip_capacity;
    float* buffer = make_clip_buffer(engine);
    if (!buffer) return -2;
    AudioImportInfo info = {};
    // Read as the file runs; at another rate, as much as converts to the capacity.
    size_t wanted = capacity;
    float* input = buffer;
    if (audio_import_read(path, buffer, 1, &info, error, error_size) != 0) {
        free(buffer);
        return -1;
    }
    bool same_rate = info.sample_rate == engine->sample_rate || engine->sample_rate == 0;
    if (!same_rate) {
        wanted = resample_input_needed(capacity, info.sample_rate, engine->sample_rate);
        input = static_cast<float*>(malloc(wanted * sizeof(float)));
        if (!input) {
            free(buffer);
            snprintf(error, error_size, "no memory to convert its rate");
            return -1;
        }
    }
    bool read = audio_import_read(path, input, wanted, &info, error, error_size) == 0;
    size_t length = info.frames;
    if (read && !same_rate) {
        float* converted = nullptr;
        size_t converted_length = 0;
        read = resample_mono(input, info.frames, info.sample_rate, engine->sample_rate, &converted,
                             &converted_length) == 0;
        if (!read) snprintf(error, error_size, "its rate cannot be converted");
        length = converted_length < capacity ? converted_length : capacity;
        if (read) memcpy(buffer, converted, length * sizeof(float));
        free(converted);
    }
    if (input != buffer) free(input);
    if (!read) {
        free(buffer);
        return -1;
    }
    *cut = info.file_frames > info.frames;
    if (!install_read(engine, clip_index, buffer, length, CLIP_LOOPING, silenced)) return -3;
    *count = info.file_frames;
    *rate = info.sample_rate;
    *installed = length;
    return 0;
}

}  // namespace

void engine_free_retired_buffers(Engine* engine) {
    ring_drain(&engine->load_mailbox.retired, [](float* buffer) {
        free(buffer);
        return true;
    });
}

void engine_set_load_hints(Engine* engine, bool on) {
    if (engine) engine->load_hints = on;
}

void engine_import_clip(Engine* engine, const SaveLoadRequest& req) {
    char name[TEXT_ESCAPED_SIZE(SAVE_LOAD_FILENAME_SIZE)];
    text_escape_controls(req.filename, name, sizeof name);
    char error[AUDIO_IMPORT_ERROR_SIZE] = "no such clip";
    size_t count = 0, length = 0, silenced = 0;
    unsigned rate = 0;
    bool cut = false;
    int result = engine_valid_clip(req.clip_index)
                     ? import_into_clip(engine, req.clip_index, req.filename, &count, &rate, &length, &cut,
                                        &silenced, error, sizeof error)
                     : -1;
    if (result == -2) snprintf(error, sizeof error, "no memory for the clip");
    if (result == -3) snprintf(error, sizeof error, "the audio thread did not take it");
    if (result != 0) {
        char reason[TEXT_ESCAPED_SIZE(AUDIO_IMPORT_ERROR_SIZE)];
        text_escape_controls(error, reason, sizeof reason);
        engine_report(true, "Failed to import %s into clip %d: %s", name, req.clip_index, reason);
        return;
    }
    char cut_note[64] = "";
    if (cut) snprintf(cut_note, sizeof cut_note, ", cut to %zu", length);
    char silenced_note[64] = "";
    if (silenced > 0) snprintf(silenced_note, sizeof silenced_note, "; %zu non-finite samples set to 0", silenced);
    engine_report(false, "Imported clip %d from %s (%zu samples at %u Hz%s)%s", req.clip_index, name, count, rate,
                  cut_note, silenced_note);
}

void engine_load_clip(Engine* engine, const SaveLoadRequest& req) {
    char name[TEXT_ESCAPED_SIZE(SAVE_LOAD_FILENAME_SIZE)];
    text_escape_controls(req.filename, name, sizeof name);
    if (!engine_valid_clip(req.clip_index)) {
        engine_report(true, "Failed to load %s into clip %d", name, req.clip_index);
        return;
    }
    size_t count = 0;
    unsigned int rate = 0;
    size_t length = 0;
    size_t silenced = 0;
    int result =
        load_into_clip(engine, req.clip_index, req.filename, CLIP_LOOPING, &count, &rate, &length, &silenced);
    if (result == -2) return;
    if (result != 0) {
        engine_report(true, "Failed to load %s into clip %d", name, req.clip_index);
        if (engine->load_hints) explain_refused_load(req, name);
        return;
    }
    if (silenced > 0)
        engine_report(false, "Loaded clip %d from %s (%zu samples, %u Hz); %zu non-finite samples set to 0",
                      req.clip_index, name, count, rate, silenced);
    else
        engine_report(false, "Loaded clip %d from %s (%zu samples, %u Hz)", req.clip_index, name, count,
                      rate);
}

int engine_load_clip_file(Engine* engine, int clip_index, const char* path, ClipState state,
                          size_t* file_frames, unsigned* file_rate, size_t* length) {
    if (!engine || !path || !engine_valid_clip(clip_index) || !file_frames || !file_rate || !length)
        return -1;
    size_t silenced = 0;
    return load_into_clip(engine, clip_index, path, state, file_frames, file_rate, length, &silenced) == 0
               ? 0
               : -1;
}

bool engine_post_load(Engine* engine, int clip_index, float* buffer, size_t length, uint32_t* ticket) {
    return engine_post_load_in_state(engine, clip_index, buffer, length, CLIP_LOOPING, ticket);
}

bool engine_post_load_in_state(Engine* engine, int clip_index, float* buffer, size_t length, ClipState state,
                               uint32_t* ticket) {
    auto* installs = &engine->load_mailbox.installs;
    uint32_t w;
    LoadInstall* slot = spsc_ring_reserve(installs, &w);
    if (!slot) return false;
    slot->clip_index = clip_index;
    slot->buffer = buffer;
    slot->length = length;
    slot->state = state;
    slot->status.store(LOAD_PENDING);
    spsc_ring_publish(installs);
    *ticket = w;
    return true;
}

// An install waits while the retired ring has no room for the buffer it replaces.
void engine_install_loads(Engine* engine) {
    if (!engine) return;
    ring_drain(&engine->load_mailbox.installs, [engine](LoadInstall& install) {
        float** retired = spsc_ring_reserve(&engine->load_mailbox.retired);
        if (!retired) return false;
        int32_t expected = LOAD_PENDING;
        if (install.status.compare_exchange_strong(expected, LOAD_TAKEN))
            install_one(engine, install, retired);
        return true;
    });
}

// Save/load queue and worker.

#include <semaphore.h>
#include <sys/stat.h>
#include <time.h>

#include <climits>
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

// The worker sleeps on this until there is work; one worker per process, like its run flag.
struct WorkerWake {
    sem_t semaphore;
    // Set by the first wake since the worker cleared it; later wakes find it set and post nothing,
    // as the worker has yet to look at the work they announce.
    std::atomic<bool> posted;
    WorkerWake() { sem_init(&semaphore, 0, 0); }
};
WorkerWake worker_wake;

// The longest the worker sleeps without a wake: a safety net, should a wake ever go missing.
constexpr long WORKER_MAX_SLEEP_NS = 100000000;

// Sleeps until a wake is posted, or for the safety net's time at most. Takes every wake posted so
// far, then clears the flag: the pass over the duties and the queue that follows sees all work
// announced until then, and the next wake posts again.
void wait_for_work() {
    const timespec until = engine_deadline_after(WORKER_MAX_SLEEP_NS);
    sem_clockwait(&worker_wake.semaphore, CLOCK_MONOTONIC, &until);
    while (sem_trywait(&worker_wake.semaphore) == 0) {
    }
    // Cleared last: a wake taken by the loop above may have set the flag, and a flag left set
    // would keep every later wake from posting. Cleared by exchange, which reads the flag: a
    // producer that found it set posted nothing, and reading its write is what makes the item
    // it published before visible to the pass that follows (a plain store would not).
    worker_wake.posted.exchange(false);
}

}  // namespace

// sem_post on an unnamed, process-private semaphore is an atomic increment in user space, plus a
// FUTEX_WAKE system call only when the worker sleeps on it. It never blocks, never allocates and
// takes no lock of ours, so the real-time thread may call it (JACK's own real-time threads signal
// the next client of every period with the same kind of futex wake). The period posts only for
// rare events (a finished take, a message, a retired buffer), and at most once per sleep of the
// worker, so a period in which nothing of the kind happens makes no system call.
void save_load_worker_wake() {
    if (!worker_wake.posted.exchange(true)) sem_post(&worker_wake.semaphore);
}

void save_load_queue_init(SaveLoadQueue* q) { ring_init(q); }

namespace {

// Claims a slot by compare-and-swap, as the command queue does: the process thread and the main
// thread both push, and neither may wait.
int push_request(SaveLoadQueue* q, SaveLoadType type, int clip_index, const char* filename, bool has_take,
                 uint32_t take) {
    if (!q || !filename) return -1;
    uint32_t claim;
    SaveLoadRequest* slot = mpsc_ring_claim(q, &claim);
    if (!slot) {
        engine_message_emit(MSG_SAVE_LOAD_QUEUE_FULL);
        return -1;
    }
    slot->type = type;
    slot->clip_index = clip_index;
    strncpy(slot->filename, filename, SAVE_LOAD_FILENAME_SIZE - 1);
    slot->filename[SAVE_LOAD_FILENAME_SIZE - 1] = '\0';
    slot->has_take = has_take;
    slot->take = take;
    mpsc_ring_publish(q, claim);
    save_load_worker_wake();
    return 0;
}

}  // namespace

int save_load_queue_push(SaveLoadQueue* q, SaveLoadType type, int clip_index, const char* filename) {
    return push_request(q, type, clip_index, filename, false, 0);
}

int engine_request_save(Engine* engine, int clip_index) {
    return save_load_queue_push(&engine->save_load_queue, REQ_SAVE_CLIP, clip_index, "");
}

int engine_request_load(Engine* engine, int clip_index, const char* filename) {
    return save_load_queue_push(&engine->save_load_queue, REQ_LOAD_CLIP, clip_index, filename);
}

void engine_set_load_hints(Engine* engine, bool on) {
    if (engine) engine->load_hints = on;
}

int engine_request_import(Engine* engine, int clip_index, const char* filename) {
    return save_load_queue_push(&engine->save_load_queue, REQ_IMPORT_CLIP, clip_index, filename);
}

int save_load_queue_push_with_take(SaveLoadQueue* q, SaveLoadType type, int clip_index, const char* filename,
                                   uint32_t take) {
    return push_request(q, type, clip_index, filename, true, take);
}

int save_load_queue_pop(SaveLoadQueue* q, SaveLoadRequest* req) {
    if (!q || !req) return -1;
    // A claimed slot that its producer has not finished writing is left for the next pop.
    return ring_pop(q, req) ? 1 : 0;
}

void engine_queue_take_save(Engine* engine, int clip_index) {
    if (!engine || !engine_valid_clip(clip_index)) return;
    save_load_queue_push_with_take(&engine->save_load_queue, REQ_SAVE_CLIP, clip_index, "",
                                   engine->clips[clip_index].take_count.load());
}

namespace {

// Keeps the worker running; one worker per process.
std::atomic<bool> save_load_running_atomic{false};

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

void free_retired_buffers(Engine* engine) {
    ring_drain(&engine->load_mailbox.retired, [](float* buffer) {
        free(buffer);
        return true;
    });
}

// What the worker does at every poll, also while it waits on the period: print the real-time
// thread's lines, free the buffers the period retired, and stand in for the period while none runs.
void poll_duties(Engine* engine) {
    engine_flush_messages(engine);
    free_retired_buffers(engine);
    engine_run_offline(engine, engine_install_loads);
    engine_midi_map_poll(engine);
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
        poll_duties(engine);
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
        poll_duties(engine);
        if (installs_done_past(mb, ticket)) break;
        int32_t expected = LOAD_PENDING;
        if (waited >= LOAD_WAIT_MS && slot.status.compare_exchange_strong(expected, LOAD_CANCELLED)) {
            free(slot.buffer);
            return false;
        }
        sleep_one_ms();
    }
    free_retired_buffers(engine);
    return true;
}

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

void save_clip(Engine* engine, const SaveLoadRequest& req) {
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
    *silenced = silence_non_finite(buffer, length);
    uint32_t ticket = 0;
    if (!hand_over(engine, clip_index, buffer, length, state, &ticket)) {
        free(buffer);
        return -3;
    }
    if (!wait_for_install(engine, ticket)) return -3;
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
    *silenced = silence_non_finite(buffer, length);
    uint32_t ticket = 0;
    if (!hand_over(engine, clip_index, buffer, length, CLIP_LOOPING, &ticket)) {
        free(buffer);
        return -3;
    }
    if (!wait_for_install(engine, ticket)) return -3;
    *count = info.file_frames;
    *rate = info.sample_rate;
    *installed = length;
    return 0;
}

void import_clip(Engine* engine, const SaveLoadRequest& req) {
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

void load_clip(Engine* engine, const SaveLoadRequest& req) {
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

void process_request(Engine* engine, const SaveLoadRequest& req) {
    if (req.type == REQ_SESSION) {
        if (engine->worker_hooks.request) engine->worker_hooks.request(engine, req.clip_index, req.take);
        return;
    }
    if (req.type == REQ_SAVE_CLIP)
        save_clip(engine, req);
    else if (req.type == REQ_LOAD_CLIP)
        load_clip(engine, req);
    else if (req.type == REQ_IMPORT_CLIP)
        import_clip(engine, req);
}

}  // namespace

int engine_load_clip_file(Engine* engine, int clip_index, const char* path, ClipState state,
                          size_t* file_frames, unsigned* file_rate, size_t* length) {
    if (!engine || !path || !engine_valid_clip(clip_index) || !file_frames || !file_rate || !length)
        return -1;
    size_t silenced = 0;
    return load_into_clip(engine, clip_index, path, state, file_frames, file_rate, length, &silenced) == 0
               ? 0
               : -1;
}

int engine_copy_clip_take(Engine* engine, int clip_index, float** copy, size_t* length, uint32_t* take) {
    if (!engine || !engine_valid_clip(clip_index) || !copy || !length || !take) return -1;
    bool allocation_failed = false;
    int copied = copy_take(engine, clip_index, copy, length, take, &allocation_failed);
    return copied == COPY_OVERDUBBING ? 1 : copied;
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

void* save_load_thread_func(void* arg) {
    if (!arg) return nullptr;
    Engine* engine = static_cast<Engine*>(arg);
    // Named, so that `top -H` and the tests can tell it from JACK's threads.
    pthread_setname_np(pthread_self(), "ostinel-worker");
    // A session keeps its takes in its own directory.
    const WorkerHooks& hooks = engine->worker_hooks;
    if (!hooks.take_path) mkdir("samples", 0755);
    if (hooks.start) hooks.start(engine);
    // Once asked to stop, it still does every request queued by then: no take or save is lost.
    for (;;) {
        poll_duties(engine);
        SaveLoadRequest req;
        bool popped = save_load_queue_pop(&engine->save_load_queue, &req) == 1;
        if (popped) process_request(engine, req);
        // Also between requests, so that a stream of them cannot hold a rewrite back.
        if (hooks.idle) hooks.idle(engine);
        if (popped) continue;
        if (!save_load_running_atomic.load()) break;
        wait_for_work();
    }
    free_retired_buffers(engine);
    engine_flush_messages(engine);
    return nullptr;
}

int engine_start_save_load_thread(Engine* engine) {
    if (!engine) return -1;
    if (engine->save_load_running) return 0;
    save_load_running_atomic.store(true);
    // Requests queued before the start are discarded. Popping them, rather than zeroing the
    // indices, stays correct even if the period pushes a save meanwhile.
    SaveLoadRequest discarded;
    while (save_load_queue_pop(&engine->save_load_queue, &discarded) == 1) {
    }
    if (pthread_create(&engine->save_load_thread, nullptr, save_load_thread_func, engine) != 0) {
        save_load_running_atomic.store(false);
        engine->save_load_running = false;
        return -1;
    }
    engine->save_load_running = true;
    return 0;
}

void engine_stop_save_load_thread(Engine* engine) {
    if (!engine) return;
    save_load_running_atomic.store(false);
    save_load_worker_wake();
    if (!engine->save_load_running) return;
    pthread_join(engine->save_load_thread, nullptr);
    engine->save_load_running = false;
}

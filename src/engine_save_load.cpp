// Save/load queue and worker.

#include <semaphore.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine_internal.h"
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
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += WORKER_MAX_SLEEP_NS;
    if (until.tv_nsec >= 1000000000) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000;
    }
    sem_clockwait(&worker_wake.semaphore, CLOCK_MONOTONIC, &until);
    while (sem_trywait(&worker_wake.semaphore) == 0) {
    }
    // Cleared last: a wake taken by the loop above may have set the flag, and a flag left set
    // would keep every later wake from posting.
    worker_wake.posted.store(false);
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
    clip.buffer = install.buffer;
    engine->timing.clips[install.clip_index] = ClipTiming{};  // a loaded loop runs free, nothing past its end
    clip.state.store(CLIP_LOOPING);
    clip.buffer_size.store(install.length);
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
}

bool installs_done_past(const LoadMailbox* mb, uint32_t ticket) {
    return static_cast<int32_t>(mb->installs.read_index.load() - ticket) > 0;
}

// Hands a filled buffer to the installer; returns false when the mailbox stayed full.
bool hand_over(Engine* engine, int clip_index, float* buffer, size_t length, uint32_t* ticket) {
    for (int waited = 0; !engine_post_load(engine, clip_index, buffer, length, ticket); waited++) {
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

void save_clip(Engine* engine, const SaveLoadRequest& req) {
    Clip& clip = engine->clips[req.clip_index];
    char path[32];
    snprintf(path, sizeof path, "samples/clip_%d.wav", req.clip_index);
    // The take first, then the length: a length read after a new take began is caught below.
    uint32_t take = clip.take_count.load();
    if (req.has_take && take != req.take) {
        fprintf(stderr, "Failed to save clip %d to %s\n", req.clip_index, path);
        return;
    }
    size_t n = clip.buffer_size.load();
    if (!clip.buffer || n == 0) return;
    float* copy = static_cast<float*>(malloc(n * sizeof(float)));
    if (!copy) {
        fprintf(stderr, "Failed to allocate buffer copy for clip %d\n", req.clip_index);
        return;
    }
    copy_take_samples(copy, clip.buffer, n);
    // A read-modify-write, so that the copy's loads cannot move after this check.
    bool same_take = clip.take_count.fetch_add(0) == take;
    int result = same_take ? save_wav_float(path, copy, n, engine->sample_rate) : -1;
    free(copy);
    if (result != 0) {
        fprintf(stderr, "Failed to save clip %d to %s\n", req.clip_index, path);
        return;
    }
    printf("Saved clip %d to %s (%zu samples)\n", req.clip_index, path, n);
    fflush(stdout);
}

// A zero-filled, prefaulted clip buffer holding the first samples of a decoded file.
float* make_clip_buffer(const float* samples, size_t length) {
    float* buffer = static_cast<float*>(calloc(CLIP_CAPACITY, sizeof(float)));
    if (!buffer) return nullptr;
    engine_prefault_and_lock(buffer, CLIP_CAPACITY);
    memcpy(buffer, samples, length * sizeof(float));
    return buffer;
}

void load_clip(Engine* engine, const SaveLoadRequest& req) {
    float* samples = nullptr;
    size_t count = 0;
    unsigned int rate = 0;
    if (load_wav_float(req.filename, &samples, &count, &rate) != 0 || !samples || count == 0) {
        free(samples);
        fprintf(stderr, "Failed to load %s into clip %d\n", req.filename, req.clip_index);
        return;
    }
    size_t length = count < CLIP_CAPACITY ? count : CLIP_CAPACITY;
    float* buffer = make_clip_buffer(samples, length);
    free(samples);
    if (!buffer) return;
    uint32_t ticket = 0;
    if (!hand_over(engine, req.clip_index, buffer, length, &ticket)) {
        free(buffer);
        fprintf(stderr, "Failed to load %s into clip %d\n", req.filename, req.clip_index);
        return;
    }
    if (!wait_for_install(engine, ticket)) {
        fprintf(stderr, "Failed to load %s into clip %d\n", req.filename, req.clip_index);
        return;
    }
    printf("Loaded clip %d from %s (%zu samples, %u Hz)\n", req.clip_index, req.filename, count, rate);
    fflush(stdout);
}

void process_request(Engine* engine, const SaveLoadRequest& req) {
    if (!engine_valid_clip(req.clip_index)) return;
    if (req.type == REQ_SAVE_CLIP)
        save_clip(engine, req);
    else if (req.type == REQ_LOAD_CLIP)
        load_clip(engine, req);
}

}  // namespace

bool engine_post_load(Engine* engine, int clip_index, float* buffer, size_t length, uint32_t* ticket) {
    auto* installs = &engine->load_mailbox.installs;
    uint32_t w;
    LoadInstall* slot = spsc_ring_reserve(installs, &w);
    if (!slot) return false;
    slot->clip_index = clip_index;
    slot->buffer = buffer;
    slot->length = length;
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
    mkdir("samples", 0755);
    while (save_load_running_atomic.load()) {
        poll_duties(engine);
        SaveLoadRequest req;
        if (save_load_queue_pop(&engine->save_load_queue, &req) == 1)
            process_request(engine, req);
        else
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

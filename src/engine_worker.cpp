// The save/load worker: its wake, the request queue and the loop that serves it.

#include <semaphore.h>
#include <sys/stat.h>
#include <time.h>

#include <cstring>

#include "engine_internal.h"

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

void process_request(Engine* engine, const SaveLoadRequest& req) {
    if (req.type == REQ_SESSION) {
        if (engine->worker_hooks.request) engine->worker_hooks.request(engine, req.clip_index, req.take);
        return;
    }
    if (req.type == REQ_SAVE_CLIP)
        engine_save_clip(engine, req);
    else if (req.type == REQ_LOAD_CLIP)
        engine_load_clip(engine, req);
    else if (req.type == REQ_IMPORT_CLIP)
        engine_import_clip(engine, req);
}

}  // namespace

// What the worker does at every poll, also while it waits on the period: print the real-time
// thread's lines, free the buffers the period retired, and stand in for the period while none runs.
void engine_worker_poll_duties(Engine* engine) {
    engine_flush_messages(engine);
    engine_free_retired_buffers(engine);
    engine_run_offline(engine, engine_install_loads);
    engine_midi_map_poll(engine);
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
        engine_worker_poll_duties(engine);
        SaveLoadRequest req;
        bool popped = save_load_queue_pop(&engine->save_load_queue, &req) == 1;
        if (popped) process_request(engine, req);
        // Also between requests, so that a stream of them cannot hold a rewrite back.
        if (hooks.idle) hooks.idle(engine);
        if (popped) continue;
        if (!save_load_running_atomic.load()) break;
        wait_for_work();
    }
    engine_free_retired_buffers(engine);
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

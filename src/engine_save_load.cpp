// Save/load queue and worker.

#include <cstdio>
#include <cstring>

#include "engine.h"

void save_load_queue_init(SaveLoadQueue* q) {
    q->write_index.store(0);
    q->read_index.store(0);
    for (auto& s : q->sequence) s.store(0);
}

namespace {

// Claims a slot by compare-and-swap, as the command queue does: the process thread and the main
// thread both push, and neither may wait.
int push_request(SaveLoadQueue* q, SaveLoadType type, int clip_index, const char* filename,
                 bool has_take, uint32_t take) {
    if (!q || !filename) return -1;
    uint32_t w = q->write_index.load();
    for (;;) {
        uint32_t r = q->read_index.load();
        if (w - r >= SAVE_LOAD_QUEUE_SIZE) {
            engine_report(MSG_SAVE_LOAD_QUEUE_FULL);
            return -1;
        }
        if (q->write_index.compare_exchange_weak(w, w + 1)) break;
    }
    SaveLoadRequest& slot = q->buffer[w % SAVE_LOAD_QUEUE_SIZE];
    slot.type = type;
    slot.clip_index = clip_index;
    strncpy(slot.filename, filename, SAVE_LOAD_FILENAME_SIZE - 1);
    slot.filename[SAVE_LOAD_FILENAME_SIZE - 1] = '\0';
    slot.has_take = has_take;
    slot.take = take;
    q->sequence[w % SAVE_LOAD_QUEUE_SIZE].store(w + 1, std::memory_order_release);
    return 0;
}

}  // namespace

int save_load_queue_push(SaveLoadQueue* q, SaveLoadType type, int clip_index, const char* filename) {
    return push_request(q, type, clip_index, filename, false, 0);
}

int save_load_queue_push_take(SaveLoadQueue* q, SaveLoadType type, int clip_index,
                              const char* filename, uint32_t take) {
    return push_request(q, type, clip_index, filename, true, take);
}

int save_load_queue_pop(SaveLoadQueue* q, SaveLoadRequest* req) {
    if (!q || !req) return -1;
    uint32_t r = q->read_index.load();
    uint32_t w = q->write_index.load();
    if (r == w) return 0;
    // A claimed slot that its producer has not finished writing is left for the next pop.
    if (q->sequence[r % SAVE_LOAD_QUEUE_SIZE].load(std::memory_order_acquire) != r + 1) return 0;
    *req = q->buffer[r % SAVE_LOAD_QUEUE_SIZE];
    q->read_index.store(r + 1);
    return 1;
}

void engine_queue_take_save(Engine* engine, int clip_index) {
    if (!engine || clip_index < 0 || clip_index >= NUM_CLIPS) return;
    save_load_queue_push_take(&engine->save_load_queue, REQ_SAVE_CLIP, clip_index, "",
                              engine->clips[clip_index].take_count.load());
}

void engine_install_loads(Engine* engine) { (void)engine; }

void* save_load_thread_func(void* arg) {
    (void)arg;
    return nullptr;
}

int engine_start_save_load_thread(Engine* engine) {
    if (!engine) return -1;
    save_load_queue_init(&engine->save_load_queue);
    engine->save_load_running = true;
    return 0;
}

void engine_stop_save_load_thread(Engine* engine) { (void)engine; }

// Quantized triggers.

#include <cstdlib>

#include "engine.h"

int engine_triggers_init(Engine* engine) {
    engine->trigger_pool = static_cast<QueuedTrigger*>(calloc(TRIGGER_POOL_SIZE, sizeof(QueuedTrigger)));
    if (!engine->trigger_pool) return -1;
    engine->trigger_free_list = nullptr;
    for (uint32_t i = TRIGGER_POOL_SIZE; i-- > 0;) {
        engine->trigger_pool[i].next = engine->trigger_free_list;
        engine->trigger_free_list = &engine->trigger_pool[i];
    }
    engine->queued_triggers = nullptr;
    engine->queued_triggers_tail = nullptr;
    return 0;
}

void engine_triggers_cleanup(Engine* engine) {
    engine->queued_triggers = nullptr;
    engine->queued_triggers_tail = nullptr;
    engine->trigger_free_list = nullptr;
    free(engine->trigger_pool);
    engine->trigger_pool = nullptr;
}

void queue_trigger(Engine* engine, int clip_index, bool is_scene, jack_nframes_t time) {
    (void)engine; (void)clip_index; (void)is_scene; (void)time;
}
void process_queued_triggers(Engine* engine, jack_nframes_t nframes) { (void)engine; (void)nframes; }
jack_nframes_t get_next_quantize_frame(Engine* engine, jack_nframes_t current_frame) {
    (void)engine;
    return current_frame;
}

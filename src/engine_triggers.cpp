// Quantized triggers.

#include <cstdlib>

#include "engine_internal.h"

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

namespace {

// The quantize unit in frames for the engine's mode (0 when quantization is off).
uint32_t quantize_unit(const Engine* engine) {
    uint32_t frames_per_beat = static_cast<uint32_t>(engine->transport->samples_per_beat);
    switch (engine->quantize_mode) {
        case QUANTIZE_OFF: return 0;
        case QUANTIZE_BEAT: return frames_per_beat;
        default: return frames_per_beat * TRANSPORT_BEATS_PER_BAR;
    }
}

// Boundaries are multiples of the unit from position 0; one exactly at `position` is past.
uint32_t next_boundary(uint32_t position, uint32_t unit) { return (position / unit + 1) * unit; }

void fire_all(Engine* engine) {
    QueuedTrigger* node = engine->queued_triggers;
    engine->queued_triggers = nullptr;
    engine->queued_triggers_tail = nullptr;
    while (node) {
        QueuedTrigger* next = node->next;
        if (node->is_scene)
            engine_trigger_scene(engine, node->clip_index);
        else
            engine_trigger_clip(engine, node->clip_index);
        node->next = engine->trigger_free_list;
        engine->trigger_free_list = node;
        node = next;
    }
}

}  // namespace

void queue_trigger(Engine* engine, int clip_index, bool is_scene, jack_nframes_t time) {
    if (!engine) return;
    QueuedTrigger* node = engine->trigger_free_list;
    if (!node) return;  // an exhausted pool loses the trigger, as a failed allocation would
    engine->trigger_free_list = node->next;
    node->clip_index = clip_index;
    node->is_scene = is_scene;
    node->trigger_time = time;
    node->next = nullptr;
    if (engine->queued_triggers_tail)
        engine->queued_triggers_tail->next = node;
    else
        engine->queued_triggers = node;
    engine->queued_triggers_tail = node;
}

void engine_track_quantize_boundaries(Engine* engine, uint32_t start_position, jack_nframes_t nframes) {
    if (!engine || !engine->transport) return;
    engine->quantize_boundary_missed = false;
    uint32_t unit = quantize_unit(engine);
    if (unit == 0) {
        engine->quantize_reached_boundary = 0;
        return;
    }
    uint32_t end_position = engine->transport->sample_position;
    uint32_t moved = end_position - start_position;
    uint32_t crossed = next_boundary(start_position, unit);
    if (moved <= UINT32_MAX / 2 && crossed - start_position <= moved &&
        crossed != engine->quantize_reached_boundary)
        engine->quantize_boundary_missed = true;
    uint32_t ahead = next_boundary(end_position, unit);
    engine->quantize_reached_boundary = ahead - end_position <= nframes ? ahead : 0;
}

void process_queued_triggers(Engine* engine, jack_nframes_t nframes) {
    if (!engine || !engine->queued_triggers) return;
    if (!engine->transport || engine->transport->state_atomic.load() != TRANSPORT_PLAYING) return;
    if (nframes >= get_next_quantize_frame(engine, 0) || engine->quantize_boundary_missed) fire_all(engine);
}

jack_nframes_t get_next_quantize_frame(Engine* engine, jack_nframes_t current_frame) {
    if (!engine || !engine->transport) return current_frame;
    const Transport* t = engine->transport;
    if (t->state != TRANSPORT_PLAYING || engine->quantize_mode == QUANTIZE_OFF) return current_frame;
    uint32_t unit = quantize_unit(engine);
    if (unit == 0) return 0;  // no boundary to wait for: fire at once
    uint32_t position = t->sample_position + current_frame;
    return next_boundary(position, unit) - t->sample_position;
}

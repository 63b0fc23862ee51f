// Quantized triggers.

#include <cstdlib>
#include <cstring>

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
    engine->waiting = WaitingTriggers{};
    return 0;
}

void engine_count_waiting(Engine* engine, const QueuedTrigger* node, int change) {
    WaitingTriggers& w = engine->waiting;
    int index = node->clip_index;
    if (node->is_overdub) {
        if (engine_valid_clip(index)) w.overdub[index] = static_cast<uint16_t>(w.overdub[index] + change);
    } else if (node->is_scene) {
        if (engine_valid_scene(index)) w.scene[index] = static_cast<uint16_t>(w.scene[index] + change);
    } else if (engine_valid_clip(index)) {
        w.clip[index] = static_cast<uint16_t>(w.clip[index] + change);
    }
}

void engine_triggers_cleanup(Engine* engine) {
    engine_exclusive_cleanup(engine);
    engine->queued_triggers = nullptr;
    engine->queued_triggers_tail = nullptr;
    engine->waiting = WaitingTriggers{};
    engine->trigger_free_list = nullptr;
    free(engine->trigger_pool);
    engine->trigger_pool = nullptr;
}

namespace {

constexpr uint32_t TICKS_PER_BAR = TRANSPORT_TICKS_PER_BEAT * TRANSPORT_BEATS_PER_BAR;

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

// Detaches, in queue order, the pending triggers that wait for a boundary on `frame`: those
// queued before this period, and this period's that arrived before the frame (one arriving on
// the boundary's own frame counts as past it).
QueuedTrigger* detach_due(Engine* engine, jack_nframes_t frame) {
    QueuedTrigger* due = nullptr;
    QueuedTrigger** due_tail = &due;
    QueuedTrigger** link = &engine->queued_triggers;
    QueuedTrigger* kept_tail = nullptr;
    QueuedTrigger* first_fresh_kept = nullptr;
    bool fresh = false;
    while (QueuedTrigger* node = *link) {
        if (node == engine->timing.fresh) fresh = true;
        if (!fresh || node->trigger_time < frame) {
            *link = node->next;
            node->next = nullptr;
            engine_count_waiting(engine, node, -1);
            *due_tail = node;
            due_tail = &node->next;
            continue;
        }
        if (!first_fresh_kept) first_fresh_kept = node;
        if (engine->timing.fresh_in_order) {
            // Every later one arrived at this frame or after: they all wait, the tail too.
            kept_tail = engine->queued_triggers_tail;
            break;
        }
        kept_tail = node;
        link = &node->next;
    }
    engine->queued_triggers_tail = kept_tail;
    engine->timing.fresh = first_fresh_kept;
    return due;
}

void execute_timed(Engine* engine, int index, bool is_scene, bool is_overdub, TriggerTiming timing) {
    engine->timing.timed_clips_known = false;
    engine->timing.trigger = timing;
    if (is_overdub)
        engine_execute_overdub_toggle(engine, index);
    else
        engine_execute_trigger(engine, index, is_scene);
    engine->timing.trigger = TriggerTiming{};
}

// How late a trigger may be and still count as on its boundary: the threshold, at most half the
// unit and one second.
uint64_t late_window(const Engine* engine) {
    uint64_t window = engine->quantize_threshold;
    uint64_t half_unit = quantize_unit(engine) / 2;
    if (window > half_unit) window = half_unit;
    if (window > engine->sample_rate) window = engine->sample_rate;
    return window;
}

// The latest boundary at or before `frame` of this period: true with its distance and count.
bool last_boundary_before(const Engine* engine, jack_nframes_t frame, uint64_t* age, uint32_t* count) {
    const Transport* t = engine->transport;
    for (uint32_t k = t->beat_count; k-- > 0;) {
        const TransportBeat& beat = t->beats[k];
        if (beat.frame > frame || !beat.playing || !engine_is_boundary(engine, beat)) continue;
        *age = frame - beat.frame;
        *count = beat.clock_count;
        return true;
    }
    const LastBoundary& last =
        engine->quantize_mode == QUANTIZE_BEAT ? engine->timing.last_beat : engine->timing.last_bar;
    if (!last.seen) return false;
    *age = last.age + frame;
    *count = last.clock_count;
    return true;
}

// A late end trims the take back to the boundary; a recording that began on or after that
// boundary has nothing before it to keep, so the trigger waits for the next boundary instead.
bool late_hit_fits(const Engine* engine, int index, bool is_scene, bool is_overdub, uint64_t lateness) {
    if (is_overdub) return true;  // an overdub starts or ends on the loop, whatever its length
    int first = is_scene ? index * GRID_COLS : index;
    int count = is_scene ? GRID_COLS : 1;
    for (int k = first; k < first + count; k++) {
        if (engine->clips[k].state.load() == CLIP_RECORDING &&
            engine_take_length(engine, k, static_cast<jack_nframes_t>(lateness)) <= 0)
            return false;
    }
    return true;
}

void add_late_hit(Engine* engine, const LateHit& hit) {
    LaunchTiming& timing = engine->timing;
    uint32_t k = timing.late_count++;
    while (k > 0 && timing.late_hits[k - 1].frame > hit.frame) {
        timing.late_hits[k] = timing.late_hits[k - 1];
        k--;
    }
    timing.late_hits[k] = hit;
}

bool is_bar(const TransportBeat& beat) { return beat.clock_count % TICKS_PER_BAR == 0; }

void note_boundaries(LastBoundary* last, const Transport* t, jack_nframes_t nframes, bool bars) {
    for (uint32_t k = t->beat_count; k-- > 0;) {
        const TransportBeat& beat = t->beats[k];
        if (!beat.playing || (bars && !is_bar(beat))) continue;
        *last = LastBoundary{true, nframes - beat.frame, beat.clock_count};
        return;
    }
    if (last->seen) last->age += nframes;
}

// The launches of a boundary whose records the history will not keep (see engine_fire_at_boundary).
// On the boundary's frame a looping or stopped clip's launch only moves it between the two, and
// each such move sets all that the same move sets again later; nothing else looks at the clip
// until a launch that is kept, an overdub toggle or the boundary's end. So these launches are
// counted, and then made as the last two of them (three for an odd count), which leave the clip
// as all of them would.
struct SupersededLaunches {
    uint32_t count[NUM_CLIPS] = {};
    int8_t clips[NUM_CLIPS];
    int clip_count = 0;
};

// Takes the record's place in the history, without writing it (later ones overwrite it).
void take_superseded(Engine* engine, SupersededLaunches* s, int index, bool is_scene) {
    engine_pass_undo_action(engine);
    int first = is_scene ? index * GRID_COLS : index;
    int count = is_scene ? GRID_COLS : 1;
    for (int k = first; k < first + count; k++) {
        int32_t state = engine->clips[k].state.load();
        if (state == CLIP_LOOPING || state == CLIP_STOPPED) {
            if (s->count[k]++ == 0) s->clips[s->clip_count++] = static_cast<int8_t>(k);
        } else {
            engine_trigger_and_save(engine, k);  // nothing of the clip waits: its count is 0
        }
    }
}

void make_superseded(Engine* engine, SupersededLaunches* s) {
    for (int n = 0; n < s->clip_count; n++) {
        int k = s->clips[n];
        uint32_t moves = s->count[k];
        if (moves > 3) moves = 2 + (moves & 1);
        for (; moves > 0; moves--) engine_trigger_and_save(engine, k);
        s->count[k] = 0;
    }
    s->clip_count = 0;
}

// Whether a launch changes only its own clips, so that it may be counted as above. A mode in
// which a launch also changes other clips (stops the rest of its column, say) must say false here.
bool launches_act_alone(const Engine* engine) { return !engine->column_stops; }

// A clip or scene launch: exactly one undo record.
bool pushes_one_record(const QueuedTrigger* node) {
    if (node->is_overdub) return false;
    return node->is_scene ? engine_valid_scene(node->clip_index) : engine_valid_clip(node->clip_index);
}

void release_node(Engine* engine, QueuedTrigger* node) {
    node->next = engine->trigger_free_list;
    engine->trigger_free_list = node;
}

void fire_all(Engine* engine) {
    QueuedTrigger* node = engine->queued_triggers;
    engine->queued_triggers = nullptr;
    engine->queued_triggers_tail = nullptr;
    engine->timing.fresh = nullptr;
    engine->waiting = WaitingTriggers{};
    while (node) {
        QueuedTrigger* next = node->next;
        if (node->is_overdub)
            engine_submit_command(engine, CMD_TOGGLE_OVERDUB, node->clip_index, 0);
        else if (node->is_scene)
            engine_trigger_scene(engine, node->clip_index);
        else
            engine_trigger_clip(engine, node->clip_index);
        release_node(engine, node);
        node = next;
    }
}

void queue_node(Engine* engine, int clip_index, bool is_scene, bool is_overdub, jack_nframes_t time) {
    if (!engine) return;
    QueuedTrigger* node = engine->trigger_free_list;
    if (!node) return;  // an exhausted pool loses the trigger, as a failed allocation would
    engine->trigger_free_list = node->next;
    node->clip_index = clip_index;
    node->is_scene = is_scene;
    node->is_overdub = is_overdub;
    node->trigger_time = time;
    node->next = nullptr;
    if (engine->queued_triggers_tail)
        engine->queued_triggers_tail->next = node;
    else
        engine->queued_triggers = node;
    engine->queued_triggers_tail = node;
    if (!engine->timing.fresh) engine->timing.fresh = node;
    LaunchTiming& timing = engine->timing;
    if (time < timing.fresh_last_time) timing.fresh_in_order = false;
    timing.fresh_last_time = time;
    engine_count_waiting(engine, node, +1);
}

void take_quantized(Engine* engine, int index, bool is_scene, bool is_overdub, jack_nframes_t frame) {
    uint64_t window = engine->quantize_threshold == 0 ? 0 : late_window(engine);
    uint64_t age = 0;
    uint32_t count = 0;
    if (window > 0 && engine->timing.late_count < LATE_HITS_MAX &&
        last_boundary_before(engine, frame, &age, &count) && age <= window &&
        late_hit_fits(engine, index, is_scene, is_overdub, age)) {
        add_late_hit(engine,
                     LateHit{index, is_scene, is_overdub, frame, static_cast<jack_nframes_t>(age), count});
        return;
    }
    queue_node(engine, index, is_scene, is_overdub, frame);
}

}  // namespace

void queue_trigger(Engine* engine, int clip_index, bool is_scene, jack_nframes_t time) {
    queue_node(engine, clip_index, is_scene, false, time);
}

bool process_queued_triggers(Engine* engine, jack_nframes_t nframes) {
    if (!engine || !engine->queued_triggers) return false;
    if (!engine->transport || engine->transport->state_atomic.load() != TRANSPORT_PLAYING) return false;
    // With quantization on, triggers act on their boundary's frame (engine_fire_at_boundary); with
    // it switched off meanwhile there is no boundary to wait for, and they go out as commands.
    if (engine->quantize_mode != QUANTIZE_OFF || nframes < get_next_quantize_frame(engine, 0)) return false;
    fire_all(engine);
    return true;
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

bool engine_is_boundary(const Engine* engine, const TransportBeat& beat) {
    switch (engine->quantize_mode) {
        case QUANTIZE_OFF: return false;
        case QUANTIZE_BEAT: return true;
        default: return is_bar(beat);
    }
}

bool engine_fire_at_boundary(Engine* engine, const TransportBeat& beat) {
    if (!engine->queued_triggers || !beat.playing || !engine_is_boundary(engine, beat)) return false;
    QueuedTrigger* node = detach_due(engine, beat.frame);
    bool fired = node != nullptr;
    // Each launch pushes one record (an overdub toggle at most one), so a launch followed by a
    // history's worth of launches has its record overwritten by them before anything reads it:
    // a flood acting on one boundary writes only the records that stay, and counts the moves of
    // their clips (SupersededLaunches). Only while nothing waits for a redo, which the first
    // record discards.
    uint32_t launches_after = 0;
    if (launches_act_alone(engine))
        for (const QueuedTrigger* n = node; n; n = n->next) launches_after += pushes_one_record(n);
    const TriggerTiming timing{true, beat.clock_count, 0, beat.frame};
    SupersededLaunches superseded;
    const UndoHistory& history = engine->undo_history;
    while (node) {
        QueuedTrigger* next = node->next;
        bool launch = launches_after > 0 && pushes_one_record(node);
        if (launch) launches_after--;
        engine->timing.trigger = timing;
        if (launch && launches_after >= static_cast<uint32_t>(UNDO_HISTORY_SIZE) &&
            history.redo_index.load() == history.undo_index.load()) {
            take_superseded(engine, &superseded, node->clip_index, node->is_scene);
        } else {
            make_superseded(engine, &superseded);
            execute_timed(engine, node->clip_index, node->is_scene, node->is_overdub, timing);
        }
        release_node(engine, node);
        node = next;
    }
    make_superseded(engine, &superseded);
    engine->timing.trigger = TriggerTiming{};
    if (fired) engine->timing.timed_clips_known = false;
    return fired;
}

void engine_take_quantized_trigger(Engine* engine, int index, bool is_scene, jack_nframes_t frame) {
    take_quantized(engine, index, is_scene, false, frame);
}

void engine_take_quantized_overdub(Engine* engine, int clip_index, jack_nframes_t frame) {
    take_quantized(engine, clip_index, false, true, frame);
}

void engine_apply_late_hit(Engine* engine, const LateHit& hit) {
    execute_timed(engine, hit.index, hit.is_scene, hit.is_overdub,
                  TriggerTiming{true, hit.clock_count, hit.lateness, hit.frame});
}

uint32_t engine_record_length_ticks(const Engine* engine) {
    bool bars = false;
    uint32_t count = engine_record_length(engine, &bars);
    return count * TRANSPORT_TICKS_PER_BEAT * (bars ? TRANSPORT_BEATS_PER_BAR : 1);
}

namespace {

bool any_timed_clip(Engine* engine) {
    LaunchTiming& timing = engine->timing;
    if (timing.timed_clips_known) return timing.timed_clips;
    timing.timed_clips = false;
    for (const ClipTiming& clip : timing.clips)
        if (clip.lock_ticks != 0 || clip.fixed_ticks != 0) timing.timed_clips = true;
    timing.timed_clips_known = true;
    return timing.timed_clips;
}

}  // namespace

bool engine_end_fixed_takes(Engine* engine, const TransportBeat& beat) {
    if (!beat.playing || !any_timed_clip(engine)) return false;
    bool ended = false;
    for (int k = 0; k < NUM_CLIPS; k++) {
        const ClipTiming& timing = engine->timing.clips[k];
        if (timing.fixed_ticks == 0 || !timing.take_on_tick) continue;
        if (engine->clips[k].state.load() != CLIP_RECORDING) continue;
        if (static_cast<int32_t>(beat.clock_count - timing.take_start_count - timing.fixed_ticks) < 0) continue;
        execute_timed(engine, k, false, false, TriggerTiming{true, beat.clock_count, 0, beat.frame});
        ended = true;
    }
    return ended;
}

void engine_relock_loops(Engine* engine, const TransportBeat& beat) {
    if (!any_timed_clip(engine)) return;
    for (int k = 0; k < NUM_CLIPS; k++) {
        ClipTiming& timing = engine->timing.clips[k];
        if (timing.lock_ticks == 0) continue;
        uint32_t since = beat.clock_count - timing.lock_origin;
        if (since == 0 || since % timing.lock_ticks != 0) continue;
        // A layer in the making is written at the position the loop plays: a snap now would skip
        // or repeat frames of it. The drift of one pass is far inside the tolerance.
        if (engine_clip_layering(engine, k)) continue;
        Clip& clip = engine->clips[k];
        size_t size = clip.buffer_size.load();
        if (clip.state.load() != CLIP_LOOPING || size == 0) {
            timing.lock_ticks = 0;
            continue;
        }
        // The loop should wrap on this tick; it is off by the frames its length differs from the
        // ticks' spacing, less than one a lock while the tempo holds.
        size_t position = clip.read_position;
        if (position <= LOCK_TOLERANCE_FRAMES || size - position <= LOCK_TOLERANCE_FRAMES) {
            clip.read_position = 0;
            engine->timing.fades[k].wrapped = true;  // a wrap like any other, cross-faded with --fade
        } else {
            timing.lock_ticks = 0;
        }
    }
}

void engine_timing_begin_period(Engine* engine) {
    engine->timing.fresh_in_order = true;
    engine->timing.fresh_last_time = 0;
    engine->timing.timed_clips_known = false;  // the commands before may have changed the clips
    engine->timing.fresh = nullptr;
    engine->timing.late_count = 0;
}

void engine_timing_end_period(Engine* engine, jack_nframes_t nframes) {
    const Transport* t = engine->transport;
    note_boundaries(&engine->timing.last_beat, t, nframes, false);
    note_boundaries(&engine->timing.last_bar, t, nframes, true);
    if (engine->quantize_threshold == 0) engine->timing.history_filled = 0;
    engine->timing.frames_done += nframes;
}

// ---------------------------------------------------------------------------------------------
// Input history

int engine_history_init(Engine* engine, jack_nframes_t sample_rate) {
    LaunchTiming& timing = engine->timing;
    free(timing.history);
    timing.history = nullptr;
    timing.history_capacity = sample_rate > 0 ? sample_rate : 1;
    size_t count = timing.history_capacity * NUM_CHANNELS;
    timing.history = static_cast<float*>(calloc(count, sizeof(float)));
    if (!timing.history) return -1;
    engine_prefault_and_lock(timing.history, count);
    timing.history_write = 0;
    timing.history_filled = 0;
    return 0;
}

void engine_history_cleanup(Engine* engine) {
    free(engine->timing.history);
    engine->timing.history = nullptr;
}

void engine_history_push(Engine* engine, const float* const* in, jack_nframes_t from, jack_nframes_t to) {
    LaunchTiming& timing = engine->timing;
    // Only a late hit reads it, and only while the threshold is set.
    if (!timing.history || engine->quantize_threshold == 0 || to <= from) return;
    size_t capacity = timing.history_capacity;
    size_t count = to - from;
    if (count > capacity) {
        from = static_cast<jack_nframes_t>(to - capacity);
        count = capacity;
    }
    size_t at = timing.history_write % capacity;
    size_t first = capacity - at < count ? capacity - at : count;
    for (int c = 0; c < NUM_CHANNELS; c++) {
        float* column = timing.history + c * capacity;
        memcpy(column + at, in[c] + from, first * sizeof(float));
        memcpy(column, in[c] + from + first, (count - first) * sizeof(float));
    }
    timing.history_write += count;
    timing.history_filled =
        timing.history_filled + count < capacity ? timing.history_filled + count : capacity;
}

void engine_history_copy(const Engine* engine, int column, float* dest, size_t count) {
    const LaunchTiming& timing = engine->timing;
    size_t held = timing.history ? timing.history_filled : 0;
    size_t silent = count > held ? count - held : 0;
    memset(dest, 0, silent * sizeof(float));
    size_t capacity = timing.history_capacity;
    const float* source = timing.history ? timing.history + column * capacity : nullptr;
    for (size_t k = silent; k < count; k++) {
        size_t frame = timing.history_write - (count - k);
        dest[k] = source[frame % capacity];
    }
}

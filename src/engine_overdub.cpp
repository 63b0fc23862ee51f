// Overdub: the spare layers, each clip's layer in the making, the toggle, and the undo records
// that keep the layers an overdub replaced.

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine_internal.h"

namespace {

UndoAction* record_at(Engine* engine, int32_t position) {
    return &engine->undo_history.actions[position % UNDO_HISTORY_SIZE];
}

// The clip's buffer changes under the worker, which reads it without the period's knowledge.
void set_clip_buffer(Clip& clip, float* buffer) { __atomic_store_n(&clip.buffer, buffer, __ATOMIC_SEQ_CST); }

float* take_spare(Overdub* od) { return od->spare_count > 0 ? od->spare[--od->spare_count] : nullptr; }

void give_spare(Engine* engine, float* layer) {
    Overdub* od = engine->overdub;
    if (!layer) return;
    if (od->spare_count < OVERDUB_MAX_LAYERS) {
        od->spare[od->spare_count++] = layer;
        return;
    }
    // Never expected (every layer has one place); the worker frees what has none.
    float** retired = spsc_ring_reserve(&engine->load_mailbox.retired);
    if (!retired) return;
    *retired = layer;
    spsc_ring_publish(&engine->load_mailbox.retired);
    save_load_worker_wake();
}

float* make_layer(const Engine* engine) {
    size_t capacity = engine_clip_capacity(engine);
    float* layer = static_cast<float*>(calloc(capacity, sizeof(float)));
    if (layer) engine_prefault_and_lock(layer, capacity);
    return layer;
}

// The record of the clip's layer in the making, while the history still holds it.
UndoAction* job_record(Engine* engine, int clip_index) {
    const ClipLayer& job = engine->overdub->clips[clip_index];
    if (job.record < 0) return nullptr;
    UndoHistory* history = &engine->undo_history;
    if (job.record < history->oldest_index.load() || job.record >= history->redo_index.load()) return nullptr;
    UndoAction* action = record_at(engine, job.record);
    if (action->type != ACTION_OVERDUB || action->index != clip_index || action->layer_after != job.layer)
        return nullptr;
    return action;
}

void clear_job(ClipLayer& job) {
    job.layer = nullptr;
    job.overdubbing = false;
    job.ended = false;
    job.record = -1;
    job.busy.store(false);
}

// The clip's new content is saved once it is final, as a take is: its take count rises.
void save_new_content(Engine* engine, int clip_index) {
    Clip& clip = engine->clips[clip_index];
    clip.take_count.fetch_add(1);
    if (clip.buffer_size.load() > 0 && clip.state.load() != CLIP_EMPTY) engine_queue_take_save(engine, clip_index);
}

// The loop's head is no longer cross-faded with its tail: the new layer holds it mixed.
void end_crossfade(Engine* engine, int clip_index, size_t size) {
    ClipTiming& timing = engine->timing.clips[clip_index];
    if (timing.tail_at > size) timing.tail_at = size;
    if (timing.tail_end > size) timing.tail_end = size;
}

void restore_crossfade(Engine* engine, int clip_index, size_t size, size_t crossfade) {
    if (crossfade == 0) return;
    ClipTiming& timing = engine->timing.clips[clip_index];
    timing.tail_at = timing.tail_end = size + crossfade;
}

// Every frame of the layer is written.
void layer_whole(Engine* engine, int clip_index) {
    Clip& clip = engine->clips[clip_index];
    ClipLayer& job = engine->overdub->clips[clip_index];
    UndoAction* record = job_record(engine, clip_index);
    if (!job.swap_when_whole) {
        // Undone meanwhile: the record keeps the layer for redo.
        if (record)
            record->layer_hold = HOLD_AFTER;
        else
            give_spare(engine, job.layer);
        clear_job(job);
        return;
    }
    float* before = clip.buffer;
    set_clip_buffer(clip, job.layer);
    end_crossfade(engine, clip_index, job.size);
    if (record)
        record->layer_hold = HOLD_BEFORE;
    else
        give_spare(engine, before);
    job.written = job.size;
    if (job.overdubbing) return;  // overdubbed on in place
    clear_job(job);
    save_new_content(engine, clip_index);
}

// The input no longer goes into the layer; once it is whole, the overdub is done.
void input_ended(Engine* engine, int clip_index) {
    Clip& clip = engine->clips[clip_index];
    ClipLayer& job = engine->overdub->clips[clip_index];
    job.overdubbing = false;
    if (job.layer != clip.buffer) return;
    clear_job(job);
    save_new_content(engine, clip_index);
}

// The layer is given up: it goes back to the spares and its record (if any) to nothing.
void cancel_job(Engine* engine, int clip_index) {
    Clip& clip = engine->clips[clip_index];
    ClipLayer& job = engine->overdub->clips[clip_index];
    if (!job.layer) return;
    UndoAction* record = job_record(engine, clip_index);
    if (record) record->layer_hold = HOLD_NONE;
    if (job.layer != clip.buffer) give_spare(engine, job.layer);
    clear_job(job);
}

// The oldest record in effect gives back the layer it keeps; it and everything before it can no
// longer be undone.
float* drop_oldest(Engine* engine) {
    UndoHistory* history = &engine->undo_history;
    int32_t undo_idx = history->undo_index.load();
    for (int32_t p = history->oldest_index.load(); p < undo_idx; p++) {
        if (p < 0) continue;
        UndoAction* action = record_at(engine, p);
        if (action->type != ACTION_OVERDUB || action->layer_hold != HOLD_BEFORE) continue;
        action->layer_hold = HOLD_NONE;
        history->oldest_index.store(p + 1);
        engine_message_emit_clip(engine, MSG_OVERDUB_UNDO_DROPPED, action->index);
        return action->layer_before;
    }
    return nullptr;
}

// The input `back` frames ago in the column (0: silence when the history no longer holds it).
float history_sample(const Engine* engine, int column, size_t back) {
    const LaunchTiming& timing = engine->timing;
    if (!timing.history || back == 0 || back > timing.history_filled) return 0.0f;
    return timing.history[column * timing.history_capacity + (timing.history_write - back) % timing.history_capacity];
}

float input_gain(Engine* engine, ClipLayer& job) {
    const uint32_t frames = engine->timing.fade_frames;
    if (frames == 0) return 1.0f;
    const float* curve = engine->timing.fade_curve;
    float gain = job.fade_in < frames ? curve[job.fade_in++] : 1.0f;
    if (job.ended && job.tail_left <= frames) gain *= curve[job.tail_left > 0 ? job.tail_left - 1 : 0];
    return gain;
}

// The loop as it sounds at `position` of the layer before (its head mixed with its tail, --fade).
float sample_before(const Engine* engine, const float* before, size_t position, size_t size, size_t crossfade) {
    if (position >= crossfade) return before[position];
    const float gain = engine->timing.fade_curve[position];
    return before[position] * gain + before[size + position] * (1.0f - gain);
}

// Writes the layer at its cursor: the loop before, and the input over it while overdubbing.
void write_layer_frame(Engine* engine, int clip_index, float input, size_t crossfade) {
    Clip& clip = engine->clips[clip_index];
    ClipLayer& job = engine->overdub->clips[clip_index];
    const size_t p = job.cursor;
    const bool in_place = job.layer == clip.buffer;
    float old = in_place ? clip.buffer[p] : sample_before(engine, clip.buffer, p, job.size, crossfade);
    float value = old;
    if (job.overdubbing) {
        float gain = input_gain(engine, job);
        float keep = gain == 1.0f ? engine->overdub->feedback : 1.0f - gain * (1.0f - engine->overdub->feedback);
        value = old * keep + input * gain;
    }
    job.layer[p] = value;
    job.cursor = p + 1 == job.size ? 0 : p + 1;
    if (job.overdubbing && job.ended && job.tail_left > 0 && --job.tail_left == 0) input_ended(engine, clip_index);
    if (!in_place && ++job.written == job.size) layer_whole(engine, clip_index);
}

// Whether the position is in the part of the layer written already (the first pass only).
bool written_at(const ClipLayer& job, size_t position) {
    return (position + job.size - job.start) % job.size < job.written;
}

// Plays and writes a run of frames in which the clip plays the position it writes and nothing
// else changes: the common case, in one pass the compiler turns into vector code.
jack_nframes_t in_step_run(Engine* engine, int clip_index, const float* in, float* out, jack_nframes_t nframes) {
    Clip& clip = engine->clips[clip_index];
    ClipLayer& job = engine->overdub->clips[clip_index];
    const size_t p = job.cursor;
    size_t room = job.size - p;
    if (job.layer != clip.buffer && job.size - job.written < room) room = job.size - job.written;
    jack_nframes_t count = room < nframes ? static_cast<jack_nframes_t>(room) : nframes;
    const float feedback = engine->overdub->feedback;
    const float* __restrict before = clip.buffer + p;
    float* __restrict after = job.layer + p;
    if (job.layer == clip.buffer) {
        float* samples = job.layer + p;
        for (jack_nframes_t i = 0; i < count; i++) {
            float old = samples[i];
            out[i] += old;
            samples[i] = old * feedback + in[i];
        }
    } else {
        for (jack_nframes_t i = 0; i < count; i++) {
            float old = before[i];
            out[i] += old;
            after[i] = old * feedback + in[i];
        }
        job.written += count;
    }
    size_t next = p + count;
    job.cursor = next == job.size ? 0 : next;
    clip.read_position = job.cursor;
    if (job.layer != clip.buffer && job.written == job.size) layer_whole(engine, clip_index);
    return count;
}

bool clip_plays(const Clip& clip) {
    int32_t state = clip.state.load();
    return (state == CLIP_LOOPING || state == CLIP_OVERDUBBING) && clip.buffer_size.load() != 0;
}

}  // namespace

int engine_overdub_init(Engine* engine) {
    engine->overdub = static_cast<Overdub*>(calloc(1, sizeof(Overdub)));
    if (!engine->overdub) return -1;
    engine->overdub->feedback = 1.0f;
    for (ClipLayer& job : engine->overdub->clips) clear_job(job);
    return 0;
}

void engine_overdub_cleanup(Engine* engine) {
    Overdub* od = engine->overdub;
    if (!od) return;
    for (int k = 0; k < od->spare_count; k++) free(od->spare[k]);
    for (int k = 0; k < NUM_CLIPS; k++) {
        ClipLayer& job = od->clips[k];
        if (job.layer && job.layer != engine->clips[k].buffer) free(job.layer);
    }
    for (UndoAction& action : engine->undo_history.actions) {
        if (action.type != ACTION_OVERDUB) continue;
        if (action.layer_hold == HOLD_BEFORE) free(action.layer_before);
        if (action.layer_hold == HOLD_AFTER) free(action.layer_after);
        action.layer_hold = HOLD_NONE;
    }
    free(od);
    engine->overdub = nullptr;
}

int engine_set_overdub_layers(Engine* engine, int count) {
    if (!engine || !engine->overdub || count < 0 || count > OVERDUB_MAX_LAYERS) return -1;
    Overdub* od = engine->overdub;
    // Before the start every layer is a spare.
    while (od->layers > count && od->spare_count > 0) {
        free(od->spare[--od->spare_count]);
        od->layers--;
    }
    if (od->layers > count) return -1;  // layers in use: only before the start may they go
    size_t capacity = engine_clip_capacity(engine);
    if (capacity == 0) return -1;
    // Every page is written at once: more than the machine has would end in the out-of-memory
    // killer rather than in an error.
    size_t wanted = static_cast<size_t>(count > od->layers ? count - od->layers : 0) * capacity * sizeof(float);
    size_t available = engine_available_memory_bytes();
    if (available > 0 && wanted > available) return -1;
    while (od->layers < count) {
        float* layer = make_layer(engine);
        if (!layer) return -1;
        od->spare[od->spare_count++] = layer;
        od->layers++;
    }
    return 0;
}

int engine_overdub_layers(const Engine* engine) {
    return engine && engine->overdub ? engine->overdub->layers : 0;
}

int engine_set_feedback(Engine* engine, double feedback) {
    if (!engine || !engine->overdub || !(feedback >= 0.0 && feedback <= 1.0)) return -1;
    engine->overdub->feedback = static_cast<float>(feedback);
    return 0;
}

void engine_set_overdub_notes(Engine* engine, bool on) {
    if (engine && engine->overdub) engine->overdub->notes = on;
}

bool engine_clip_overdubbing(const Engine* engine, int clip_index) {
    return engine && engine_valid_clip(clip_index) && engine->clips[clip_index].state.load() == CLIP_OVERDUBBING;
}

bool engine_clip_layering(const Engine* engine, int clip_index) {
    return engine->overdub && engine->overdub->clips[clip_index].layer != nullptr;
}

bool engine_clip_copyable(const Engine* engine, int clip_index) {
    return !engine->overdub || !engine->overdub->clips[clip_index].busy.load();
}

// ---------------------------------------------------------------------------------------------
// Execution

namespace {

// A toggle on a clip whose last layer is not yet whole: when the clip still plays the position the
// layer is written at, the overdub goes on into that layer, as one with the one before.
void resume_overdub(Engine* engine, int clip_index) {
    Clip& clip = engine->clips[clip_index];
    ClipLayer& job = engine->overdub->clips[clip_index];
    uint32_t latency = engine_column_latency(engine, clip_index % GRID_COLS);
    size_t lag = latency % job.size;
    bool in_step = job.swap_when_whole && clip.buffer_size.load() == job.size && job.skip == 0 &&
                   (job.cursor + lag) % job.size == clip.read_position % job.size;
    if (!in_step) {
        engine_message_emit_clip(engine, MSG_OVERDUB_NOT_IN_STEP, clip_index);
        return;
    }
    job.overdubbing = true;
    job.ended = false;
    job.tail_left = 0;
    job.fade_in = 0;
    job.busy.store(true);
    clip.state.store(CLIP_OVERDUBBING, std::memory_order_release);
}

// The frames a late start missed (from the history), as if it had begun on its boundary.
void back_fill(Engine* engine, int clip_index, size_t frames, size_t crossfade) {
    int column = clip_index % GRID_COLS;
    for (size_t back = frames; back > 0; back--)
        write_layer_frame(engine, clip_index, history_sample(engine, column, back), crossfade);
}

void start_overdub(Engine* engine, int clip_index) {
    Clip& clip = engine->clips[clip_index];
    Overdub* od = engine->overdub;
    ClipLayer& job = od->clips[clip_index];
    size_t size = clip.buffer_size.load();
    if (size == 0 || od->layers == 0) return;
    if (job.layer && job.swap_when_whole) {
        resume_overdub(engine, clip_index);
        return;
    }
    // The claim discards what could have been redone, and with it the layers it kept (an undone
    // overdub's layer still in the making among them).
    UndoAction* action = engine_claim_undo_action(engine);
    cancel_job(engine, clip_index);
    float* layer = take_spare(od);
    if (!layer) layer = drop_oldest(engine);
    if (!layer) {
        engine_message_emit_clip(engine, MSG_OVERDUB_NO_LAYER, clip_index);
        return;
    }
    memset(action, 0, sizeof *action);
    action->type = ACTION_OVERDUB;
    action->index = clip_index;
    action->previous_state = CLIP_LOOPING;
    action->previous_buffer_size = size;
    action->previous_write_position = clip.write_position;
    action->previous_read_position = clip.read_position;
    action->layer_before = clip.buffer;
    action->layer_after = layer;
    action->layer_hold = HOLD_JOB;
    action->layer_crossfade = engine->timing.fade_frames ? engine_crossfade_frames(engine, clip_index, size) : 0;
    job.record = engine->undo_history.undo_index.load();
    engine_commit_undo_action(engine);

    // As a take does: the input of a position comes `latency` frames after it plays, and a late
    // start takes what it missed from the history.
    const TriggerTiming& at = engine->timing.trigger;
    uint32_t latency = engine_column_latency(engine, clip_index % GRID_COLS);
    size_t lateness = at.lateness % size;
    job.layer = layer;
    job.size = size;
    job.start = (clip.read_position + size - lateness) % size;
    job.cursor = job.start;
    job.written = 0;
    job.overdubbing = true;
    job.ended = false;
    job.swap_when_whole = true;
    job.skip = latency >= lateness ? static_cast<uint32_t>(latency - lateness) : 0;
    job.tail_left = 0;
    job.fade_in = 0;
    job.busy.store(true);
    clip.state.store(CLIP_OVERDUBBING, std::memory_order_release);
    if (lateness > latency) back_fill(engine, clip_index, lateness - latency, action->layer_crossfade);
}

}  // namespace

void engine_end_overdub(Engine* engine, int clip_index) {
    if (!engine || !engine->overdub || !engine_valid_clip(clip_index)) return;
    Clip& clip = engine->clips[clip_index];
    if (clip.state.load() != CLIP_OVERDUBBING) return;
    ClipLayer& job = engine->overdub->clips[clip_index];
    clip.state.store(CLIP_LOOPING, std::memory_order_release);
    // The input of what played last is still to come (the latency), then --fade's fade-out.
    uint32_t latency = engine_column_latency(engine, clip_index % GRID_COLS) % job.size;
    uint32_t arriving = latency > job.skip ? latency - job.skip : 0;
    job.ended = true;
    job.tail_left = arriving + engine->timing.fade_frames;
    if (job.tail_left == 0) input_ended(engine, clip_index);
}

void engine_end_overdub_for_reset(Engine* engine, int clip_index) {
    if (!engine || !engine->overdub || !engine_valid_clip(clip_index)) return;
    Clip& clip = engine->clips[clip_index];
    ClipLayer& job = engine->overdub->clips[clip_index];
    if (clip.state.load() != CLIP_OVERDUBBING) return;
    // The clip is emptied on this frame: there is nothing to save, and the tail would write into
    // samples that only an undo of the reset brings back.
    clip.state.store(CLIP_LOOPING, std::memory_order_release);
    job.ended = true;
    job.tail_left = 0;
    job.overdubbing = false;
    if (job.layer == clip.buffer) {
        clear_job(job);
        clip.take_count.fetch_add(1);
    }
}

void engine_execute_overdub_toggle(Engine* engine, int clip_index) {
    if (!engine || !engine->overdub || !engine_valid_clip(clip_index)) return;
    int32_t state = engine->clips[clip_index].state.load();
    if (state == CLIP_OVERDUBBING)
        engine_end_overdub(engine, clip_index);
    else if (state == CLIP_LOOPING)
        start_overdub(engine, clip_index);
}

void engine_undo_overdub(Engine* engine, UndoAction* action) {
    if (!engine->overdub || !engine_valid_clip(action->index)) return;
    int k = action->index;
    Clip& clip = engine->clips[k];
    ClipLayer& job = engine->overdub->clips[k];
    if (action->layer_hold == HOLD_JOB) {
        // Its layer is not whole yet: the clip still plays the layer before. The input stops at
        // once, the layer is finished for redo, and the clip stays as it is.
        if (job.layer != action->layer_after) return;
        if (clip.state.load() == CLIP_OVERDUBBING) clip.state.store(CLIP_LOOPING, std::memory_order_release);
        job.overdubbing = false;
        job.ended = true;
        job.tail_left = 0;
        job.swap_when_whole = false;
        return;
    }
    if (action->layer_hold != HOLD_BEFORE || clip.buffer != action->layer_after) return;
    if (job.layer == clip.buffer)
        clear_job(job);  // overdubbing on in place: ended here
    else
        cancel_job(engine, k);  // a newer overdub undone before its layer was whole: reads this one
    if (clip.state.load() == CLIP_OVERDUBBING) clip.state.store(CLIP_LOOPING, std::memory_order_release);
    clip.take_count.fetch_add(1);
    set_clip_buffer(clip, action->layer_before);
    restore_crossfade(engine, k, clip.buffer_size.load(), action->layer_crossfade);
    action->layer_hold = HOLD_AFTER;
    if (clip.buffer_size.load() > 0 && clip.state.load() != CLIP_EMPTY) engine_queue_take_save(engine, k);
}

void engine_redo_overdub(Engine* engine, UndoAction* action) {
    if (!engine->overdub || !engine_valid_clip(action->index)) return;
    int k = action->index;
    Clip& clip = engine->clips[k];
    ClipLayer& job = engine->overdub->clips[k];
    if (action->layer_hold == HOLD_JOB) {
        if (job.layer == action->layer_after) job.swap_when_whole = true;
        return;
    }
    if (action->layer_hold != HOLD_AFTER || clip.buffer != action->layer_before || job.layer) return;
    clip.take_count.fetch_add(1);
    set_clip_buffer(clip, action->layer_after);
    end_crossfade(engine, k, clip.buffer_size.load());
    action->layer_hold = HOLD_BEFORE;
    if (clip.buffer_size.load() > 0 && clip.state.load() != CLIP_EMPTY) engine_queue_take_save(engine, k);
}

bool engine_cancel_waiting_overdub(Engine* engine) {
    QueuedTrigger* found = nullptr;
    QueuedTrigger* found_prev = nullptr;
    QueuedTrigger* prev = nullptr;
    for (QueuedTrigger* node = engine->queued_triggers; node; prev = node, node = node->next) {
        if (!node->is_overdub) continue;
        found = node;
        found_prev = prev;
    }
    if (!found) return false;
    if (found_prev)
        found_prev->next = found->next;
    else
        engine->queued_triggers = found->next;
    if (engine->queued_triggers_tail == found) engine->queued_triggers_tail = found_prev;
    if (engine->timing.fresh == found) engine->timing.fresh = found->next;
    engine_count_waiting(engine, found, -1);
    found->next = engine->trigger_free_list;
    engine->trigger_free_list = found;
    return true;
}

void engine_release_overdub_record(Engine* engine, UndoAction* action, bool discarded) {
    if (!engine->overdub || action->type != ACTION_OVERDUB) return;
    switch (action->layer_hold) {
        case HOLD_BEFORE: give_spare(engine, action->layer_before); break;
        case HOLD_AFTER: give_spare(engine, action->layer_after); break;
        case HOLD_JOB: {
            if (!engine_valid_clip(action->index)) break;
            ClipLayer& job = engine->overdub->clips[action->index];
            if (job.layer != action->layer_after) break;
            if (discarded && !job.swap_when_whole)
                cancel_job(engine, action->index);  // undone, and now never to be redone
            else
                job.record = -1;  // in effect still: finished without a record
            break;
        }
        default: break;
    }
    action->layer_hold = HOLD_NONE;
}

void engine_overdub_clip_replaced(Engine* engine, int clip_index, float* old) {
    Overdub* od = engine->overdub;
    if (!od || !engine_valid_clip(clip_index)) return;
    ClipLayer& job = od->clips[clip_index];
    if (job.layer && job.layer != old) give_spare(engine, job.layer);
    clear_job(job);
    UndoHistory* history = &engine->undo_history;
    int32_t first = history->oldest_index.load();
    int32_t last = history->redo_index.load();
    if (first < last - UNDO_HISTORY_SIZE) first = last - UNDO_HISTORY_SIZE;
    for (int32_t p = first < 0 ? 0 : first; p < last; p++) {
        UndoAction* action = record_at(engine, p);
        if (action->type != ACTION_OVERDUB || action->index != clip_index) continue;
        if (action->layer_hold == HOLD_BEFORE && action->layer_before != old) give_spare(engine, action->layer_before);
        if (action->layer_hold == HOLD_AFTER && action->layer_after != old) give_spare(engine, action->layer_after);
        action->layer_hold = HOLD_NONE;
    }
}

void engine_overdub_new_take(Engine* engine, int clip_index) {
    if (engine->overdub && engine_valid_clip(clip_index)) cancel_job(engine, clip_index);
}

// ---------------------------------------------------------------------------------------------
// The period

void engine_process_layered_clip(Engine* engine, int clip_index, const float* in, float* out,
                                 jack_nframes_t nframes) {
    Clip& clip = engine->clips[clip_index];
    ClipLayer& job = engine->overdub->clips[clip_index];
    ClipFade& fade = engine->timing.fades[clip_index];
    const bool faded = engine->timing.fade_frames > 0;
    if (faded) {
        engine_track_fades(engine, clip_index);
        engine_play_fade_out(engine, clip_index, out, nframes);
    }
    const uint32_t fade_frames = engine->timing.fade_frames;
    const float* curve = engine->timing.fade_curve;
    jack_nframes_t i = 0;
    while (i < nframes) {
        const bool plays = clip_plays(clip);
        // The common case: overdubbing the position it plays, with no gain changing.
        if (job.layer && plays && job.overdubbing && !job.ended && job.skip == 0 && !faded &&
            clip.buffer_size.load() == job.size && clip.read_position == job.cursor) {
            i += in_step_run(engine, clip_index, in + i, out + i, nframes - i);
            continue;
        }
        size_t crossfade = faded ? engine_crossfade_frames(engine, clip_index, clip.buffer_size.load()) : 0;
        if (plays) {
            size_t size = clip.buffer_size.load();
            size_t q = clip.read_position < size ? clip.read_position : 0;
            float sample;
            if (job.layer && job.layer != clip.buffer && job.size == size && written_at(job, q))
                sample = job.layer[q];
            else if (fade.wrapped && q < crossfade)
                sample = sample_before(engine, clip.buffer, q, size, crossfade);
            else
                sample = clip.buffer[q];
            if (faded && fade.fade_in < fade_frames) sample *= curve[fade.fade_in++];
            out[i] += sample;
            if (++q == size) {
                q = 0;
                fade.wrapped = true;
            }
            clip.read_position = q;
        }
        if (job.layer) {
            if (job.overdubbing && job.skip > 0)
                job.skip--;
            else
                write_layer_frame(engine, clip_index, in[i], crossfade);
        }
        i++;
    }
    if (faded) {
        fade.play_position = clip.read_position;
        fade.play_size = clip.buffer_size.load();
        fade.play_crossfade = engine_crossfade_frames(engine, clip_index, fade.play_size);
    }
}

// ---------------------------------------------------------------------------------------------
// The end of a run

namespace {

bool any_layer_busy(const Engine* engine) {
    for (int k = 0; k < NUM_CLIPS; k++)
        if (!engine_clip_copyable(engine, k)) return true;
    return false;
}

// No period runs: what is left of each layer is copied at once.
void finish_layers_now(Engine* engine) {
    for (int k = 0; k < NUM_CLIPS; k++) {
        ClipLayer& job = engine->overdub->clips[k];
        engine_end_overdub(engine, k);
        if (!job.layer) continue;
        job.skip = 0;
        if (job.layer == engine->clips[k].buffer) {
            input_ended(engine, k);
            continue;
        }
        job.overdubbing = false;
        while (job.layer) write_layer_frame(engine, k, 0.0f, 0);
    }
}

}  // namespace

void engine_finish_layers(Engine* engine) {
    if (!engine || !engine->overdub) return;
    for (int k = 0; k < NUM_CLIPS; k++)
        if (engine->clips[k].state.load() == CLIP_OVERDUBBING) engine_toggle_overdub(engine, k);
    engine_wait_for_submitted_commands(engine);
    // A layer is whole at most one loop after its overdub ended: the longest loop, and a second.
    const double seconds = engine->sample_rate ? static_cast<double>(engine_clip_capacity(engine)) / engine->sample_rate : 10.0;
    const long limit_ms = static_cast<long>(seconds * 1000.0) + 1000;
    const timespec one_ms = {0, 1000000};
    for (long waited = 0; any_layer_busy(engine) && waited < limit_ms; waited++) {
        if (engine_run_offline(engine, finish_layers_now)) return;
        nanosleep(&one_ms, nullptr);
    }
}

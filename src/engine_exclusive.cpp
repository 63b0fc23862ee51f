// Exclusive columns: one clip per column plays or records. A launch stops the rest of its column
// on its own frame, and its undo record keeps what it stopped, so that undo brings the stopped
// loops back where they would be now.

#include <cstdlib>

#include "engine_internal.h"

namespace {

bool sounds(int32_t state) {
    return state == CLIP_LOOPING || state == CLIP_OVERDUBBING || state == CLIP_RECORDING;
}

// A launch that leaves the clip recording, or looping where it did not loop before.
bool started(ClipState before, int32_t now) {
    return now == CLIP_RECORDING || (now == CLIP_LOOPING && before != CLIP_LOOPING && before != CLIP_OVERDUBBING);
}

ColumnStops* stops_of(Engine* engine, const UndoAction* record) {
    return &engine->column_stops[record - engine->undo_history.actions];
}

// The frame the executing thread is at: a trigger timed inside the period acts on its frame,
// everything else at the period's start.
uint64_t now(const Engine* engine) { return engine->timing.frames_done + engine->timing.trigger.frame; }

// As a trigger stops it: an overdub ends, a take ends and is saved (an empty one stays empty).
void stop_clip(Engine* engine, int clip_index) {
    if (engine->clips[clip_index].state.load() == CLIP_RECORDING) {
        engine_trigger_and_save(engine, clip_index);
        if (engine->clips[clip_index].state.load() != CLIP_LOOPING) return;
    }
    engine_apply_trigger(engine, clip_index);
}

}  // namespace

int engine_set_exclusive_columns(Engine* engine, bool on) {
    if (!engine) return -1;
    if (!on) {
        engine_exclusive_cleanup(engine);
        return 0;
    }
    if (engine->column_stops) return 0;
    size_t bytes = UNDO_HISTORY_SIZE * sizeof(ColumnStops);
    engine->column_stops = static_cast<ColumnStops*>(calloc(1, bytes));
    if (!engine->column_stops) return -1;
    // The period writes them: no page fault on the first launch that stops a column.
    engine_prefault_and_lock(reinterpret_cast<float*>(engine->column_stops), bytes / sizeof(float));
    return 0;
}

void engine_exclusive_cleanup(Engine* engine) {
    free(engine->column_stops);
    engine->column_stops = nullptr;
}

void engine_exclusive_after_trigger(Engine* engine, UndoAction* record, int clip_index, ClipState before) {
    if (!engine->column_stops || !record || !started(before, engine->clips[clip_index].state.load())) return;
    ColumnStops* stops = stops_of(engine, record);
    stops->frame = now(engine);
    int column = clip_index % GRID_COLS;
    for (int row = 0; row < GRID_ROWS; row++) {
        int k = row * GRID_COLS + column;
        if (k == clip_index || !sounds(engine->clips[k].state.load())) continue;
        if (record->exclusive_stops >= static_cast<int32_t>(sizeof stops->stops / sizeof stops->stops[0])) return;
        const Clip& clip = engine->clips[k];
        const ClipTiming& timing = engine->timing.clips[k];
        ClipState state = static_cast<ClipState>(clip.state.load());
        if (state == CLIP_OVERDUBBING) state = CLIP_LOOPING;  // its overdub's own record takes it back
        stops->stops[record->exclusive_stops++] =
            ColumnStop{k, ClipSnapshot{state, clip.buffer_size.load(), clip.write_position, clip.read_position},
                       timing.lock_ticks, timing.lock_origin};
        stop_clip(engine, k);
    }
}

void engine_exclusive_undo(Engine* engine, const UndoAction* record) {
    if (!engine->column_stops || record->exclusive_stops <= 0) return;
    const ColumnStops* stops = stops_of(engine, record);
    uint64_t elapsed = now(engine) - stops->frame;
    for (int32_t s = 0; s < record->exclusive_stops; s++) {
        const ColumnStop& stop = stops->stops[s];
        Clip& clip = engine->clips[stop.clip_index];
        if (!clip.buffer) continue;
        ClipTiming& timing = engine->timing.clips[stop.clip_index];
        const ClipSnapshot& before = stop.before;
        size_t position = before.read_position;
        if (before.state == CLIP_LOOPING && before.buffer_size > 0) {
            position = static_cast<size_t>((before.read_position + elapsed) % before.buffer_size);
            timing.lock_ticks = stop.lock_ticks;
            timing.lock_origin = stop.lock_origin;
        } else {
            // A take records on plainly from where it ended, as the undo of a trigger has it.
            timing.lock_ticks = 0;
            timing.take_latency = 0;
            timing.skip = 0;
            timing.tail_at = timing.tail_end = 0;
            timing.save_when_recorded = false;
        }
        clip.write_position = before.write_position;
        clip.read_position = position;
        clip.buffer_size.store(before.buffer_size);
        clip.state.store(before.state);
        engine_screen_clip_changed(engine, stop.clip_index);
    }
}

void engine_exclusive_redo_begins(UndoAction* record) { record->exclusive_stops = 0; }

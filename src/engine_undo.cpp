// Undo history: a ring of the most recent changes, undone newest first and redone oldest first.

#include "engine_internal.h"

namespace {

// Positions keep counting up and only the slot wraps: with 256 slots, positions 44 and 300 share
// slot 44. Callers must check a position against the history's limits first, since the slot alone
// doesn't tell which of the two it holds.
UndoAction* action_at(UndoHistory* history, int32_t position) {
    return &history->actions[position % UNDO_HISTORY_SIZE];
}

// A restored clip runs free and records plainly: its lock and the recording around its take's
// ends belonged to the take as it was before.
void restore_clip(Engine* engine, int clip_index, const ClipSnapshot& snapshot) {
    Clip* clip = &engine->clips[clip_index];
    if (!clip->buffer) return;
    ClipTiming& timing = engine->timing.clips[clip_index];
    timing.lock_ticks = 0;
    timing.take_latency = 0;
    timing.skip = 0;
    timing.tail_at = timing.tail_end = 0;
    timing.save_when_recorded = false;
    clip->state.store(snapshot.state);
    clip->buffer_size.store(snapshot.buffer_size);
    engine_screen_clip_changed(engine, clip_index);
    clip->write_position = snapshot.write_position;
    clip->read_position = snapshot.read_position;
}

// Packs the fields of a single-clip action into the form scenes store per column, so that both go
// through restore_clip.
ClipSnapshot previous_clip(const UndoAction* action) {
    return ClipSnapshot{action->previous_state, action->previous_buffer_size, action->previous_write_position,
                        action->previous_read_position};
}

// Plain fields first, then their mirrors.
void restore_transport(Transport* t, TransportState state, uint32_t clock_count, uint32_t beat, uint32_t bar,
                       uint32_t sample) {
    if (!t) return;
    t->state = state;
    transport_set_position(t, clock_count, beat, bar, sample);
    t->state_atomic.store(state);
    transport_sync_restored(t);
}

// The state is a separate argument because the action types record it differently: a reset as a
// rolling flag, a state change in the action's value.
void restore_transport_position(Transport* t, TransportState state, const UndoAction* action) {
    restore_transport(t, state, action->previous_clock_count, action->previous_beat_position,
                      action->previous_bar_position, action->previous_sample_position);
}

// The plain field and its atomic copy must change together, or readers of one would see a
// different setting from readers of the other. The threshold below is paired the same way.
void set_quantize_mode(Engine* engine, QuantizeMode mode) {
    engine->quantize_mode = mode;
    engine->quantize_mode_atomic.store(mode);
}

void set_quantize_threshold(Engine* engine, jack_nframes_t threshold) {
    engine->quantize_threshold = threshold;
    engine->quantize_threshold_atomic.store(threshold);
}

void undo_scene(Engine* engine, const UndoAction* action) {
    if (!engine_valid_scene(action->index)) return;
    for (int ch = 0; ch < GRID_COLS; ch++)
        restore_clip(engine, action->index * GRID_COLS + ch, action->previous_scene[ch]);
    engine_exclusive_undo(engine, action);
}

void apply_undo(Engine* engine, UndoAction* action) {
    switch (action->type) {
        case ACTION_TRIGGER_CLIP:
            if (!engine_valid_clip(action->index)) break;
            restore_clip(engine, action->index, previous_clip(action));
            engine_exclusive_undo(engine, action);
            break;
        case ACTION_RESET_CLIP:
            if (!engine_valid_clip(action->index)) break;
            restore_clip(engine, action->index, previous_clip(action));
            // The reset ended an overdub that was not saved then: its content is saved now (or
            // once its layer is whole), so the file equals the clip again.
            if (action->value == 1 && !engine_clip_layering(engine, action->index)) {
                engine->clips[action->index].take_count.fetch_add(1);
                engine_queue_take_save(engine, action->index);
            }
            break;
        case ACTION_TRIGGER_SCENE: undo_scene(engine, action); break;
        case ACTION_SET_QUANTIZE_MODE: set_quantize_mode(engine, action->previous_quantize_mode); break;
        case ACTION_SET_QUANTIZE_THRESHOLD:
            set_quantize_threshold(engine, action->previous_quantize_threshold);
            break;
        case ACTION_RESET_TRANSPORT:
            restore_transport_position(
                engine->transport, action->previous_rolling ? TRANSPORT_PLAYING : TRANSPORT_STOPPED, action);
            break;
        case ACTION_TRANSPORT_STATE_CHANGE:
            restore_transport_position(engine->transport, static_cast<TransportState>(action->value), action);
            break;
        case ACTION_SET_GAIN:
        case ACTION_SET_MUTE:
        case ACTION_SET_SOLO:
        case ACTION_SET_PAN:
        case ACTION_SET_MONITOR: engine_mixer_undo(engine, action, false); break;
        case ACTION_OVERDUB: engine_undo_overdub(engine, action); break;
    }
}

// Redo of a trigger moves the clip on from its current state. A redo that ends a recording saves the take, as
// the first ending did: what plays is then also what is on disk.
// With --exclusive-columns it stops the rest of the column again, as the launch did.
void redo_trigger(Engine* engine, int clip_index, UndoAction* action) {
    Clip& clip = engine->clips[clip_index];
    if (!clip.buffer) return;
    ClipState before = static_cast<ClipState>(clip.state.load());
    // As the trigger itself: a take it ends is saved once its tail is in.
    engine_trigger_and_save(engine, clip_index);
    engine_exclusive_after_trigger(engine, action, clip_index, before);
}

void redo_scene(Engine* engine, UndoAction* action) {
    int scene = action->index;
    if (!engine_valid_scene(scene)) return;
    for (int ch = 0; ch < GRID_COLS; ch++) redo_trigger(engine, scene * GRID_COLS + ch, action);
}

// Runs the command again from the transport's present state instead of restoring a stored result;
// other commands do nothing.
void redo_transport_command(Transport* t, CommandType command) {
    switch (command) {
        case CMD_TRANSPORT_PLAY: transport_play(t); break;
        case CMD_TRANSPORT_PAUSE: transport_pause(t); break;
        case CMD_TRANSPORT_STOP: transport_stop(t); break;
        default: break;
    }
}

void apply_redo(Engine* engine, UndoAction* action) {
    switch (action->type) {
        case ACTION_TRIGGER_CLIP:
            engine_exclusive_redo_begins(action);
            if (engine_valid_clip(action->index)) redo_trigger(engine, action->index, action);
            break;
        case ACTION_TRIGGER_SCENE:
            engine_exclusive_redo_begins(action);
            redo_scene(engine, action);
            break;
        case ACTION_RESET_CLIP:
            // As the reset itself: emptied, the samples kept.
            if (engine_valid_clip(action->index))
                restore_clip(engine, action->index, ClipSnapshot{CLIP_EMPTY, 0, 0, 0});
            break;
        case ACTION_SET_QUANTIZE_MODE:
            set_quantize_mode(engine, static_cast<QuantizeMode>(action->index));
            break;
        case ACTION_SET_QUANTIZE_THRESHOLD: set_quantize_threshold(engine, action->value); break;
        case ACTION_RESET_TRANSPORT:
            restore_transport(engine->transport, TRANSPORT_PLAYING, 0, 0, 0, 0);
            break;
        case ACTION_TRANSPORT_STATE_CHANGE:
            redo_transport_command(engine->transport, action->transport_command);
            break;
        case ACTION_SET_GAIN:
        case ACTION_SET_MUTE:
        case ACTION_SET_SOLO:
        case ACTION_SET_PAN:
        case ACTION_SET_MONITOR: engine_mixer_undo(engine, action, true); break;
        case ACTION_OVERDUB: engine_redo_overdub(engine, action); break;
    }
}

}  // namespace

UndoAction* engine_claim_undo_action(Engine* engine) {
    UndoHistory* history = &engine->undo_history;
    // Only the executing thread uses the history: release stores, which spare the full fence of
    // a sequentially consistent one for each (see engine_apply_trigger).
    int32_t undo_idx = history->undo_index.load();
    int32_t redo_idx = history->redo_index.load();
    // What could have been redone is discarded, and the slot's own record (256 positions back)
    // leaves the history: an overdub among them gives its layer back.
    // (Only an overdub's record holds anything: the others are passed over here, without a call.)
    for (int32_t p = undo_idx; p < redo_idx || p == undo_idx; p++) {
        UndoAction* action = action_at(history, p);
        if (action->type == ACTION_OVERDUB) engine_release_overdub_record(engine, action, p < redo_idx);
    }
    if (redo_idx > undo_idx) history->redo_index.store(undo_idx, std::memory_order_release);
    return action_at(history, undo_idx);
}

void engine_commit_undo_action(Engine* engine) {
    UndoHistory* history = &engine->undo_history;
    int32_t undo_idx = history->undo_index.load();
    // This push reuses the slot of position undo_idx - 256, which is no longer held.
    int32_t oldest = undo_idx + 1 - UNDO_HISTORY_SIZE;
    // The limit only rises. A push at 300 sets it to 45; after undoing back to 290, the next push
    // computes 35, but the slots below 45 were already reused, so 45 stays.
    if (oldest > history->oldest_index.load()) history->oldest_index.store(oldest, std::memory_order_release);
    history->undo_index.store(undo_idx + 1, std::memory_order_release);
    history->redo_index.store(undo_idx + 1, std::memory_order_release);
    int32_t count = history->count.load();
    if (count < UNDO_HISTORY_SIZE) history->count.store(count + 1, std::memory_order_release);
}

void engine_pass_undo_action(Engine* engine) {
    engine_claim_undo_action(engine);
    engine_commit_undo_action(engine);
}

// For callers that have built the whole action already: it is copied into the slot, so theirs need
// not outlive the call.
void engine_push_undo_action(Engine* engine, UndoAction* action) {
    if (!engine || !action) return;
    *engine_claim_undo_action(engine) = *action;
    engine_commit_undo_action(engine);
}

UndoAction* engine_recent_undo_action(Engine* engine, int back) {
    UndoHistory* history = &engine->undo_history;
    int32_t undo_idx = history->undo_index.load();
    int32_t position = undo_idx - 1 - back;
    if (back < 0 || position < 0 || position < history->oldest_index.load()) return nullptr;
    if (history->redo_index.load() != undo_idx) return nullptr;
    return action_at(history, position);
}

UndoAction* engine_find_recent_undo_action(Engine* engine, ActionType type, int index, int within) {
    UndoHistory* history = &engine->undo_history;
    const int32_t undo_idx = history->undo_index.load();
    if (history->redo_index.load() != undo_idx) return nullptr;
    int32_t oldest = history->oldest_index.load();
    if (undo_idx - within > oldest) oldest = undo_idx - within;
    if (oldest < 0) oldest = 0;
    for (int32_t position = undo_idx - 1; position >= oldest; position--) {
        UndoAction* record = action_at(history, position);
        if (record->type != type) return nullptr;
        if (record->index == index) return record;
    }
    return nullptr;
}

void engine_undo(Engine* engine) {
    if (!engine) return;
    UndoHistory* history = &engine->undo_history;
    int32_t undo_idx = history->undo_index.load();
    // An overdub toggle still waiting for its boundary is what the performer takes back first.
    if (engine_cancel_waiting_overdub(engine)) return;
    if (undo_idx <= 0 || undo_idx <= history->oldest_index.load()) return;
    apply_undo(engine, action_at(history, undo_idx - 1));
    history->undo_index.store(history->undo_index.load() - 1);
}

void engine_redo(Engine* engine) {
    if (!engine) return;
    UndoHistory* history = &engine->undo_history;
    int32_t undo_idx = history->undo_index.load();
    int32_t redo_idx = history->redo_index.load();
    // redo_index is the exclusive end of what can be redone; when the two are equal, nothing is
    // undone.
    if (undo_idx >= redo_idx) return;
    // Redo takes the position undo_index itself, where undo takes the one below. After three
    // pushes undo applies position 2 and leaves the index at 2; redo applies position 2 and
    // returns it to 3.
    apply_redo(engine, action_at(history, undo_idx));
    history->undo_index.store(history->undo_index.load() + 1);
}

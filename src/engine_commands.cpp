// Command queue, control functions, conversions and command execution.

#include <time.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine_internal.h"

// ---------------------------------------------------------------------------------------------
// Queue

void command_queue_init(CommandQueue* q) { ring_init(q); }

int engine_submit_command(Engine* engine, CommandType type, int index, jack_nframes_t value) {
    if (!engine) return -1;
    CommandQueue* q = &engine->command_queue;
    uint32_t claim;
    Command* slot = mpsc_ring_claim(q, &claim);
    if (!slot) {
        engine_message_emit(MSG_COMMAND_QUEUE_FULL);
        return -1;
    }
    slot->type = type;
    slot->index = index;
    slot->value = value;
    mpsc_ring_publish(q, claim);
    return 0;
}

namespace {

thread_local const Engine* tls_period_engine = nullptr;

}  // namespace

bool engine_in_period_body(const Engine* engine) { return engine && tls_period_engine == engine; }

void engine_enter_period_body(const Engine* engine) { tls_period_engine = engine; }

int engine_submit_period_command(Engine* engine, CommandType type, int index, jack_nframes_t value) {
    if (!engine || !engine->scratch) return -1;
    PeriodCommands* list = &engine->scratch->commands;
    if (list->executed) {
        list->count = 0;
        list->executed = false;
    }
    if (list->count >= PERIOD_COMMANDS_MAX) {
        engine_message_emit(MSG_COMMAND_QUEUE_FULL);
        return -1;
    }
    list->items[list->count++] = Command{type, index, value};
    if (type == CMD_TRIGGER_CLIP && engine_valid_clip(index)) {
        list->clip_triggers[index]++;
    } else if (type == CMD_TRIGGER_SCENE && engine_valid_scene(index)) {
        for (int column = 0; column < GRID_COLS; column++) list->clip_triggers[index * GRID_COLS + column]++;
    }
    return 0;
}

uint32_t engine_period_triggers_waiting(const Engine* engine, int clip_index) {
    if (!engine || !engine->scratch || !engine_valid_clip(clip_index)) return 0;
    return engine->scratch->commands.clip_triggers[clip_index];
}

// ---------------------------------------------------------------------------------------------
// Execution

namespace {

// An overdub running when the change is made ends on its frame first (its own record undoes it),
// so the clip is looping as far as the change's record goes.
ClipSnapshot clip_snapshot(const Clip& clip) {
    ClipState state = static_cast<ClipState>(clip.state.load());
    if (state == CLIP_OVERDUBBING) state = CLIP_LOOPING;
    return ClipSnapshot{state, clip.buffer_size.load(), clip.write_position, clip.read_position};
}

void record_clip(UndoAction* action, const Clip& clip) {
    ClipSnapshot s = clip_snapshot(clip);
    action->previous_state = s.state;
    action->previous_buffer_size = s.buffer_size;
    action->previous_write_position = s.write_position;
    action->previous_read_position = s.read_position;
}

void record_transport_position(UndoAction* action, const Transport* t) {
    action->previous_clock_count = t->clock_count;
    action->previous_beat_position = t->beat_position;
    action->previous_bar_position = t->bar_position;
    action->previous_sample_position = t->sample_position;
}

UndoAction new_action(ActionType type, int32_t index, jack_nframes_t value) {
    UndoAction action{};
    action.type = type;
    action.index = index;
    action.value = value;
    return action;
}

}  // namespace

void engine_trigger_and_save(Engine* engine, int clip_index) {
    ClipState prev = engine_apply_trigger(engine, clip_index);
    if (prev != CLIP_RECORDING || engine->clips[clip_index].state.load() != CLIP_LOOPING) return;
    ClipTiming& timing = engine->timing.clips[clip_index];
    if (timing.tail_at < engine->clips[clip_index].buffer_size.load())
        timing.save_when_recorded = true;
    else
        engine_queue_take_save(engine, clip_index);
}

namespace {

void execute_trigger_clip(Engine* engine, int clip_index) {
    if (!engine_valid_clip(clip_index)) return;
    UndoAction action = new_action(ACTION_TRIGGER_CLIP, clip_index, 0);
    record_clip(&action, engine->clips[clip_index]);
    engine_push_undo_action(engine, &action);
    engine_trigger_and_save(engine, clip_index);
    if (engine->column_stops)
        engine_exclusive_after_trigger(engine, engine_recent_undo_action(engine, 0), clip_index,
                                       action.previous_state);
}

void execute_trigger_scene(Engine* engine, int scene) {
    if (!engine_valid_scene(scene)) return;
    // Written in place: a flood of scene launches acting on one boundary pushes a thousand of
    // these records, and copying each once more cost as much as the launch itself.
    UndoAction* action = engine_claim_undo_action(engine);
    // Cleared as new_action would, but for the snapshots, all of which are written below. Copied
    // from a cleared record, which the compiler does in a few vector moves, where a memset of this
    // size became a string instruction with a long start-up.
    static const UndoAction CLEARED{};
    memcpy(action, &CLEARED, offsetof(UndoAction, previous_scene));
    action->transport_command = CommandType{};
    action->exclusive_stops = 0;
    action->type = ACTION_TRIGGER_SCENE;
    action->index = scene;
    for (int ch = 0; ch < GRID_COLS; ch++)
        action->previous_scene[ch] = clip_snapshot(engine->clips[scene * GRID_COLS + ch]);
    engine_commit_undo_action(engine);
    for (int ch = 0; ch < GRID_COLS; ch++) engine_trigger_and_save(engine, scene * GRID_COLS + ch);
    if (!engine->column_stops) return;
    for (int ch = 0; ch < GRID_COLS; ch++)
        engine_exclusive_after_trigger(engine, action, scene * GRID_COLS + ch, action->previous_scene[ch].state);
}

// The samples stay in the buffer, so that undoing the reset brings the loop back; with length 0
// nothing plays, records over them or saves them until a new take.
void execute_reset_clip(Engine* engine, int clip_index) {
    if (!engine_valid_clip(clip_index) || !engine->clips[clip_index].buffer) return;
    Clip& clip = engine->clips[clip_index];
    // A running overdub ends first; the record remembers it, so that its undo saves the content.
    jack_nframes_t ended_overdub = engine_clip_overdubbing(engine, clip_index) ? 1 : 0;
    engine_end_overdub_for_reset(engine, clip_index);
    UndoAction action = new_action(ACTION_RESET_CLIP, clip_index, ended_overdub);
    record_clip(&action, clip);
    engine_push_undo_action(engine, &action);
    engine->timing.clips[clip_index] = ClipTiming{};
    clip.state.store(CLIP_EMPTY);
    clip.buffer_size.store(0);
    clip.write_position = 0;
    clip.read_position = 0;
}

void execute_set_quantize_mode(Engine* engine, int32_t mode) {
    UndoAction action = new_action(ACTION_SET_QUANTIZE_MODE, mode, 0);
    action.previous_quantize_mode = engine->quantize_mode;
    engine_push_undo_action(engine, &action);
    engine->quantize_mode = static_cast<QuantizeMode>(mode);
    engine->quantize_mode_atomic.store(mode);
}

void execute_set_quantize_threshold(Engine* engine, jack_nframes_t threshold) {
    UndoAction action = new_action(ACTION_SET_QUANTIZE_THRESHOLD, 0, threshold);
    action.previous_quantize_threshold = engine->quantize_threshold;
    engine_push_undo_action(engine, &action);
    engine->quantize_threshold = threshold;
    engine->quantize_threshold_atomic.store(threshold);
}

void execute_reset_transport(Engine* engine) {
    Transport* t = engine->transport;
    if (!t) return;
    UndoAction action = new_action(ACTION_RESET_TRANSPORT, 0, 0);
    action.previous_rolling = t->state == TRANSPORT_PLAYING;
    record_transport_position(&action, t);
    engine_push_undo_action(engine, &action);
    transport_reset(t);
}

// Play, pause or stop: recorded with the command itself, so that redo can run it again.
void execute_transport_state_change(Engine* engine, CommandType command) {
    Transport* t = engine->transport;
    if (!t) return;
    UndoAction action = new_action(ACTION_TRANSPORT_STATE_CHANGE, 0, static_cast<jack_nframes_t>(t->state));
    record_transport_position(&action, t);
    action.transport_command = command;
    engine_push_undo_action(engine, &action);
    if (command == CMD_TRANSPORT_PLAY)
        transport_play(t);
    else if (command == CMD_TRANSPORT_PAUSE)
        transport_pause(t);
    else
        transport_stop(t);
}

// A trigger command's value: from a front end under --quantize-all.
constexpr jack_nframes_t TRIGGER_WAITS_FOR_BOUNDARY = 1;

// Under --quantize-all a front end's launch taken by the period's drain while quantized is kept
// for the period's triggers; anywhere else (offline, not quantized, the list full) it acts now.
bool defer_launch(Engine* engine, const Command& cmd, bool is_scene) {
    if (cmd.value != TRIGGER_WAITS_FOR_BOUNDARY || !engine_in_period_body(engine)) return false;
    if (engine->quantize_mode == QUANTIZE_OFF || engine->transport->state != TRANSPORT_PLAYING) return false;
    if (engine->front_launch_count == sizeof engine->front_launches / sizeof engine->front_launches[0])
        return false;
    engine->front_launches[engine->front_launch_count++] = Engine::FrontLaunch{cmd.index, is_scene};
    return true;
}

void execute_command(Engine* engine, const Command& cmd) {
    switch (cmd.type) {
        case CMD_TRIGGER_CLIP:
            if (!defer_launch(engine, cmd, false)) execute_trigger_clip(engine, cmd.index);
            break;
        case CMD_TRIGGER_SCENE:
            if (!defer_launch(engine, cmd, true)) execute_trigger_scene(engine, cmd.index);
            break;
        case CMD_RESET_CLIP: execute_reset_clip(engine, cmd.index); break;
        case CMD_SET_QUANTIZE_MODE: execute_set_quantize_mode(engine, cmd.index); break;
        case CMD_SET_QUANTIZE_THRESHOLD: execute_set_quantize_threshold(engine, cmd.value); break;
        case CMD_RESET_TRANSPORT: execute_reset_transport(engine); break;
        case CMD_UNDO: engine_undo(engine); break;
        case CMD_REDO: engine_redo(engine); break;
        case CMD_TRANSPORT_PLAY:
        case CMD_TRANSPORT_PAUSE:
        case CMD_TRANSPORT_STOP: execute_transport_state_change(engine, cmd.type); break;
        case CMD_TRANSPORT_TOGGLE_PLAY: transport_toggle_play(engine->transport); break;
        case CMD_SET_CLOCK_SOURCE:
            transport_set_clock_source(engine->transport, static_cast<ClockSource>(cmd.index));
            break;
        case CMD_SET_BPM: transport_set_bpm(engine->transport, cmd.value / 100.0); break;
        case CMD_SET_GAIN:
        case CMD_STEP_GAIN:
        case CMD_SET_MUTE:
        case CMD_SET_SOLO:
        case CMD_SET_PAN:
        case CMD_SET_MONITOR: engine_mixer_execute(engine, cmd); break;
        case CMD_TOGGLE_OVERDUB: engine_execute_overdub_toggle(engine, cmd.index); break;
    }
}

}  // namespace

namespace {

// A loop launched on a tick restarts on the tick every take length later; others run free.
void lock_loop(ClipTiming* timing, const TriggerTiming& at) {
    timing->lock_ticks = at.on_tick ? timing->take_ticks : 0;
    timing->lock_origin = at.clock_count;
}

// A take begins with the input of its boundary: with compensation that input arrives `latency`
// frames later, so that much is passed over first; a late start takes what it missed from the
// history instead.
void begin_take(Engine* engine, int clip_index, jack_nframes_t lateness) {
    Clip& clip = engine->clips[clip_index];
    ClipTiming& timing = engine->timing.clips[clip_index];
    uint32_t latency = engine_column_latency(engine, clip_index % GRID_COLS);
    timing.take_latency = latency;
    timing.tail_at = timing.tail_end = 0;
    timing.save_when_recorded = false;
    timing.skip = latency >= lateness ? latency - lateness : 0;
    if (lateness > latency) {
        engine_history_copy(engine, clip_index % GRID_COLS, clip.buffer, lateness - latency);
        clip.write_position = lateness - latency;
    }
}

// A take begun on a tick ends by itself after the fixed length; one begun anywhere else records
// free, and the first such take after the length was set says why.
void begin_fixed_length(Engine* engine, int clip_index, const TriggerTiming& at) {
    uint32_t ticks = engine_record_length_ticks(engine);
    engine->timing.clips[clip_index].fixed_ticks = at.on_tick ? ticks : 0;
    if (ticks != 0 && !at.on_tick && !engine->record_length_told.exchange(true))
        engine_message_emit_clip(engine, MSG_FIXED_LENGTH_FREE, clip_index);
}

// The take's length; recording goes on past what is recorded now, for the compensated input still
// to come and, with --fade, for the frames its head is cross-faded with.
size_t end_take(Engine* engine, int clip_index, jack_nframes_t lateness) {
    Clip& clip = engine->clips[clip_index];
    ClipTiming& timing = engine->timing.clips[clip_index];
    int64_t length = engine_take_length(engine, clip_index, lateness);
    size_t size = length > 0 ? static_cast<size_t>(length) : 0;
    timing.tail_at = clip.write_position;
    timing.tail_end = size + engine->timing.fade_frames;
    if (timing.tail_end > engine->clip_capacity) timing.tail_end = engine->clip_capacity;
    clip.write_position = size;
    return size;
}

// The phase a loop launched `lateness` frames after its tick would have had by now.
// Launches on their tick (lateness 0) are the rule: they take no division.
size_t launch_phase(jack_nframes_t lateness, size_t size) { return size && lateness ? lateness % size : 0; }

}  // namespace

// Triggers from commands act at once; triggers timed by a boundary tick act as if on the tick:
// a late start begins with the tick's input, a late end drops what came after the tick, and a
// loop started late starts at the phase it would have had.
ClipState engine_apply_trigger(Engine* engine, int clip_index) {
    if (!engine || !engine_valid_clip(clip_index)) return CLIP_EMPTY;
    Clip& clip = engine->clips[clip_index];
    ClipTiming& timing = engine->timing.clips[clip_index];
    const TriggerTiming& at = engine->timing.trigger;
    ClipState prev = static_cast<ClipState>(clip.state.load());
    // A stop of an overdubbing clip ends its overdub on the same frame.
    if (prev == CLIP_OVERDUBBING) {
        engine_end_overdub(engine, clip_index);
        prev = static_cast<ClipState>(clip.state.load());
    }
    // The executing thread is the clips' only writer, and other threads only read the state and
    // the length: a release store gives them everything written before it. A sequentially
    // consistent one would also wait for every earlier store to drain, which a boundary acting on
    // a flood of scene launches (eight clips each) would pay thousands of times.
    switch (prev) {
        case CLIP_EMPTY:
            // A new take: a save still waiting for the old one must not copy this one.
            clip.take_count.fetch_add(1);
            engine_overdub_new_take(engine, clip_index);
            clip.state.store(CLIP_RECORDING, std::memory_order_release);
            clip.write_position = 0;
            clip.buffer_size.store(0, std::memory_order_release);
            clip.read_position = 0;
            begin_take(engine, clip_index, at.lateness);
            timing.take_on_tick = at.on_tick;
            timing.take_start_count = at.clock_count;
            timing.lock_ticks = 0;
            begin_fixed_length(engine, clip_index, at);
            break;
        case CLIP_RECORDING: {
            size_t size = end_take(engine, clip_index, at.lateness);
            if (size == 0) {
                // Nothing was recorded (ended on the frame it began, or before its compensated
                // input came): no loop of nothing, the clip is empty again.
                timing = ClipTiming{};
                clip.write_position = 0;
                clip.buffer_size.store(0, std::memory_order_release);
                clip.state.store(CLIP_EMPTY, std::memory_order_release);
                break;
            }
            // The length before the state: a reader that sees the loop sees its length.
            clip.buffer_size.store(size, std::memory_order_release);
            clip.state.store(CLIP_LOOPING, std::memory_order_release);
            clip.read_position = launch_phase(at.lateness, size);
            timing.take_ticks =
                at.on_tick && timing.take_on_tick ? at.clock_count - timing.take_start_count : 0;
            lock_loop(&timing, at);
            break;
        }
        case CLIP_LOOPING:
        case CLIP_OVERDUBBING:
            clip.state.store(CLIP_STOPPED, std::memory_order_release);
            clip.read_position = 0;
            timing.lock_ticks = 0;
            break;
        case CLIP_STOPPED:
            clip.state.store(CLIP_LOOPING, std::memory_order_release);
            clip.read_position = launch_phase(at.lateness, clip.buffer_size.load());
            lock_loop(&timing, at);
            break;
    }
    return prev;
}

int64_t engine_take_length(const Engine* engine, int clip_index, jack_nframes_t lateness) {
    const ClipTiming& timing = engine->timing.clips[clip_index];
    int64_t length = static_cast<int64_t>(engine->clips[clip_index].write_position) + timing.take_latency -
                     timing.skip - lateness;
    const int64_t capacity = static_cast<int64_t>(engine->clip_capacity);
    return length < capacity ? length : capacity;
}

void engine_take_front_launches(Engine* engine, bool quantized) {
    for (uint32_t k = 0; k < engine->front_launch_count; k++) {
        const Engine::FrontLaunch& launch = engine->front_launches[k];
        if (quantized)
            lights_queue_trigger(engine, launch.index, launch.is_scene, 0);
        else
            engine_execute_trigger(engine, launch.index, launch.is_scene);
    }
    engine->front_launch_count = 0;
}

void engine_execute_trigger(Engine* engine, int index, bool is_scene) {
    if (is_scene)
        execute_trigger_scene(engine, index);
    else
        execute_trigger_clip(engine, index);
}

// A command claimed but not completely written yet is left, with everything after it, for the
// next drain.
void engine_process_commands(Engine* engine) {
    if (!engine) return;
    // The period's own first: they were born in the period before, the queue's may be newer.
    if (engine->scratch && !engine->scratch->commands.executed && engine->scratch->commands.count > 0) {
        PeriodCommands* list = &engine->scratch->commands;
        for (uint32_t k = 0; k < list->count; k++) execute_command(engine, list->items[k]);
        list->executed = true;
        memset(list->clip_triggers, 0, sizeof list->clip_triggers);
    }
    ring_drain(&engine->command_queue, [engine](const Command& slot) {
        Command cmd = slot;
        execute_command(engine, cmd);
        return true;
    });
}

void engine_wait_for_submitted_commands(Engine* engine) {
    if (!engine) return;
    // Periods run: the period's drain is the only consumer, so wait for it to take everything
    // claimed up to now. Should the periods stop meanwhile (the server went away), execute here.
    CommandQueue* q = &engine->command_queue;
    uint32_t target = q->write_index.load();
    const timespec one_ms = {0, 1000000};
    for (int waited = 0; waited < 500; waited++) {
        if (engine_run_offline(engine, engine_process_commands)) return;
        if (static_cast<int32_t>(target - q->read_index.load()) <= 0) return;
        nanosleep(&one_ms, nullptr);
    }
}

// ---------------------------------------------------------------------------------------------
// Control interface

// Submits a front end's command. While no period runs (the server went away, or the panel stopped
// the engine), nothing would take it from the queue: it is executed at once on this thread, as
// the transport commands are. Engines without a client (tests, benchmarks) keep it queued.
int engine_submit_control(Engine* engine, CommandType type, int index, jack_nframes_t value) {
    if (!engine) return -1;
    if (engine_in_period_body(engine)) return engine_submit_period_command(engine, type, index, value);
    int queued = engine_submit_command(engine, type, index, value);
    bool has_client = engine->client_name[0] != '\0';
    if (!engine_on_realtime_thread() && !engine->process_active.load() && has_client)
        engine_run_offline(engine, engine_process_commands);
    return queued;
}

namespace {

int submit_control(Engine* engine, CommandType type, int index, jack_nframes_t value) {
    return engine_submit_control(engine, type, index, value);
}

// The period's own triggers (pad notes, fired launches) never wait again.
jack_nframes_t launch_value(const Engine* engine) {
    return engine->quantize_all && !engine_in_period_body(engine) && !engine_on_realtime_thread()
               ? TRIGGER_WAITS_FOR_BOUNDARY
               : 0;
}

}  // namespace

int engine_trigger_clip(Engine* engine, int clip_index) {
    if (!engine || !engine_valid_clip(clip_index)) return -1;
    return submit_control(engine, CMD_TRIGGER_CLIP, clip_index, launch_value(engine));
}

void engine_trigger_clip_at_once(Engine* engine, int clip_index) {
    if (!engine || !engine_valid_clip(clip_index)) return;
    submit_control(engine, CMD_TRIGGER_CLIP, clip_index, 0);
}

int engine_trigger_scene(Engine* engine, int scene_index) {
    if (!engine || !engine_valid_scene(scene_index)) return -1;
    return submit_control(engine, CMD_TRIGGER_SCENE, scene_index, launch_value(engine));
}

// Waits as --quantize-all makes every front end's launch wait: taken by the period as a pad or
// scene note on its first frame.
int engine_launch_clip(Engine* engine, int clip_index) {
    if (!engine || !engine_valid_clip(clip_index)) return -1;
    return submit_control(engine, CMD_TRIGGER_CLIP, clip_index, TRIGGER_WAITS_FOR_BOUNDARY);
}

int engine_launch_scene(Engine* engine, int scene_index) {
    if (!engine || !engine_valid_scene(scene_index)) return -1;
    return submit_control(engine, CMD_TRIGGER_SCENE, scene_index, TRIGGER_WAITS_FOR_BOUNDARY);
}

namespace {

constexpr uint32_t RECORD_LENGTH_BARS = 1u << 31;

const char* unit_word(uint32_t count, bool bars) {
    if (bars) return count == 1 ? "bar" : "bars";
    return count == 1 ? "beat" : "beats";
}

}  // namespace

uint32_t engine_record_length(const Engine* engine, bool* bars) {
    uint32_t packed = engine ? engine->record_length.load() : 0;
    if (bars) *bars = (packed & RECORD_LENGTH_BARS) != 0;
    return packed & ~RECORD_LENGTH_BARS;
}

void engine_store_record_length(Engine* engine, uint32_t count, bool bars) {
    if (!engine || count >= RECORD_LENGTH_BARS) return;
    engine->record_length.store(count == 0 ? 0 : count | (bars ? RECORD_LENGTH_BARS : 0));
    engine->record_length_told.store(false);
}

int engine_set_record_length(Engine* engine, uint32_t count, bool bars) {
    if (!engine || count >= RECORD_LENGTH_BARS / (TRANSPORT_TICKS_PER_BEAT * TRANSPORT_BEATS_PER_BAR)) return -1;
    if (count == 0) {
        engine_store_record_length(engine, 0, false);
        engine_report(false, "Record length: off");
        return 0;
    }
    double bpm = engine->transport ? engine->transport->bpm_atomic_raw.load() / 100.0 : 0.0;
    double beats = static_cast<double>(count) * (bars ? TRANSPORT_BEATS_PER_BAR : 1);
    double needed = bpm > 0.0 ? beats * engine->sample_rate * 60.0 / bpm : 0.0;
    if (needed > static_cast<double>(engine->clip_capacity)) {
        engine_report(true, "A take of %u %s needs %.0f samples; a clip holds %zu", count, unit_word(count, bars),
                      std::ceil(needed), engine->clip_capacity);
        return -1;
    }
    engine_store_record_length(engine, count, bars);
    engine_report(false, "Record length: %u %s", count, unit_word(count, bars));
    return 0;
}

void engine_set_quantize_all(Engine* engine, bool on) {
    if (engine) engine->quantize_all = on;
}

bool engine_quantize_all(const Engine* engine) { return engine && engine->quantize_all; }

int engine_reset_clip(Engine* engine, int clip_index) {
    if (!engine || !engine_valid_clip(clip_index)) return -1;
    return submit_control(engine, CMD_RESET_CLIP, clip_index, 0);
}

int engine_set_quantize_mode(Engine* engine, QuantizeMode mode) {
    if (!engine) return -1;
    engine->quantize_mode_atomic.store(mode);
    int queued = submit_control(engine, CMD_SET_QUANTIZE_MODE, mode, 0);
    engine_report(false, "Quantize mode set to: %s", quantize_mode_to_string(mode));
    return queued;
}

int engine_set_quantize_threshold(Engine* engine, jack_nframes_t samples) {
    if (!engine) return -1;
    engine->quantize_threshold_atomic.store(samples);
    return submit_control(engine, CMD_SET_QUANTIZE_THRESHOLD, 0, samples);
}

int engine_transport_play(Engine* engine) { return submit_control(engine, CMD_TRANSPORT_PLAY, 0, 0); }
int engine_transport_pause(Engine* engine) { return submit_control(engine, CMD_TRANSPORT_PAUSE, 0, 0); }
int engine_transport_stop(Engine* engine) { return submit_control(engine, CMD_TRANSPORT_STOP, 0, 0); }

int engine_transport_toggle_play(Engine* engine) {
    return submit_control(engine, CMD_TRANSPORT_TOGGLE_PLAY, 0, 0);
}

int engine_set_clock_source(Engine* engine, ClockSource source) {
    if (engine) engine_sync_clock_source_chosen(engine, source);
    return submit_control(engine, CMD_SET_CLOCK_SOURCE, source, 0);
}

// Hundredths, truncated: 140.7 x 100 is just below 14070 in double precision and arrives as 140.69.
// A tempo with no 64-bit integer value (NaN, infinite, huge) travels as 0, which the transport
// refuses like any other tempo out of range.
int engine_set_bpm(Engine* engine, double bpm) {
    double scaled = bpm * 100.0;
    int64_t hundredths = scaled > -9.2e18 && scaled < 9.2e18 ? static_cast<int64_t>(scaled) : 0;
    return submit_control(engine, CMD_SET_BPM, 0, static_cast<jack_nframes_t>(hundredths));
}

int engine_undo_action(Engine* engine) { return submit_control(engine, CMD_UNDO, 0, 0); }
int engine_redo_action(Engine* engine) { return submit_control(engine, CMD_REDO, 0, 0); }

int engine_toggle_overdub(Engine* engine, int clip_index) {
    if (!engine) return -1;
    if (!engine_valid_clip(clip_index)) {
        engine_report(true, "Clip index must be 0-63");
        return -1;
    }
    if (engine_overdub_layers(engine) == 0) {
        engine_report(true, "Overdub is off (--overdub-layers 0)");
        return -1;
    }
    int32_t state = engine->clips[clip_index].state.load();
    if (state != CLIP_LOOPING && state != CLIP_OVERDUBBING) {
        engine_report(true, "Clip %d is not looping, cannot overdub", clip_index);
        return -1;
    }
    return submit_control(engine, CMD_TOGGLE_OVERDUB, clip_index, 0);
}

// ---------------------------------------------------------------------------------------------
// Conversions

const char* clip_state_to_string(ClipState state) {
    switch (state) {
        case CLIP_EMPTY: return "Empty";
        case CLIP_RECORDING: return "Recording";
        case CLIP_LOOPING: return "Looping";
        case CLIP_STOPPED: return "Stopped";
        case CLIP_OVERDUBBING: return "Overdubbing";
    }
    return "Unknown";
}

uint8_t clip_state_to_velocity(ClipState state) {
    switch (state) {
        case CLIP_EMPTY: return 0;
        case CLIP_RECORDING: return 64;
        case CLIP_LOOPING: return 127;
        case CLIP_STOPPED: return 32;
        case CLIP_OVERDUBBING: return 64;
    }
    return 0;
}

const char* quantize_mode_to_string(QuantizeMode mode) {
    switch (mode) {
        case QUANTIZE_OFF: return "Off";
        case QUANTIZE_BEAT: return "Beat";
        case QUANTIZE_BAR: return "Bar";
    }
    return "Unknown";
}

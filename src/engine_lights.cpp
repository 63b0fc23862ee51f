// The controller's lights as the period drives them: the wanted looks of pads and buttons, the
// waiting triggers' blinks, and the changes sent at the end of each period.

#include "lights.h"

#include <cstring>

#include "engine_internal.h"

namespace {

constexpr uint8_t MIDI_NOTE_OFF = 0x80;
constexpr uint8_t MIDI_NOTE_ON = 0x90;
constexpr uint8_t MIDI_CONTROL_CHANGE = 0xB0;

void map_group(Lights* lights, const ControlGroup& group, int first_light, int count) {
    if (group.kind == CONTROL_NONE) return;
    for (int i = 0; i < count; i++)
        lights->control_light[group.kind][group.numbers[i] & 0x7F] = static_cast<int8_t>(first_light + i);
}

// The state a clip reaches through `count` trigger transitions.
ClipState state_after(ClipState state, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
        // Looping and stopped alternate: an even remainder leaves the state as it is.
        if (state == CLIP_OVERDUBBING) state = CLIP_LOOPING;  // a trigger stops it as a loop
        if ((state == CLIP_LOOPING || state == CLIP_STOPPED) && (count - i) % 2 == 0) break;
        switch (state) {
            case CLIP_EMPTY: state = CLIP_RECORDING; break;
            case CLIP_RECORDING: state = CLIP_LOOPING; break;
            case CLIP_LOOPING: state = CLIP_STOPPED; break;
            case CLIP_STOPPED: state = CLIP_LOOPING; break;
            default: return state;
        }
    }
    return state;
}

// The pad's look with `waiting` triggers pending.
uint8_t pad_look_waiting(const Engine* engine, int clip_index, uint16_t waiting) {
    ClipState state = static_cast<ClipState>(engine->clips[clip_index].state.load());
    if (waiting) {
        switch (state_after(state, waiting)) {
            case CLIP_RECORDING: return LOOK_QUEUED_RECORDING;
            case CLIP_LOOPING: return LOOK_QUEUED_LOOPING;
            case CLIP_STOPPED: return LOOK_QUEUED_STOPPED;
            default: break;
        }
    }
    // An odd number of waiting overdub toggles turns the overdub on or off.
    if (engine->lights.overdub_pending[clip_index] % 2 == 1) {
        if (state == CLIP_LOOPING) return LOOK_QUEUED_OVERDUBBING;
        if (state == CLIP_OVERDUBBING) return LOOK_QUEUED_LOOPING;
    }
    switch (state) {
        case CLIP_RECORDING: return LOOK_RECORDING;
        case CLIP_LOOPING: return LOOK_LOOPING;
        case CLIP_STOPPED: return LOOK_STOPPED;
        case CLIP_OVERDUBBING: return LOOK_OVERDUBBING;
        default: return LOOK_OFF;
    }
}

uint8_t pad_look(const Engine* engine, int clip_index) {
    return pad_look_waiting(engine, clip_index, engine->lights.pending[clip_index]);
}

bool clip_loops(const Engine* engine, int clip_index) {
    int32_t state = engine->clips[clip_index].state.load();
    return state == CLIP_LOOPING || state == CLIP_OVERDUBBING;
}

uint8_t scene_look(const Engine* engine, int row) {
    if (engine->lights.scene_pending[row]) return LOOK_QUEUED_LOOPING;
    for (int column = 0; column < GRID_COLS; column++)
        if (clip_loops(engine, row * GRID_COLS + column)) return LOOK_LOOPING;
    return LOOK_OFF;
}

uint8_t track_look(const Engine* engine, int column) {
    for (int row = 0; row < GRID_ROWS; row++)
        if (clip_loops(engine, row * GRID_COLS + column)) return LOOK_LOOPING;
    return LOOK_OFF;
}

void want(Lights* lights, int light, uint8_t look, jack_nframes_t frame) {
    if (lights->wanted[light] == look) return;
    lights->wanted[light] = look;
    lights->frame[light] = frame;
}

void update_clip(Engine* engine, int clip_index, jack_nframes_t frame) {
    Lights* lights = &engine->lights;
    int row = clip_index / GRID_COLS;
    int column = clip_index % GRID_COLS;
    want(lights, clip_index, pad_look(engine, clip_index), frame);
    want(lights, LIGHT_SCENE_FIRST + row, scene_look(engine, row), frame);
    want(lights, LIGHT_TRACK_FIRST + column, track_look(engine, column), frame);
}

void update_all(Engine* engine, jack_nframes_t frame) {
    Lights* lights = &engine->lights;
    for (int clip_index = 0; clip_index < NUM_CLIPS; clip_index++)
        want(lights, clip_index, pad_look(engine, clip_index), frame);
    for (int row = 0; row < GRID_ROWS; row++)
        want(lights, LIGHT_SCENE_FIRST + row, scene_look(engine, row), frame);
    for (int column = 0; column < GRID_COLS; column++)
        want(lights, LIGHT_TRACK_FIRST + column, track_look(engine, column), frame);
}

// Works out the pads of the rows that took further scene launches. With the clip's state
// unchanged, each trigger more leads a pad to another look (on from empty or recording, then
// between looping and stopped), so the last launch is the one that set it: the pad shows its look
// with all of them from that launch's frame, as taking them one by one would have left it.
void settle_deferred(Engine* engine) {
    Lights* lights = &engine->lights;
    if (!lights->deferred_rows) return;
    for (int row = 0; row < GRID_ROWS; row++) {
        if (!(lights->deferred_rows & (1u << row))) continue;
        for (int column = 0; column < GRID_COLS; column++) {
            int clip_index = row * GRID_COLS + column;
            uint16_t waiting = lights->pending[clip_index];
            uint8_t look = pad_look_waiting(engine, clip_index, waiting);
            if (look == pad_look_waiting(engine, clip_index, static_cast<uint16_t>(waiting - 1))) continue;
            lights->wanted[clip_index] = look;
            lights->frame[clip_index] = lights->deferred_frame[row];
        }
    }
    lights->deferred_rows = 0;
}

// What the pending list holds, from its counts: a clip's own launches and its row's.
void count_pending(Engine* engine) {
    Lights* lights = &engine->lights;
    const WaitingTriggers& waiting = engine->waiting;
    for (int clip_index = 0; clip_index < NUM_CLIPS; clip_index++) {
        lights->pending[clip_index] =
            static_cast<uint16_t>(waiting.clip[clip_index] + waiting.scene[clip_index / GRID_COLS]);
        lights->overdub_pending[clip_index] = waiting.overdub[clip_index];
    }
    for (int row = 0; row < GRID_ROWS; row++) lights->scene_pending[row] = waiting.scene[row];
}

void add_light(const ControllerProfile* profile, int light, uint8_t look, jack_nframes_t frame,
               MidiOutCollector* out) {
    const ControlGroup* group;
    int position;
    LightColour colour;
    if (light < LIGHT_SCENE_FIRST) {
        group = &profile->pads;
        position = light;
        colour = profile->pad_colours[look];
    } else {
        bool scene = light < LIGHT_TRACK_FIRST;
        group = scene ? &profile->scenes : &profile->tracks;
        position = light - (scene ? LIGHT_SCENE_FIRST : LIGHT_TRACK_FIRST);
        colour = profile->button_colours[look];
    }
    if (group->kind == CONTROL_NONE) return;
    uint8_t status = group->kind == CONTROL_NOTE ? MIDI_NOTE_ON : MIDI_CONTROL_CHANGE;
    const uint8_t bytes[3] = {static_cast<uint8_t>(status | (colour.channel & 0x0F)),
                              group->numbers[position], colour.value};
    midi_out_add(out, frame, bytes, sizeof bytes, MIDI_ORIGIN_EVENT);
}

void overdub_pad(Engine* engine, int clip_index, jack_nframes_t frame, bool quantized) {
    if (!quantized) {
        engine_submit_command(engine, CMD_TOGGLE_OVERDUB, clip_index, 0);
        return;
    }
    lights_queue_overdub(engine, clip_index, frame);
}

void trigger_pad(Engine* engine, int clip_index, jack_nframes_t frame, bool quantized) {
    if (!quantized) {
        engine_trigger_clip(engine, clip_index);
        return;
    }
    lights_queue_trigger(engine, clip_index, false, frame);
}

void trigger_scene(Engine* engine, int row, jack_nframes_t frame, bool quantized) {
    if (!quantized) {
        engine_trigger_scene(engine, row);
        return;
    }
    lights_queue_trigger(engine, row, true, frame);
}

// The late hits of this period still to act on the clip.
uint32_t late_hits_on(const Engine* engine, int clip_index) {
    uint32_t count = 0;
    for (uint32_t k = 0; k < engine->timing.late_count; k++) {
        const LateHit& hit = engine->timing.late_hits[k];
        if (hit.is_scene ? hit.index == clip_index / GRID_COLS : hit.index == clip_index) count++;
    }
    return count;
}

// The clip's triggers waiting for a boundary: counted by the lights while they track, else read
// from the pending list (a MIDI map's column stop without lights).
uint32_t pending_of(const Engine* engine, int clip_index) {
    if (engine->lights.tracking) return engine->lights.pending[clip_index];
    const WaitingTriggers& waiting = engine->waiting;
    // The list's overdub toggles of the clip count too, as they always did here.
    return waiting.clip[clip_index] + waiting.scene[clip_index / GRID_COLS] + waiting.overdub[clip_index];
}

// A track button stops the column: one trigger for each clip that will be looping once the
// triggers already waiting for it have acted, as its pad would. Pressed again while its stops
// wait, or after they acted, it finds nothing looping and changes nothing.
void trigger_track(Engine* engine, int column, jack_nframes_t frame, bool quantized) {
    for (int row = 0; row < GRID_ROWS; row++) {
        int clip_index = row * GRID_COLS + column;
        uint32_t waiting = pending_of(engine, clip_index) + engine_period_triggers_waiting(engine, clip_index) +
                           late_hits_on(engine, clip_index);
        ClipState state = static_cast<ClipState>(engine->clips[clip_index].state.load());
        if (state_after(state, waiting) == CLIP_LOOPING) trigger_pad(engine, clip_index, frame, quantized);
    }
}

bool overdub_notes(const Engine* engine) { return engine->overdub && engine->overdub->notes; }

// The profile's SHIFT button (with --overdub-notes): its note on the control channel.
bool is_shift_event(const Engine* engine, const MidiEventView& event) {
    const ControllerProfile* profile = engine ? engine->lights.profile : nullptr;
    if (!profile || profile->shift_note < 0 || !overdub_notes(engine) || event.size < 3) return false;
    uint8_t status = event.bytes[0] & 0xF0;
    return (status == MIDI_NOTE_ON || status == MIDI_NOTE_OFF) &&
           (event.bytes[0] & 0x0F) == engine->control_channel && event.bytes[1] == profile->shift_note;
}

// The light of the profile's control that `event` belongs to, or -1.
int control_light_of(const Engine* engine, const MidiEventView& event) {
    if (!engine || !engine->lights.profile || event.size < 3) return -1;
    uint8_t status = event.bytes[0] & 0xF0;
    if ((event.bytes[0] & 0x0F) != engine->control_channel) return -1;
    ControlKind kind;
    if (status == MIDI_NOTE_ON || status == MIDI_NOTE_OFF)
        kind = CONTROL_NOTE;
    else if (status == MIDI_CONTROL_CHANGE)
        kind = CONTROL_CC;
    else
        return -1;
    return engine->lights.control_light[kind][event.bytes[1] & 0x7F];
}

}  // namespace

void lights_stop_column(Engine* engine, int column, jack_nframes_t frame, bool quantized) {
    if (engine && column >= 0 && column < GRID_COLS) trigger_track(engine, column, frame, quantized);
}

void lights_init(Lights* lights, const ControllerProfile* profile) {
    lights->profile = profile;
    lights->tracking = profile != nullptr;
    memset(lights->control_light, -1, sizeof lights->control_light);
    memset(lights->shown, LOOK_UNKNOWN, sizeof lights->shown);
    memset(lights->wanted, LOOK_UNKNOWN, sizeof lights->wanted);
    memset(lights->frame, 0, sizeof lights->frame);
    memset(lights->pending, 0, sizeof lights->pending);
    memset(lights->scene_pending, 0, sizeof lights->scene_pending);
    memset(lights->overdub_pending, 0, sizeof lights->overdub_pending);
    lights->deferred_rows = 0;
    memset(lights->deferred_frame, 0, sizeof lights->deferred_frame);
    lights->refresh_requested.store(profile != nullptr);
    if (!profile) return;
    map_group(lights, profile->pads, 0, LIGHT_PAD_COUNT);
    map_group(lights, profile->scenes, LIGHT_SCENE_FIRST, GRID_ROWS);
    map_group(lights, profile->tracks, LIGHT_TRACK_FIRST, GRID_COLS);
}

void lights_request_refresh(Lights* lights) { lights->refresh_requested.store(true); }

void lights_track_for_map(Lights* lights) {
    lights->tracking = true;
    lights->refresh_requested.store(true);
}

void lights_take_changes(Engine* engine, jack_nframes_t frame) {
    if (!engine || !engine->lights.tracking) return;
    settle_deferred(engine);
    count_pending(engine);
    update_all(engine, frame);
}

void lights_queue_trigger(Engine* engine, int index, bool is_scene, jack_nframes_t frame) {
    if (!engine) return;
    // An exhausted pool loses the trigger: then nothing waits.
    const QueuedTrigger* tail = engine->queued_triggers_tail;
    // A late hit within the threshold acts at its frame instead and waits for nothing.
    engine_take_quantized_trigger(engine, index, is_scene, frame);
    if (!engine->lights.tracking || engine->queued_triggers_tail == tail) return;
    Lights* lights = &engine->lights;
    if (!is_scene) {
        if (!engine_valid_clip(index)) return;
        settle_deferred(engine);
        lights->pending[index]++;
        update_clip(engine, index, frame);
        return;
    }
    if (!engine_valid_scene(index)) return;
    lights->scene_pending[index]++;
    for (int column = 0; column < GRID_COLS; column++) lights->pending[index * GRID_COLS + column]++;
    uint8_t bit = static_cast<uint8_t>(1u << index);
    if (lights->deferred_rows & bit) {
        // The row's scene button waits already, and no clip has changed since the launch before,
        // so only its pads change: worked out once, later.
        lights->deferred_frame[index] = frame;
        return;
    }
    for (int column = 0; column < GRID_COLS; column++) update_clip(engine, index * GRID_COLS + column, frame);
    lights->deferred_rows |= bit;
    lights->deferred_frame[index] = frame;
}

void lights_queue_overdub(Engine* engine, int clip_index, jack_nframes_t frame) {
    if (!engine || !engine_valid_clip(clip_index)) return;
    const QueuedTrigger* tail = engine->queued_triggers_tail;
    engine_take_quantized_overdub(engine, clip_index, frame);
    if (!engine->lights.profile || engine->queued_triggers_tail == tail) return;
    settle_deferred(engine);
    engine->lights.overdub_pending[clip_index]++;
    update_clip(engine, clip_index, frame);
}

void lights_clip_changed(Engine* engine, int clip_index, jack_nframes_t frame) {
    if (!engine || !engine->lights.tracking || !engine_valid_clip(clip_index)) return;
    settle_deferred(engine);
    update_clip(engine, clip_index, frame);
}

void lights_end_period(Engine* engine, MidiOutCollector* out) {
    if (!engine || !engine->lights.tracking || !out) return;
    Lights* lights = &engine->lights;
    const ControllerProfile* profile = lights->profile;
    settle_deferred(engine);
    bool refresh = lights->refresh_requested.exchange(false);
    if (profile) {
        if (refresh) {
            for (int k = 0; k < profile->setup_count; k++)
                midi_out_add(out, 0, profile->setup[k].bytes, profile->setup[k].size, MIDI_ORIGIN_EVENT);
            memset(lights->shown, LOOK_UNKNOWN, sizeof lights->shown);
        }
        for (int light = 0; light < LIGHT_COUNT; light++) {
            if (lights->wanted[light] == lights->shown[light]) continue;
            add_light(profile, light, lights->wanted[light], lights->frame[light], out);
            lights->shown[light] = lights->wanted[light];
        }
    }
    engine_midi_map_lights(engine, out, refresh);
    // A light that does not change again until a refresh is sent at that period's start.
    memset(lights->frame, 0, sizeof lights->frame);
}

bool lights_owns_control_event(const Engine* engine, const MidiEventView& event) {
    return control_light_of(engine, event) >= 0 || is_shift_event(engine, event);
}

bool lights_control_event(Engine* engine, const MidiEventView& event, bool quantized) {
    if (is_shift_event(engine, event)) {
        engine->overdub->shift_held = (event.bytes[0] & 0xF0) == MIDI_NOTE_ON && event.bytes[2] != 0;
        return true;
    }
    int light = control_light_of(engine, event);
    if (light < 0) return false;
    uint8_t status = event.bytes[0] & 0xF0;
    bool pressed = status != MIDI_NOTE_OFF && event.bytes[2] != 0;
    if (!pressed) return true;
    if (light < LIGHT_SCENE_FIRST && overdub_notes(engine) && engine->overdub->shift_held)
        overdub_pad(engine, light, event.time, quantized);
    else if (light < LIGHT_SCENE_FIRST)
        trigger_pad(engine, light, event.time, quantized);
    else if (light < LIGHT_TRACK_FIRST)
        trigger_scene(engine, light - LIGHT_SCENE_FIRST, event.time, quantized);
    else
        trigger_track(engine, light - LIGHT_TRACK_FIRST, event.time, quantized);
    return true;
}

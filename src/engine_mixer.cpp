// The mixer: per column gain, mute, solo, pan and input monitoring, and the master gain. Commands
// set targets; the period ramps every factor to its target over the ramp length, sample by
// sample, so that no change clicks. At their defaults (unity, centre, monitor off, nothing
// ramping) the columns' outputs are left untouched, bit for bit.

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine_internal.h"

namespace {

constexpr float SILENT_DB = -INFINITY;
constexpr uint8_t MIDI_CONTROL_CHANGE = 0xB0;
// Frames within which moves of one gain are one undo record: a second.
inline uint64_t merge_window(const Engine* engine) { return engine->sample_rate ? engine->sample_rate : 48000; }

uint32_t bits_of(float value) { return std::bit_cast<uint32_t>(value); }
float float_of(uint32_t bits) { return std::bit_cast<float>(bits); }

// 10^(dB / 20), as e^(dB x ln 10 / 20): expf is the cheaper call.
float linear_gain(float db) { return db == SILENT_DB ? 0.0f : expf(db * 0.11512925465f); }

uint32_t ramp_length(const Engine* engine) {
    uint32_t fade = engine->timing.fade_frames;
    return fade > MIXER_RAMP_FRAMES ? fade : MIXER_RAMP_FRAMES;
}

// Equal power: the two factors' squares add up to 1 at every position; exact at the ends.
float pan_factor(float pan, bool right) {
    double angle = (static_cast<double>(pan) + 1.0) * M_PI / 4.0;
    double factor = right ? sin(angle) : cos(angle);
    return fabs(factor) < 1e-9 ? 0.0f : static_cast<float>(factor);
}

// ---------------------------------------------------------------------------------------------
// Ramps

void ramp_settle(GainRamp& r, float value) { r = GainRamp{value, value, value, 0, 0, 0.0f}; }

bool ramping(const GainRamp& r) { return r.done < r.length; }

// A new target starts a whole ramp from wherever the factor is now.
void ramp_to(GainRamp& r, float target, uint32_t length) {
    if (target == r.target) return;
    r.start = r.current;
    r.target = target;
    r.done = 0;
    r.length = length;
    r.per_frame = 1.0f / static_cast<float>(length);
}

// Frames are mixed in chunks of this many, so that a ramp's factors fit in a small array.
constexpr jack_nframes_t CHUNK = 64;

// The factors of the ramp's next `count` frames (at most CHUNK). They never leave the span from
// start to target, and the ramp's last frame is the target exactly; past it the factor stays.
void ramp_factors(GainRamp& r, float* factors, jack_nframes_t count) {
    jack_nframes_t ramped = 0;
    if (ramping(r)) {
        uint32_t left = r.length - r.done;
        ramped = count < left ? count : left;
        const float start = r.start, span = r.target - r.start, step = r.per_frame;
        const float low = start < r.target ? start : r.target;
        const float high = start < r.target ? r.target : start;
        // Signed: a conversion of unsigned integers to floats has no vector instruction.
        const int32_t done = static_cast<int32_t>(r.done);
        const int32_t frames = static_cast<int32_t>(ramped);
        for (int32_t k = 0; k < frames; k++) {
            float value = start + span * (static_cast<float>(done + k + 1) * step);
            factors[k] = value < low ? low : (value > high ? high : value);
        }
        r.done += ramped;
        if (r.done >= r.length) factors[ramped - 1] = r.target;
        r.current = factors[ramped - 1];
    }
    for (jack_nframes_t k = ramped; k < count; k++) factors[k] = r.current;
}

void multiply(float* __restrict out, const float* __restrict factors, jack_nframes_t count) {
    for (jack_nframes_t i = 0; i < count; i++) out[i] *= factors[i];
}

void add_product(float* __restrict out, const float* __restrict in, const float* __restrict factors,
                 jack_nframes_t count) {
    for (jack_nframes_t i = 0; i < count; i++) out[i] += in[i] * factors[i];
}

void scale_constant(float* __restrict out, float g, jack_nframes_t count) {
    if (g == 1.0f) return;
    if (g == 0.0f) {
        memset(out, 0, count * sizeof(float));
        return;
    }
    for (jack_nframes_t i = 0; i < count; i++) out[i] *= g;
}

void add_constant(float* __restrict out, const float* __restrict in, float g, jack_nframes_t count) {
    if (g == 0.0f) return;
    for (jack_nframes_t i = 0; i < count; i++) out[i] += in[i] * g;
}

// out *= the ramp's factors, frame by frame; a still factor of 1 leaves out untouched.
void scale(GainRamp& r, float* out, jack_nframes_t nframes) {
    float factors[CHUNK];
    jack_nframes_t i = 0;
    while (i < nframes && ramping(r)) {
        jack_nframes_t count = nframes - i < CHUNK ? nframes - i : CHUNK;
        ramp_factors(r, factors, count);
        multiply(out + i, factors, count);
        i += count;
    }
    scale_constant(out + i, r.current, nframes - i);
}

// out += in x the ramp's factors.
void add_scaled(GainRamp& r, const float* in, float* out, jack_nframes_t nframes) {
    float factors[CHUNK];
    jack_nframes_t i = 0;
    while (i < nframes && ramping(r)) {
        jack_nframes_t count = nframes - i < CHUNK ? nframes - i : CHUNK;
        ramp_factors(r, factors, count);
        add_product(out + i, in + i, factors, count);
        i += count;
    }
    add_constant(out + i, in + i, r.current, nframes - i);
}

// The column's gain and its pan into the master outputs in one pass over the column's output, as
// long as none of the three factors ramps.
void scale_and_pan_constant(float* __restrict out, float* __restrict left, float* __restrict right, float g,
                            float l, float r, jack_nframes_t count) {
    for (jack_nframes_t i = 0; i < count; i++) {
        float v = out[i] * g;
        out[i] = v;
        left[i] += v * l;
        right[i] += v * r;
    }
}

// The same while the gain ramps and the pans stand still.
void scale_ramped_and_pan(float* __restrict out, float* __restrict left, float* __restrict right,
                          const float* __restrict gains, float l, float r, jack_nframes_t count) {
    for (jack_nframes_t i = 0; i < count; i++) {
        float v = out[i] * gains[i];
        out[i] = v;
        left[i] += v * l;
        right[i] += v * r;
    }
}

void scale_and_pan_ramped(float* __restrict out, float* __restrict left, float* __restrict right,
                          const float* __restrict gains, const float* __restrict l, const float* __restrict r,
                          jack_nframes_t count) {
    for (jack_nframes_t i = 0; i < count; i++) {
        float v = out[i] * gains[i];
        out[i] = v;
        left[i] += v * l[i];
        right[i] += v * r[i];
    }
}

void scale_and_pan(Mixer& m, int column, float* out, float* left, float* right, jack_nframes_t nframes) {
    GainRamp& g = m.gain[column];
    GainRamp& l = m.pan_left[column];
    GainRamp& r = m.pan_right[column];
    jack_nframes_t i = 0;
    while (i < nframes && (ramping(g) || ramping(l) || ramping(r))) {
        jack_nframes_t count = nframes - i < CHUNK ? nframes - i : CHUNK;
        float gains[CHUNK];
        ramp_factors(g, gains, count);
        if (!ramping(l) && !ramping(r)) {
            scale_ramped_and_pan(out + i, left + i, right + i, gains, l.current, r.current, count);
        } else {
            float lefts[CHUNK], rights[CHUNK];
            ramp_factors(l, lefts, count);
            ramp_factors(r, rights, count);
            scale_and_pan_ramped(out + i, left + i, right + i, gains, lefts, rights, count);
        }
        i += count;
    }
    if (i == nframes) return;
    if (g.current == 1.0f) {
        // Unity: the column's output stays as it is, bit for bit.
        add_constant(left + i, out + i, l.current, nframes - i);
        add_constant(right + i, out + i, r.current, nframes - i);
    } else {
        scale_and_pan_constant(out + i, left + i, right + i, g.current, l.current, r.current, nframes - i);
    }
}

// Four frames at a time, as engine_screen.cpp takes its peaks: the compiler cannot tell that ten
// output pointers do not overlap, and would not vectorise the pass by itself.
using Floats = float __attribute__((vector_size(16)));
constexpr jack_nframes_t LANES = 4;

Floats load4(const float* p) {
    Floats v;
    memcpy(&v, p, sizeof v);
    return v;
}

void store4(float* p, Floats v) { memcpy(p, &v, sizeof v); }

bool any_ramping(const Mixer& m) {
    for (int c = 0; c < MIXER_COLUMNS; c++)
        if (ramping(m.gain[c]) || ramping(m.pan_left[c]) || ramping(m.pan_right[c])) return true;
    return false;
}

// Every column's still gain and its pan into the master outputs, in one pass over the eight
// outputs: each frame of the master is written here once (the segment's frames are its own).
void mix_still(Mixer& m, float* const* outs, float* left, float* right, jack_nframes_t nframes) {
    float gain[MIXER_COLUMNS], to_left[MIXER_COLUMNS], to_right[MIXER_COLUMNS];
    bool scaled[MIXER_COLUMNS];
    for (int c = 0; c < MIXER_COLUMNS; c++) {
        gain[c] = m.gain[c].current;
        scaled[c] = gain[c] != 1.0f;  // unity leaves the column's output as it is, bit for bit
        to_left[c] = m.pan_left[c].current;
        to_right[c] = m.pan_right[c].current;
    }
    jack_nframes_t i = 0;
    for (; i + LANES <= nframes; i += LANES) {
        Floats l = {}, r = {};
        for (int c = 0; c < MIXER_COLUMNS; c++) {
            Floats v = load4(outs[c] + i);
            if (scaled[c]) {
                v *= gain[c];
                store4(outs[c] + i, v);
            }
            l += v * to_left[c];
            r += v * to_right[c];
        }
        store4(left + i, load4(left + i) + l);
        store4(right + i, load4(right + i) + r);
    }
    for (; i < nframes; i++) {
        float l = 0.0f, r = 0.0f;
        for (int c = 0; c < MIXER_COLUMNS; c++) {
            float v = outs[c][i];
            if (scaled[c]) {
                v *= gain[c];
                outs[c][i] = v;
            }
            l += v * to_left[c];
            r += v * to_right[c];
        }
        left[i] += l;
        right[i] += r;
    }
}

// ---------------------------------------------------------------------------------------------
// Targets, from the settings

bool any_solo(const MixerSettings& s) {
    for (int c = 0; c < MIXER_COLUMNS; c++)
        if (s.soloed[c]) return true;
    return false;
}

// Mute wins over solo: a muted column stays silent while soloed.
float column_target(const Mixer& m, int column, bool solo_on) {
    if (m.settings.muted[column] || (solo_on && !m.settings.soloed[column])) return 0.0f;
    return m.linear_gain[column];
}

// A clip that records or overdubs takes its column's input.
bool column_takes_input(const Engine* engine, int column) {
    for (int row = 0; row < GRID_ROWS; row++) {
        int32_t state = engine->clips[row * GRID_COLS + column].state.load(std::memory_order_relaxed);
        if (state == CLIP_RECORDING || state == CLIP_OVERDUBBING) return true;
    }
    return false;
}

float monitor_target(const Engine* engine, int column) {
    int32_t mode = engine->mixer.settings.monitor[column];
    return mode == MONITOR_ON || (mode == MONITOR_AUTO && column_takes_input(engine, column)) ? 1.0f : 0.0f;
}

// Points every ramp at the settings, at once: no period has run yet.
void settle_all(Engine* engine) {
    Mixer& m = engine->mixer;
    bool solo_on = any_solo(m.settings);
    for (int c = 0; c < MIXER_COLUMNS; c++) {
        m.linear_gain[c] = linear_gain(float_of(m.settings.gain_db_bits[c]));
        ramp_settle(m.gain[c], column_target(m, c, solo_on));
        ramp_settle(m.monitor_level[c], monitor_target(engine, c));
        float pan = float_of(m.settings.pan_bits[c]);
        ramp_settle(m.pan_left[c], pan_factor(pan, false));
        ramp_settle(m.pan_right[c], pan_factor(pan, true));
    }
    ramp_settle(m.master, linear_gain(float_of(m.settings.master_gain_db_bits)));
}

// Points the ramps a changed setting moves at their new targets: a gain or a mute moves its
// column, a solo every column. A fader moving eight gains a period costs eight of these.
void retarget(Engine* engine, ActionType type, int index) {
    Mixer& m = engine->mixer;
    const uint32_t length = ramp_length(engine);
    if (type == ACTION_SET_GAIN && index == MIXER_MASTER) {
        ramp_to(m.master, linear_gain(float_of(m.settings.master_gain_db_bits)), length);
        return;
    }
    if (type == ACTION_SET_GAIN) m.linear_gain[index] = linear_gain(float_of(m.settings.gain_db_bits[index]));
    if (type == ACTION_SET_GAIN || type == ACTION_SET_MUTE || type == ACTION_SET_SOLO) {
        bool solo_on = any_solo(m.settings);
        int first = type == ACTION_SET_SOLO ? 0 : index;
        int last = type == ACTION_SET_SOLO ? MIXER_COLUMNS - 1 : index;
        for (int c = first; c <= last; c++) ramp_to(m.gain[c], column_target(m, c, solo_on), length);
    } else if (type == ACTION_SET_PAN) {
        float pan = float_of(m.settings.pan_bits[index]);
        ramp_to(m.pan_left[index], pan_factor(pan, false), length);
        ramp_to(m.pan_right[index], pan_factor(pan, true), length);
    } else if (type == ACTION_SET_MONITOR) {
        ramp_to(m.monitor_level[index], monitor_target(engine, index), length);
    }
}

// The mirror of one setting. The executing thread is its only writer and readers take each
// value on its own, so a release store serves: a sequentially consistent one is a locked
// instruction, and eight faders moving store eight of them every period.
void publish_setting(Engine* engine, ActionType type, int index) {
    Mixer& m = engine->mixer;
    const MixerSettings& s = m.settings;
    constexpr auto order = std::memory_order_release;
    switch (type) {
        case ACTION_SET_GAIN:
            m.gain_db_bits[index].store(index == MIXER_MASTER ? s.master_gain_db_bits : s.gain_db_bits[index],
                                        order);
            break;
        case ACTION_SET_MUTE: m.muted[index].store(s.muted[index] != 0, order); break;
        case ACTION_SET_SOLO: m.soloed[index].store(s.soloed[index] != 0, order); break;
        case ACTION_SET_PAN: m.pan_bits[index].store(s.pan_bits[index], order); break;
        case ACTION_SET_MONITOR: m.monitor[index].store(s.monitor[index], order); break;
        default: break;
    }
}

void publish(Engine* engine) {
    Mixer& m = engine->mixer;
    for (int c = 0; c < MIXER_COLUMNS; c++) {
        m.gain_db_bits[c].store(m.settings.gain_db_bits[c]);
        m.pan_bits[c].store(m.settings.pan_bits[c]);
        m.monitor[c].store(m.settings.monitor[c]);
        m.muted[c].store(m.settings.muted[c] != 0);
        m.soloed[c].store(m.settings.soloed[c] != 0);
    }
    m.gain_db_bits[MIXER_MASTER].store(m.settings.master_gain_db_bits);
}

// ---------------------------------------------------------------------------------------------
// Settings as commands and records carry them

uint32_t* gain_setting(MixerSettings& s, int index) {
    return index == MIXER_MASTER ? &s.master_gain_db_bits : &s.gain_db_bits[index];
}

// The setting a record of `type` is about, as a 32-bit value; null for an index out of range.
uint32_t read_setting(const MixerSettings& s, ActionType type, int index) {
    switch (type) {
        case ACTION_SET_GAIN: return index == MIXER_MASTER ? s.master_gain_db_bits : s.gain_db_bits[index];
        case ACTION_SET_MUTE: return s.muted[index];
        case ACTION_SET_SOLO: return s.soloed[index];
        case ACTION_SET_PAN: return s.pan_bits[index];
        case ACTION_SET_MONITOR: return static_cast<uint32_t>(s.monitor[index]);
        default: return 0;
    }
}

void write_setting(MixerSettings& s, ActionType type, int index, uint32_t value) {
    switch (type) {
        case ACTION_SET_GAIN: *gain_setting(s, index) = value; break;
        case ACTION_SET_MUTE: s.muted[index] = value != 0; break;
        case ACTION_SET_SOLO: s.soloed[index] = value != 0; break;
        case ACTION_SET_PAN: s.pan_bits[index] = value; break;
        case ACTION_SET_MONITOR: s.monitor[index] = static_cast<int32_t>(value); break;
        default: break;
    }
}

bool index_fits(ActionType type, int index) {
    return index >= 0 && (index < MIXER_COLUMNS || (type == ACTION_SET_GAIN && index == MIXER_MASTER));
}

float stepped_gain(float db, float step) {
    if (db == SILENT_DB) return step > 0.0f ? MIXER_MIN_GAIN_DB : SILENT_DB;
    float moved = db + step;
    if (moved > MIXER_MAX_GAIN_DB) return MIXER_MAX_GAIN_DB;
    if (moved < MIXER_MIN_GAIN_DB) return db > MIXER_MIN_GAIN_DB ? MIXER_MIN_GAIN_DB : SILENT_DB;
    return moved;
}

uint32_t switched(uint32_t current, int32_t how) {
    if (how == MIXER_SWITCH_TOGGLE) return current ? 0 : 1;
    return how == MIXER_SWITCH_ON ? 1 : 0;
}

// The setting the command asks for, given the one it finds; false for a command out of range.
bool requested_setting(const Command& cmd, uint32_t current, uint32_t* value) {
    switch (cmd.type) {
        case CMD_SET_GAIN:
            if (!engine_valid_gain_db(float_of(cmd.value))) return false;
            *value = cmd.value;
            return true;
        case CMD_STEP_GAIN: {
            float step = float_of(cmd.value);
            if (!std::isfinite(step)) return false;
            *value = bits_of(stepped_gain(float_of(current), step) + 0.0f);
            return true;
        }
        case CMD_SET_MUTE:
        case CMD_SET_SOLO:
            if (cmd.value > MIXER_SWITCH_TOGGLE) return false;
            *value = switched(current, static_cast<int32_t>(cmd.value));
            return true;
        case CMD_SET_PAN:
            if (!engine_valid_pan(float_of(cmd.value))) return false;
            *value = cmd.value;
            return true;
        case CMD_SET_MONITOR:
            if (cmd.value > MONITOR_AUTO) return false;
            *value = cmd.value;
            return true;
        default: return false;
    }
}

ActionType action_of(CommandType type) {
    switch (type) {
        case CMD_SET_MUTE: return ACTION_SET_MUTE;
        case CMD_SET_SOLO: return ACTION_SET_SOLO;
        case CMD_SET_PAN: return ACTION_SET_PAN;
        case CMD_SET_MONITOR: return ACTION_SET_MONITOR;
        default: return ACTION_SET_GAIN;
    }
}

// A gain moved again within the window amends the record of its move: an undo then puts the gain
// back where it was before the whole move. Faders moved together interleave their records, so the
// record is looked for among the newest ones as long as they are all gain moves (of other gains,
// whose order against this one does not matter).
bool amend_gain_record(Engine* engine, int index, uint32_t value) {
    Mixer& m = engine->mixer;
    if (m.frames - m.gain_moved_at[index] >= merge_window(engine)) return false;
    for (int back = 0; back < MIXER_FADERS; back++) {
        UndoAction* record = engine_recent_undo_action(engine, back);
        if (!record || record->type != ACTION_SET_GAIN) return false;
        if (record->index != index) continue;
        record->value = value;
        return true;
    }
    return false;
}

void record_change(Engine* engine, ActionType type, int index, uint32_t previous, uint32_t value) {
    if (type == ACTION_SET_GAIN) {
        bool amended = amend_gain_record(engine, index, value);
        engine->mixer.gain_moved_at[index] = engine->mixer.frames;
        if (amended) return;
    }
    UndoAction action{};
    action.type = type;
    action.index = index;
    action.value = value;
    action.previous_mixer_value = previous;
    engine_push_undo_action(engine, &action);
}

void apply_setting(Engine* engine, ActionType type, int index, uint32_t value) {
    write_setting(engine->mixer.settings, type, index, value);
    publish_setting(engine, type, index);
    retarget(engine, type, index);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Execution and undo

void engine_mixer_init(Engine* engine) {
    engine_mixer_defaults(&engine->mixer.settings);
    engine->mixer.fader_first = -1;
    for (int16_t& v : engine->mixer.fader_value) v = -1;
    publish(engine);
    settle_all(engine);
}

void engine_mixer_execute(Engine* engine, const Command& cmd) {
    ActionType type = action_of(cmd.type);
    if (!index_fits(type, cmd.index)) return;
    MixerSettings& s = engine->mixer.settings;
    uint32_t previous = read_setting(s, type, cmd.index);
    uint32_t value = 0;
    if (!requested_setting(cmd, previous, &value) || value == previous) return;
    record_change(engine, type, cmd.index, previous, value);
    apply_setting(engine, type, cmd.index, value);
}

void engine_mixer_undo(Engine* engine, const UndoAction* action, bool redo) {
    if (!index_fits(action->type, action->index)) return;
    // A redone move is a new one for the window: the next move gets a record of its own.
    if (action->type == ACTION_SET_GAIN) engine->mixer.gain_moved_at[action->index] = 0;
    apply_setting(engine, action->type, action->index, redo ? action->value : action->previous_mixer_value);
}

// ---------------------------------------------------------------------------------------------
// The period

void engine_mixer_begin_period(Engine*, jack_nframes_t nframes, PeriodIo* io) {
    for (float* master : io->master_out)
        if (master) memset(master, 0, nframes * sizeof(float));
}

void engine_mixer_segment(Engine* engine, PeriodIo* io, jack_nframes_t from, jack_nframes_t nframes) {
    Mixer& m = engine->mixer;
    float* outs[MIXER_COLUMNS];
    for (int c = 0; c < MIXER_COLUMNS; c++) {
        outs[c] = io->audio_out[c] + from;
        if (m.settings.monitor[c] == MONITOR_AUTO)
            ramp_to(m.monitor_level[c], monitor_target(engine, c), ramp_length(engine));
        GainRamp& monitor = m.monitor_level[c];
        if (ramping(monitor) || monitor.current != 0.0f) add_scaled(monitor, io->audio_in[c] + from, outs[c], nframes);
    }
    if (!io->master_out[0] || !io->master_out[1]) {
        for (int c = 0; c < MIXER_COLUMNS; c++) scale(m.gain[c], outs[c], nframes);
        return;
    }
    float* left = io->master_out[0] + from;
    float* right = io->master_out[1] + from;
    // Column by column while a factor ramps (a ramp's frames, after a change); then all columns
    // in one pass.
    jack_nframes_t i = 0;
    while (i < nframes && any_ramping(m)) {
        jack_nframes_t count = nframes - i < CHUNK ? nframes - i : CHUNK;
        for (int c = 0; c < MIXER_COLUMNS; c++) scale_and_pan(m, c, outs[c] + i, left + i, right + i, count);
        i += count;
    }
    if (i == nframes) return;
    for (float*& out : outs) out += i;
    mix_still(m, outs, left + i, right + i, nframes - i);
}

void engine_mixer_end_period(Engine* engine, jack_nframes_t nframes, PeriodIo* io) {
    Mixer& m = engine->mixer;
    m.frames += nframes;
    float* left = io->master_out[0];
    float* right = io->master_out[1];
    GainRamp& r = m.master;
    float factors[CHUNK];
    jack_nframes_t i = 0;
    // Without the master outputs the master's factor still reaches its target, as if it played.
    while (i < nframes && ramping(r)) {
        jack_nframes_t count = nframes - i < CHUNK ? nframes - i : CHUNK;
        ramp_factors(r, factors, count);
        if (left && right) {
            multiply(left + i, factors, count);
            multiply(right + i, factors, count);
        }
        i += count;
    }
    if (!left || !right) return;
    scale_constant(left + i, r.current, nframes - i);
    scale_constant(right + i, r.current, nframes - i);
}

bool engine_mixer_monitors(const Engine* engine, int column) {
    const GainRamp& r = engine->mixer.monitor_level[column];
    return ramping(r) || r.current != 0.0f;
}

// ---------------------------------------------------------------------------------------------
// Faders

namespace {

// The fader (0 to MIXER_FADERS - 1) that a control change on the control channel comes from; -1.
int fader_of(const Engine* engine, const MidiEventView& event) {
    int first = engine->mixer.fader_first;
    if (first < 0 || event.size < 3) return -1;
    if ((event.bytes[0] & 0xF0) != MIDI_CONTROL_CHANGE || (event.bytes[0] & 0x0F) != engine->control_channel)
        return -1;
    int fader = event.bytes[1] - first;
    return fader >= 0 && fader < MIXER_FADERS && event.bytes[2] < 0x80 ? fader : -1;
}

}  // namespace

bool engine_mixer_owns_event(const Engine* engine, const MidiEventView& event) {
    return fader_of(engine, event) >= 0;
}

bool engine_mixer_take_fader(Engine* engine, const MidiEventView& event) {
    int fader = fader_of(engine, event);
    if (fader < 0) return false;
    engine->mixer.fader_value[fader] = event.bytes[2];
    return true;
}

// A fader sends a control change every few milliseconds while it moves: one command per fader
// and period, with its last position, keeps the command queue for the rest.
void engine_mixer_submit_faders(Engine* engine) {
    Mixer& m = engine->mixer;
    if (m.fader_first < 0) return;
    for (int fader = 0; fader < MIXER_FADERS; fader++) {
        if (m.fader_value[fader] < 0) continue;
        float db = mixer_fader_gain_db(m.fader_value[fader]);
        m.fader_value[fader] = -1;
        engine_submit_command(engine, CMD_SET_GAIN, fader, bits_of(db));
    }
}

float mixer_fader_gain_db(int value) {
    if (value <= 0) return SILENT_DB;
    if (value >= 127) return MIXER_MAX_GAIN_DB;
    // Above 100 the top 6 dB in even steps; below it a square law, so that the fader's long
    // travel is spent where a level is set and its bottom falls away quickly.
    if (value >= 100) return MIXER_MAX_GAIN_DB * static_cast<float>(value - 100) / 27.0f;
    float travel = static_cast<float>(100 - value) / 99.0f;
    return MIXER_MIN_GAIN_DB * travel * travel + 0.0f;
}

int engine_enable_faders(Engine* engine) {
    if (!engine) return -1;
    const ControllerProfile* profile = engine->lights.profile;
    if (!profile || profile->fader_count < MIXER_FADERS) return -1;
    engine->mixer.fader_first = profile->fader_first;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Control functions and readers

bool engine_valid_gain_db(float db) {
    return db == SILENT_DB || (db >= MIXER_MIN_GAIN_DB && db <= MIXER_MAX_GAIN_DB);
}

bool engine_valid_pan(float pan) { return pan >= -1.0f && pan <= 1.0f; }

namespace {

// -0 dB and a pan of -0 are stored as 0, so that equal settings have equal bits.
int submit_gain(Engine* engine, int index, float db) {
    if (!engine || !engine_valid_gain_db(db)) return -1;
    return engine_submit_control(engine, CMD_SET_GAIN, index, bits_of(db + 0.0f));
}

}  // namespace

int engine_set_column_gain(Engine* engine, int column, float db) {
    return engine_valid_column(column) ? submit_gain(engine, column, db) : -1;
}

int engine_set_master_gain(Engine* engine, float db) { return submit_gain(engine, MIXER_MASTER, db); }

int engine_step_column_gain(Engine* engine, int column, float step_db) {
    if (!engine || !engine_valid_column(column) || !std::isfinite(step_db)) return -1;
    return engine_submit_control(engine, CMD_STEP_GAIN, column, bits_of(step_db));
}

int engine_set_column_mute(Engine* engine, int column, MixerSwitch how) {
    if (!engine || !engine_valid_column(column) || how < MIXER_SWITCH_OFF || how > MIXER_SWITCH_TOGGLE) return -1;
    return engine_submit_control(engine, CMD_SET_MUTE, column, static_cast<jack_nframes_t>(how));
}

int engine_set_column_solo(Engine* engine, int column, MixerSwitch how) {
    if (!engine || !engine_valid_column(column) || how < MIXER_SWITCH_OFF || how > MIXER_SWITCH_TOGGLE) return -1;
    return engine_submit_control(engine, CMD_SET_SOLO, column, static_cast<jack_nframes_t>(how));
}

int engine_set_column_pan(Engine* engine, int column, float pan) {
    if (!engine || !engine_valid_column(column) || !engine_valid_pan(pan)) return -1;
    return engine_submit_control(engine, CMD_SET_PAN, column, bits_of(pan + 0.0f));
}

int engine_set_column_monitor(Engine* engine, int column, MonitorMode mode) {
    if (!engine || !engine_valid_column(column) || mode < MONITOR_OFF || mode > MONITOR_AUTO) return -1;
    return engine_submit_control(engine, CMD_SET_MONITOR, column, static_cast<jack_nframes_t>(mode));
}

float engine_column_gain_db(const Engine* engine, int column) {
    if (!engine || !engine_valid_column(column)) return 0.0f;
    return float_of(engine->mixer.gain_db_bits[column].load());
}

bool engine_column_muted(const Engine* engine, int column) {
    return engine && engine_valid_column(column) && engine->mixer.muted[column].load();
}

bool engine_column_soloed(const Engine* engine, int column) {
    return engine && engine_valid_column(column) && engine->mixer.soloed[column].load();
}

float engine_column_pan(const Engine* engine, int column) {
    if (!engine || !engine_valid_column(column)) return 0.0f;
    return float_of(engine->mixer.pan_bits[column].load());
}

MonitorMode engine_column_monitor(const Engine* engine, int column) {
    if (!engine || !engine_valid_column(column)) return MONITOR_OFF;
    return static_cast<MonitorMode>(engine->mixer.monitor[column].load());
}

float engine_master_gain_db(const Engine* engine) {
    return engine ? float_of(engine->mixer.gain_db_bits[MIXER_MASTER].load()) : 0.0f;
}

void engine_mixer_read(const Engine* engine, MixerSettings* out) {
    engine_mixer_defaults(out);
    if (!engine) return;
    const Mixer& m = engine->mixer;
    for (int c = 0; c < MIXER_COLUMNS; c++) {
        out->gain_db_bits[c] = m.gain_db_bits[c].load();
        out->pan_bits[c] = m.pan_bits[c].load();
        out->monitor[c] = m.monitor[c].load();
        out->muted[c] = m.muted[c].load() ? 1 : 0;
        out->soloed[c] = m.soloed[c].load() ? 1 : 0;
    }
    out->master_gain_db_bits = m.gain_db_bits[MIXER_MASTER].load();
}

void engine_mixer_restore(Engine* engine, const MixerSettings* settings) {
    if (!engine || !settings) return;
    engine->mixer.settings = *settings;
    publish(engine);
    settle_all(engine);
}

void engine_mixer_defaults(MixerSettings* out) {
    memset(out, 0, sizeof *out);  // 0 dB and a centre pan are the bits of 0.0f
}

void mixer_format_gain(float db, char* text, size_t size) {
    if (db == -INFINITY) {
        snprintf(text, size, "-inf dB");
        return;
    }
    // Rounded to the tenth shown, without a sign for a gain that rounds to 0.
    float tenths = std::round(db * 10.0f) / 10.0f + 0.0f;
    snprintf(text, size, "%.1f dB", tenths == 0.0f ? 0.0f : tenths);
}

const char* monitor_mode_to_string(MonitorMode mode) {
    switch (mode) {
        case MONITOR_ON: return "on";
        case MONITOR_AUTO: return "auto";
        case MONITOR_OFF: break;
    }
    return "off";
}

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

float linear_gain(float db) { return db == SILENT_DB ? 0.0f : powf(10.0f, db / 20.0f); }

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

void ramp_settle(GainRamp& r, float value) { r = GainRamp{value, value, value, 0, 0}; }

bool ramping(const GainRamp& r) { return r.done < r.length; }

// A new target starts a whole ramp from wherever the factor is now.
void ramp_to(GainRamp& r, float target, uint32_t length) {
    if (target == r.target) return;
    r.start = r.current;
    r.target = target;
    r.done = 0;
    r.length = length;
}

// The factor of the ramp's next frame. It never leaves the span from start to target, and the
// last frame is the target exactly.
float ramp_next(GainRamp& r) {
    r.done++;
    if (r.done >= r.length) {
        r.current = r.target;
        return r.current;
    }
    float t = static_cast<float>(r.done) / static_cast<float>(r.length);
    float value = r.start + (r.target - r.start) * t;
    float low = r.start < r.target ? r.start : r.target;
    float high = r.start < r.target ? r.target : r.start;
    r.current = value < low ? low : (value > high ? high : value);
    return r.current;
}

void scale(GainRamp& r, float* out, jack_nframes_t nframes) {
    jack_nframes_t i = 0;
    for (; i < nframes && ramping(r); i++) out[i] *= ramp_next(r);
    const float g = r.current;
    if (i == nframes || g == 1.0f) return;
    if (g == 0.0f) {
        memset(out + i, 0, (nframes - i) * sizeof(float));
        return;
    }
    for (; i < nframes; i++) out[i] *= g;
}

void add_scaled(GainRamp& r, const float* in, float* out, jack_nframes_t nframes) {
    jack_nframes_t i = 0;
    for (; i < nframes && ramping(r); i++) out[i] += in[i] * ramp_next(r);
    const float g = r.current;
    if (i == nframes || g == 0.0f) return;
    for (; i < nframes; i++) out[i] += in[i] * g;
}

// ---------------------------------------------------------------------------------------------
// Targets, from the settings

bool any_solo(const MixerSettings& s) {
    for (int c = 0; c < MIXER_COLUMNS; c++)
        if (s.soloed[c]) return true;
    return false;
}

// Mute wins over solo: a muted column stays silent while soloed.
float column_target(const MixerSettings& s, int column, bool solo_on) {
    if (s.muted[column] || (solo_on && !s.soloed[column])) return 0.0f;
    return linear_gain(float_of(s.gain_db_bits[column]));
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

// Points every ramp at the settings; with `at_once`, jumps there (no period has run yet).
void retarget(Engine* engine, bool at_once) {
    Mixer& m = engine->mixer;
    const uint32_t length = at_once ? 0 : ramp_length(engine);
    bool solo_on = any_solo(m.settings);
    auto go = [at_once, length](GainRamp& r, float target) {
        if (at_once)
            ramp_settle(r, target);
        else
            ramp_to(r, target, length);
    };
    for (int c = 0; c < MIXER_COLUMNS; c++) {
        go(m.gain[c], column_target(m.settings, c, solo_on));
        go(m.monitor_level[c], monitor_target(engine, c));
        float pan = float_of(m.settings.pan_bits[c]);
        go(m.pan_left[c], pan_factor(pan, false));
        go(m.pan_right[c], pan_factor(pan, true));
    }
    go(m.master, linear_gain(float_of(m.settings.master_gain_db_bits)));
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

// A gain moved again within the window amends its own newest record: an undo then puts the gain
// back where it was before the whole move.
bool amend_gain_record(Engine* engine, int index, uint32_t value) {
    Mixer& m = engine->mixer;
    UndoAction* newest = engine_newest_undo_action(engine);
    bool same_move = newest && newest->type == ACTION_SET_GAIN && newest->index == index &&
                     m.frames - m.gain_moved_at[index] < merge_window(engine);
    if (!same_move) return false;
    newest->value = value;
    return true;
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
    publish(engine);
    retarget(engine, false);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Execution and undo

void engine_mixer_init(Engine* engine) {
    engine_mixer_defaults(&engine->mixer.settings);
    engine->mixer.fader_first = -1;
    for (int16_t& v : engine->mixer.fader_value) v = -1;
    publish(engine);
    retarget(engine, true);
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

void engine_mixer_segment(Engine* engine, int column, const float* in, float* out, jack_nframes_t from,
                          jack_nframes_t nframes, PeriodIo* io) {
    Mixer& m = engine->mixer;
    if (m.settings.monitor[column] == MONITOR_AUTO)
        ramp_to(m.monitor_level[column], monitor_target(engine, column), ramp_length(engine));
    GainRamp& monitor = m.monitor_level[column];
    if (ramping(monitor) || monitor.current != 0.0f) add_scaled(monitor, in, out, nframes);
    scale(m.gain[column], out, nframes);
    if (!io->master_out[0] || !io->master_out[1]) return;
    add_scaled(m.pan_left[column], out, io->master_out[0] + from, nframes);
    add_scaled(m.pan_right[column], out, io->master_out[1] + from, nframes);
}

void engine_mixer_end_period(Engine* engine, jack_nframes_t nframes, PeriodIo* io) {
    Mixer& m = engine->mixer;
    m.frames += nframes;
    float* left = io->master_out[0];
    float* right = io->master_out[1];
    if (!left || !right) {
        // The master's factor still reaches its target, as if it played.
        for (jack_nframes_t i = 0; i < nframes && ramping(m.master); i++) ramp_next(m.master);
        return;
    }
    GainRamp& r = m.master;
    jack_nframes_t i = 0;
    for (; i < nframes && ramping(r); i++) {
        float g = ramp_next(r);
        left[i] *= g;
        right[i] *= g;
    }
    scale(r, left + i, nframes - i);
    scale(r, right + i, nframes - i);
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
    engine_submit_control(engine, CMD_SET_GAIN, index, bits_of(db + 0.0f));
    return 0;
}

}  // namespace

int engine_set_column_gain(Engine* engine, int column, float db) {
    return engine_valid_column(column) ? submit_gain(engine, column, db) : -1;
}

int engine_set_master_gain(Engine* engine, float db) { return submit_gain(engine, MIXER_MASTER, db); }

int engine_step_column_gain(Engine* engine, int column, float step_db) {
    if (!engine || !engine_valid_column(column) || !std::isfinite(step_db)) return -1;
    engine_submit_control(engine, CMD_STEP_GAIN, column, bits_of(step_db));
    return 0;
}

int engine_set_column_mute(Engine* engine, int column, MixerSwitch how) {
    if (!engine || !engine_valid_column(column) || how < MIXER_SWITCH_OFF || how > MIXER_SWITCH_TOGGLE) return -1;
    engine_submit_control(engine, CMD_SET_MUTE, column, static_cast<jack_nframes_t>(how));
    return 0;
}

int engine_set_column_solo(Engine* engine, int column, MixerSwitch how) {
    if (!engine || !engine_valid_column(column) || how < MIXER_SWITCH_OFF || how > MIXER_SWITCH_TOGGLE) return -1;
    engine_submit_control(engine, CMD_SET_SOLO, column, static_cast<jack_nframes_t>(how));
    return 0;
}

int engine_set_column_pan(Engine* engine, int column, float pan) {
    if (!engine || !engine_valid_column(column) || !engine_valid_pan(pan)) return -1;
    engine_submit_control(engine, CMD_SET_PAN, column, bits_of(pan + 0.0f));
    return 0;
}

int engine_set_column_monitor(Engine* engine, int column, MonitorMode mode) {
    if (!engine || !engine_valid_column(column) || mode < MONITOR_OFF || mode > MONITOR_AUTO) return -1;
    engine_submit_control(engine, CMD_SET_MONITOR, column, static_cast<jack_nframes_t>(mode));
    return 0;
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
    retarget(engine, true);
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

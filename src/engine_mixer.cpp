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
inline uint64_t merge_window(const Engine* engine) {
    return engine->sample_rate ? engine->sample_rate : 48000;
}

uint32_t bits_of(float value) { return std::bit_cast<uint32_t>(value); }
float float_of(uint32_t bits) { return std::bit_cast<float>(bits); }

// 10^(dB / 20), as e^(dB x ln 10 / 20): expf is the cheaper call.
float linear_gain(float db) { return db == SILENT_DB ? 0.0f : expf(db * 0.11512925465f); }

uint64_t gain_hint(uint32_t db_bits, float factor) {
    return static_cast<uint64_t>(db_bits) << 32 | bits_of(factor);
}

// The factor of gain `index` at `db_bits`: the asker's when it is for these dB.
float gain_factor(const Mixer& m, int index, uint32_t db_bits) {
    uint64_t hint = m.gain_hint[index].load(std::memory_order_relaxed);
    if (static_cast<uint32_t>(hint >> 32) == db_bits) return float_of(static_cast<uint32_t>(hint));
    return linear_gain(float_of(db_bits));
}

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

void ramp_factors(GainRamp& r, float* factors, jack_nframes_t count);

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

// ---------------------------------------------------------------------------------------------
// The columns' gains and the master: eight frames a lane
//
// Written with vectors of eight floats: the compiler cannot tell that the columns' and the
// master's pointers do not overlap and would not vectorise these loops itself, nor, at -O2, any
// loop of unknown length. Each lane does exactly what the frame by frame tail does, in the same
// order, so the samples do not depend on where a run starts or how long it is. The functions are
// inlined into one body per instruction set (see mix_columns).

using Floats = float __attribute__((vector_size(32)));
constexpr jack_nframes_t LANES = 8;

[[gnu::always_inline]] inline void load_lanes(Floats& v, const float* p) { memcpy(&v, p, sizeof v); }

[[gnu::always_inline]] inline void store_lanes(float* p, const Floats& v) { memcpy(p, &v, sizeof v); }

// Every lane the value as it is (an addition to 0 would turn -0 into +0).
[[gnu::always_inline]] inline void broadcast(Floats& v, float x) { v = Floats{x, x, x, x, x, x, x, x}; }

// factors[0, count) = value.
[[gnu::always_inline]] inline void fill_body(float* factors, float value, jack_nframes_t count) {
    Floats v;
    broadcast(v, value);
    jack_nframes_t k = 0;
    for (; k + LANES <= count; k += LANES) store_lanes(factors + k, v);
    for (; k < count; k++) factors[k] = value;
}

// The factors of the ramp's next `count` frames (at most CHUNK). They never leave the span from
// start to target, and the ramp's last frame is the target exactly; past it the factor stays.
[[gnu::always_inline]] inline void ramp_factors_body(GainRamp& r, float* factors, jack_nframes_t count) {
    jack_nframes_t ramped = 0;
    if (ramping(r)) {
        uint32_t left = r.length - r.done;
        ramped = count < left ? count : left;
        const float start = r.start, span = r.target - r.start, step = r.per_frame;
        const float low = start < r.target ? start : r.target;
        const float high = start < r.target ? r.target : start;
        Floats lows, highs;
        broadcast(lows, low);
        broadcast(highs, high);
        // The frame's number within the ramp, counted in floats: exact, as a ramp is far shorter
        // than 2^24 frames.
        static_assert(FADE_MAX_FRAMES < (1u << 24) && MIXER_RAMP_FRAMES < (1u << 24));
        const uint32_t done = r.done;
        Floats index = Floats{1, 2, 3, 4, 5, 6, 7, 8} + static_cast<float>(done);
        jack_nframes_t k = 0;
        for (; k + LANES <= ramped; k += LANES) {
            Floats value = start + span * (index * step);
            value = value < lows ? lows : (value > highs ? highs : value);
            store_lanes(factors + k, value);
            index += static_cast<float>(LANES);
        }
        for (; k < ramped; k++) {
            float value = start + span * (static_cast<float>(done + k + 1) * step);
            factors[k] = value < low ? low : (value > high ? high : value);
        }
        r.done += ramped;
        if (r.done >= r.length) factors[ramped - 1] = r.target;
        r.current = factors[ramped - 1];
    }
    fill_body(factors + ramped, r.current, count - ramped);
}

// out *= factors (per frame, or one for all when `factors` is null).
[[gnu::always_inline]] inline void multiply_body(float* out, const float* factors, float still,
                                                 jack_nframes_t count) {
    Floats g;
    broadcast(g, still);
    jack_nframes_t k = 0;
    for (; k + LANES <= count; k += LANES) {
        Floats v = {};
        load_lanes(v, out + k);
        if (factors) load_lanes(g, factors + k);
        v *= g;
        store_lanes(out + k, v);
    }
    for (; k < count; k++) out[k] *= factors ? factors[k] : still;
}

// A column's output times its gain, frame by frame; a still factor of 1 leaves it untouched.
[[gnu::always_inline]] inline void scale_body(GainRamp& r, float* out, jack_nframes_t nframes) {
    float factors[CHUNK];
    jack_nframes_t i = 0;
    while (i < nframes && ramping(r)) {
        jack_nframes_t count = nframes - i < CHUNK ? nframes - i : CHUNK;
        ramp_factors_body(r, factors, count);
        multiply_body(out + i, factors, 0.0f, count);
        i += count;
    }
    if (r.current == 1.0f) return;
    if (r.current == 0.0f)
        memset(out + i, 0, (nframes - i) * sizeof(float));
    else
        multiply_body(out + i, nullptr, r.current, nframes - i);
}

// What the master pass does with each column in a run of frames: its output, and its gain and
// pan's two factors. While something ramps (runs of at most CHUNK frames) a factor that ramps has
// one per frame, and a still one its value in the first LANES places with a frame mask of 0, so
// that every frame reads those; once nothing ramps, each factor's value is the first.
struct MixPlan {
    float* out[MIXER_COLUMNS];
    float gain[MIXER_COLUMNS][CHUNK];
    float left[MIXER_COLUMNS][CHUNK];
    float right[MIXER_COLUMNS][CHUNK];
    jack_nframes_t gain_mask[MIXER_COLUMNS];  // ~0: per frame; 0: still
    jack_nframes_t pan_mask[MIXER_COLUMNS];
    bool scaled[MIXER_COLUMNS];  // false: unity, the column's output stays as it is, bit for bit
    // False: the column adds nothing to that side (a still column at unity whose pan factor there
    // is 0); true: it adds its sample times the factor, even one of 0.
    bool to_left[MIXER_COLUMNS];
    bool to_right[MIXER_COLUMNS];
};

// `UNROLL` groups of lanes at a time from frame k while they fit; returns the first frame left.
// Each frame's sum is a chain of eight additions, one a column, in column order, starting from +0
// as the master's cleared frames do; groups side by side keep several chains going at once.
// `STILL`: nothing ramps, and the factors are `still`'s, each in every lane.
template <int UNROLL, bool STILL>
[[gnu::always_inline]] inline jack_nframes_t mix_lanes(const MixPlan& plan,
                                                       const Floats (*still)[MIXER_COLUMNS], float* left,
                                                       float* right, jack_nframes_t k, jack_nframes_t count) {
    constexpr jack_nframes_t STEP = UNROLL * LANES;
    for (; k + STEP <= count; k += STEP) {
        Floats l[UNROLL] = {}, r[UNROLL] = {};
#pragma GCC unroll 8
        for (int c = 0; c < MIXER_COLUMNS; c++) {
            const jack_nframes_t gain_mask = plan.gain_mask[c], pan_mask = plan.pan_mask[c];
#pragma GCC unroll 4
            for (int u = 0; u < UNROLL; u++) {
                const jack_nframes_t at = k + u * LANES;
                Floats v, g, to_l, to_r;
                load_lanes(v, plan.out[c] + at);
                if (STILL) {
                    g = still[0][c];
                    to_l = still[1][c];
                    to_r = still[2][c];
                } else {
                    load_lanes(g, plan.gain[c] + (at & gain_mask));
                    load_lanes(to_l, plan.left[c] + (at & pan_mask));
                    load_lanes(to_r, plan.right[c] + (at & pan_mask));
                }
                if (plan.scaled[c]) {
                    v *= g;
                    store_lanes(plan.out[c] + at, v);
                }
                if (plan.to_left[c]) l[u] += v * to_l;
                if (plan.to_right[c]) r[u] += v * to_r;
            }
        }
#pragma GCC unroll 4
        for (int u = 0; u < UNROLL; u++) {
            store_lanes(left + k + u * LANES, l[u]);
            store_lanes(right + k + u * LANES, r[u]);
        }
    }
    return k;
}

template <bool STILL>
[[gnu::always_inline]] inline void mix_plan_body(const MixPlan& plan, float* left, float* right,
                                                 jack_nframes_t count) {
    Floats still[3][MIXER_COLUMNS];
    for (int c = 0; c < MIXER_COLUMNS && STILL; c++) {
        broadcast(still[0][c], plan.gain[c][0]);
        broadcast(still[1][c], plan.left[c][0]);
        broadcast(still[2][c], plan.right[c][0]);
    }
    jack_nframes_t k = mix_lanes<4, STILL>(plan, still, left, right, 0, count);
    k = mix_lanes<1, STILL>(plan, still, left, right, k, count);
    for (; k < count; k++) {
        const jack_nframes_t gain_at = STILL ? 0 : k, pan_at = gain_at;
        float l = 0.0f, r = 0.0f;
        for (int c = 0; c < MIXER_COLUMNS; c++) {
            float v = plan.out[c][k];
            if (plan.scaled[c]) {
                v *= plan.gain[c][gain_at & plan.gain_mask[c]];
                plan.out[c][k] = v;
            }
            if (plan.to_left[c]) l += v * plan.left[c][pan_at & plan.pan_mask[c]];
            if (plan.to_right[c]) r += v * plan.right[c][pan_at & plan.pan_mask[c]];
        }
        left[k] = l;
        right[k] = r;
    }
}

bool any_ramping(const Mixer& m) {
    for (int c = 0; c < MIXER_COLUMNS; c++)
        if (ramping(m.gain[c]) || ramping(m.pan_left[c]) || ramping(m.pan_right[c])) return true;
    return false;
}

[[gnu::always_inline]] inline void plan_still(float* factors, float value) {
    Floats v;
    broadcast(v, value);
    store_lanes(factors, v);
}

// A column whose factors all stand still.
[[gnu::always_inline]] inline void plan_still_column(const Mixer& m, MixPlan& plan, int c) {
    plan_still(plan.gain[c], m.gain[c].current);
    plan_still(plan.left[c], m.pan_left[c].current);
    plan_still(plan.right[c], m.pan_right[c].current);
    plan.gain_mask[c] = plan.pan_mask[c] = 0;
    plan.scaled[c] = m.gain[c].current != 1.0f;
    plan.to_left[c] = plan.to_right[c] = true;
}

// A run of at most CHUNK frames while some factor ramps. A column with a ramp of its own is
// scaled frame by frame (and its pans too once either of them ramps); a still one at unity adds
// nothing to a side its pan factor is 0 for.
[[gnu::always_inline]] inline void plan_ramped_run(Mixer& m, MixPlan& plan, jack_nframes_t count) {
    for (int c = 0; c < MIXER_COLUMNS; c++) {
        GainRamp& g = m.gain[c];
        GainRamp& l = m.pan_left[c];
        GainRamp& r = m.pan_right[c];
        const bool pans_ramp = ramping(l) || ramping(r);
        if (!ramping(g) && !pans_ramp) {
            plan_still_column(m, plan, c);
            if (!plan.scaled[c]) {
                plan.to_left[c] = l.current != 0.0f;
                plan.to_right[c] = r.current != 0.0f;
            }
            continue;
        }
        plan.scaled[c] = plan.to_left[c] = plan.to_right[c] = true;
        ramp_factors_body(g, plan.gain[c], count);
        plan.gain_mask[c] = ~jack_nframes_t{0};
        if (pans_ramp) {
            ramp_factors_body(l, plan.left[c], count);
            ramp_factors_body(r, plan.right[c], count);
            plan.pan_mask[c] = ~jack_nframes_t{0};
        } else {
            plan_still(plan.left[c], l.current);
            plan_still(plan.right[c], r.current);
            plan.pan_mask[c] = 0;
        }
    }
}

// The columns' outputs after gain, and their panned sum written into the master's frames.
[[gnu::always_inline]] inline void mix_into_master_body(Mixer& m, float* const* outs, float* left,
                                                        float* right, jack_nframes_t nframes) {
    MixPlan plan;
    // A ramp's frames (after a change) in runs of at most CHUNK, then all the still ones at once.
    jack_nframes_t i = 0;
    while (i < nframes && any_ramping(m)) {
        jack_nframes_t count = nframes - i < CHUNK ? nframes - i : CHUNK;
        for (int c = 0; c < MIXER_COLUMNS; c++) plan.out[c] = outs[c] + i;
        plan_ramped_run(m, plan, count);
        mix_plan_body<false>(plan, left + i, right + i, count);
        i += count;
    }
    if (i == nframes) return;
    for (int c = 0; c < MIXER_COLUMNS; c++) {
        plan.out[c] = outs[c] + i;
        plan.gain[c][0] = m.gain[c].current;
        plan.left[c][0] = m.pan_left[c].current;
        plan.right[c][0] = m.pan_right[c].current;
        plan.gain_mask[c] = plan.pan_mask[c] = 0;
        plan.scaled[c] = m.gain[c].current != 1.0f;
        plan.to_left[c] = plan.to_right[c] = true;
    }
    mix_plan_body<true>(plan, left + i, right + i, nframes - i);
}

[[gnu::always_inline]] inline void mix_columns_body(Mixer& m, float* const* outs, float* left, float* right,
                                                    jack_nframes_t nframes) {
    if (left && right) {
        mix_into_master_body(m, outs, left, right, nframes);
        return;
    }
    for (int c = 0; c < MIXER_COLUMNS; c++) scale_body(m.gain[c], outs[c], nframes);
}

#if defined(__x86_64__) || defined(__i386__)
// Every x86-64 processor has 4-wide SSE; nearly all have 8-wide AVX, which halves the work. AVX
// alone (FMA stays off) rounds every product and sum as SSE does: the same samples either way.
[[gnu::target("avx")]] void mix_columns_avx(Mixer& m, float* const* outs, float* left, float* right,
                                            jack_nframes_t nframes) {
    mix_columns_body(m, outs, left, right, nframes);
}

void mix_columns_sse(Mixer& m, float* const* outs, float* left, float* right, jack_nframes_t nframes) {
    mix_columns_body(m, outs, left, right, nframes);
}

// Asked once at start-up; the period only reads it.
const bool HAS_AVX = (__builtin_cpu_init(), __builtin_cpu_supports("avx"));
#endif

// Every column's gain (and with the master outputs, their panned sum) over the segment's frames.
void mix_columns(Mixer& m, float* const* outs, float* left, float* right, jack_nframes_t nframes) {
#if defined(__x86_64__) || defined(__i386__)
    if (HAS_AVX)
        mix_columns_avx(m, outs, left, right, nframes);
    else
        mix_columns_sse(m, outs, left, right, nframes);
#else
    mix_columns_body(m, outs, left, right, nframes);
#endif
}

void ramp_factors(GainRamp& r, float* factors, jack_nframes_t count) { ramp_factors_body(r, factors, count); }

// ---------------------------------------------------------------------------------------------
// Targets, from the settings

bool any_solo(const MixerSettings& s) {
    uint64_t soloed;
    static_assert(sizeof soloed == sizeof s.soloed);
    memcpy(&soloed, s.soloed, sizeof soloed);
    return soloed != 0;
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
        ramp_to(m.master, gain_factor(m, MIXER_MASTER, m.settings.master_gain_db_bits), length);
        return;
    }
    if (type == ACTION_SET_GAIN) m.linear_gain[index] = gain_factor(m, index, m.settings.gain_db_bits[index]);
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
    UndoAction* record = engine_find_recent_undo_action(engine, ACTION_SET_GAIN, index, MIXER_FADERS);
    if (!record) return false;
    record->value = value;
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
    publish_setting(engine, type, index);
    retarget(engine, type, index);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Execution and undo

void engine_mixer_init(Engine* engine) {
    engine_mixer_defaults(&engine->mixer.settings);
    for (std::atomic<uint64_t>& hint : engine->mixer.gain_hint) hint.store(gain_hint(bits_of(0.0f), 1.0f));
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
        if (ramping(monitor) || monitor.current != 0.0f)
            add_scaled(monitor, io->audio_in[c] + from, outs[c], nframes);
    }
    if (io->master_out[0] && io->master_out[1])
        mix_columns(m, outs, io->master_out[0] + from, io->master_out[1] + from, nframes);
    else
        mix_columns(m, outs, nullptr, nullptr, nframes);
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
    const uint32_t db_bits = bits_of(db + 0.0f);
    engine->mixer.gain_hint[index].store(gain_hint(db_bits, linear_gain(float_of(db_bits))),
                                         std::memory_order_relaxed);
    return engine_submit_control(engine, CMD_SET_GAIN, index, db_bits);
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
    if (!engine || !engine_valid_column(column) || how < MIXER_SWITCH_OFF || how > MIXER_SWITCH_TOGGLE)
        return -1;
    return engine_submit_control(engine, CMD_SET_MUTE, column, static_cast<jack_nframes_t>(how));
}

int engine_set_column_solo(Engine* engine, int column, MixerSwitch how) {
    if (!engine || !engine_valid_column(column) || how < MIXER_SWITCH_OFF || how > MIXER_SWITCH_TOGGLE)
        return -1;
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

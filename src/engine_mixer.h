#pragma once
// The mixer's record: each column's gain, mute, solo, pan and input monitoring, and the master
// gain. The executing thread owns the settings and publishes a mirror of each; the period owns
// the ramps that take every output from the old setting to the new one without a click.

#include <jack/types.h>

#include <atomic>
#include <cstdint>

constexpr int MIXER_COLUMNS = 8;
// Index of the master in gain commands, undo records and the fader map.
constexpr int MIXER_MASTER = MIXER_COLUMNS;
constexpr float MIXER_MIN_GAIN_DB = -60.0f;
constexpr float MIXER_MAX_GAIN_DB = 6.0f;
// The shortest ramp; --fade's length when that is longer.
constexpr uint32_t MIXER_RAMP_FRAMES = 64;
// APC mini faders: control changes 48-55 for the columns, 56 for the master.
constexpr int MIXER_FADERS = MIXER_COLUMNS + 1;

enum MonitorMode : int32_t {
    MONITOR_OFF = 0,
    MONITOR_ON = 1,
    MONITOR_AUTO = 2,  // while a clip of the column takes its input
};

// How a mute or solo command changes its switch.
enum MixerSwitch : int32_t {
    MIXER_SWITCH_OFF = 0,
    MIXER_SWITCH_ON = 1,
    MIXER_SWITCH_TOGGLE = 2,
};

// Every setting as the session file and the screens read it: gains in dB as float bits
// (-inf for silence), pans as float bits. Laid out without padding so that it compares bytewise.
struct MixerSettings {
    uint32_t gain_db_bits[MIXER_COLUMNS];
    uint32_t pan_bits[MIXER_COLUMNS];
    int32_t monitor[MIXER_COLUMNS];  // a MonitorMode
    uint8_t muted[MIXER_COLUMNS];
    uint8_t soloed[MIXER_COLUMNS];
    uint32_t master_gain_db_bits;
    // Always 0: keeps the size a multiple of 8, so that the records holding this one (before
    // 64-bit fields) have no padding either.
    uint32_t zero;
};
static_assert(sizeof(MixerSettings) % 8 == 0, "compared bytewise inside other records");

// A factor that moves linearly from `start` to `target` over `length` frames; still once
// `done` reaches `length`, and then `current` is the target exactly.
struct GainRamp {
    float current;
    float start;
    float target;
    uint32_t done;
    uint32_t length;
    float per_frame;  // 1 / length
};

struct Mixer {
    // The executing thread's settings, and their mirrors for every other thread.
    MixerSettings settings;
    std::atomic<uint32_t> gain_db_bits[MIXER_COLUMNS + 1];  // the master last
    std::atomic<uint32_t> pan_bits[MIXER_COLUMNS];
    std::atomic<int32_t> monitor[MIXER_COLUMNS];
    std::atomic<bool> muted[MIXER_COLUMNS];
    std::atomic<bool> soloed[MIXER_COLUMNS];
    // Each gain's factor as the thread that asked for the gain worked it out: the dB's bits high,
    // the factor's low. The period takes it when the dB matches and spares itself the exponential.
    std::atomic<uint64_t> gain_hint[MIXER_COLUMNS + 1];

    // The period's: per column the gain after mute and solo, the monitored input's level (0 or
    // 1) and the pan's two factors into the master; the master gain.
    GainRamp gain[MIXER_COLUMNS];
    GainRamp monitor_level[MIXER_COLUMNS];
    GainRamp pan_left[MIXER_COLUMNS];
    GainRamp pan_right[MIXER_COLUMNS];
    GainRamp master;
    float linear_gain[MIXER_COLUMNS];  // each column's gain as a factor, before mute and solo

    // Undo: moves of one gain within a second are one record. Frames the executing thread has
    // seen pass, and the frame of each gain's last move.
    uint64_t frames;
    uint64_t gain_moved_at[MIXER_COLUMNS + 1];

    // --faders: the profile's first fader control (-1: faders off), and the value each fader
    // last sent in this period (-1: none), submitted once at the period's end of the control input.
    int32_t fader_first;
    int16_t fader_value[MIXER_FADERS];
};

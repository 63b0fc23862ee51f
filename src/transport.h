#pragma once
// Transport and clock: play state, tempo, clock source and the position in ticks, beats and bars.
// The plain fields belong to command execution and the period (never concurrent); every other
// thread reads the atomic mirrors.

#include <jack/jack.h>

#include <atomic>
#include <cstdint>

#include "midi_io.h"

enum TransportState : int32_t {
    TRANSPORT_STOPPED = 0,
    TRANSPORT_PLAYING = 1,
    TRANSPORT_PAUSED = 2,
};

enum ClockSource : int32_t {
    CLOCK_SOURCE_INTERNAL = 0,
    CLOCK_SOURCE_MIDI = 1,
};

constexpr double TRANSPORT_DEFAULT_BPM = 120.0;
constexpr double TRANSPORT_MIN_BPM = 1.0;
constexpr double TRANSPORT_MAX_BPM = 999.0;
constexpr uint32_t TRANSPORT_TICKS_PER_BEAT = 24;
constexpr uint32_t TRANSPORT_BEATS_PER_BAR = 4;

constexpr uint8_t MIDI_TIMING_CLOCK = 0xF8;
constexpr uint8_t MIDI_START = 0xFA;
constexpr uint8_t MIDI_CONTINUE = 0xFB;
constexpr uint8_t MIDI_STOP = 0xFC;

// A tick that completed a beat during the last transport_process: its frame within the period,
// the clock count it reached, and whether the transport was playing then. Quantized triggers act
// at these frames, and loops launched on them stay locked to them.
struct TransportBeat {
    jack_nframes_t frame;
    uint32_t clock_count;
    bool playing;
};

// More beats than one period can hold: a MIDI clock period brings at most 4096 events.
constexpr uint32_t TRANSPORT_MAX_BEATS = 192;

struct Transport {
    TransportState state;
    ClockSource clock_source;
    uint32_t clock_count;
    uint32_t beat_position;
    uint32_t bar_position;
    // Position in frames on the scale of samples_per_beat: clock_count x tick interval at each
    // tick; between ticks it advances one per frame while playing, staying below the next tick.
    uint32_t sample_position;
    double bpm;
    double samples_per_beat;
    double sample_accumulator;
    std::atomic<int32_t> state_atomic;
    std::atomic<uint32_t> clock_count_atomic;
    std::atomic<uint32_t> beat_position_atomic;
    std::atomic<uint32_t> bar_position_atomic;
    std::atomic<uint32_t> sample_position_atomic;
    std::atomic<int32_t> clock_source_atomic;
    double bpm_atomic;
    std::atomic<uint32_t> bpm_atomic_raw;
    jack_port_t* midi_clock_out_port;
    jack_nframes_t sample_rate;
    // The beats the last transport_process crossed, in frame order.
    TransportBeat beats[TRANSPORT_MAX_BEATS];
    uint32_t beat_count;
};

void transport_init(Transport* transport, jack_nframes_t sample_rate);
void transport_cleanup(Transport* transport);
void transport_play(Transport* transport);
void transport_pause(Transport* transport);
void transport_stop(Transport* transport);
void transport_toggle_play(Transport* transport);
void transport_set_clock_source(Transport* transport, ClockSource source);
ClockSource transport_get_clock_source(Transport* transport);
void transport_set_bpm(Transport* transport, double bpm);
double transport_get_bpm(Transport* transport);
void transport_reset(Transport* transport);

// Writes the four counters and their mirrors (used by undo and redo, which restore a position).
void transport_set_position(Transport* transport, uint32_t clock_count, uint32_t beat_position,
                            uint32_t bar_position, uint32_t sample_position);

// One period of clock work: the internal clock (ticks written to midi_out, which may be null) or
// following MIDI clock from clock_in. Returns the internal ticks generated, -1 without a record.
// Afterwards `beats` lists the ticks of the period that completed a beat.
int transport_process(Transport* transport, jack_nframes_t nframes, const MidiInputView* clock_in,
                      MidiOutCollector* midi_out);

const char* transport_state_to_string(TransportState state);
const char* clock_source_to_string(ClockSource source);

#pragma once
// Transport and clock: play state, tempo, clock source and the position in ticks, beats and bars.
// The plain fields belong to command execution and the period (never concurrent); every other
// thread reads the atomic mirrors.

#include <jack/jack.h>
#include <jack/transport.h>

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
    CLOCK_SOURCE_JACK = 2,  // follows JACK's transport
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
constexpr uint8_t MIDI_SONG_POSITION = 0xF2;

// JACK's transport as the period found it (jack_transport_query at its start), without JACK, so
// that following it runs in tests as it runs under a server.
struct JackTransportView {
    bool rolling;
    bool starting;  // waiting for slow-sync clients: neither rolling nor stopped yet
    jack_nframes_t frame;
    // Set when a timebase master publishes bar, beat and tick (bar and beat from 1).
    bool has_bbt;
    int32_t bar;
    int32_t beat;
    int32_t tick;
    double ticks_per_beat;
    float beats_per_bar;
    double beats_per_minute;
};

// Requests to JACK's transport, made while commands execute (all three are real-time safe JACK
// calls). Null functions: there is no JACK transport to drive.
struct JackTransportControl {
    void (*start)(void* arg);
    void (*stop)(void* arg);
    void (*locate)(void* arg, jack_nframes_t frame);
    void* arg;
};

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
    std::atomic<uint32_t> bpm_atomic_raw;
    jack_port_t* midi_clock_out_port;
    jack_nframes_t sample_rate;
    // The beats the last transport_process crossed, in frame order.
    TransportBeat beats[TRANSPORT_MAX_BEATS];
    uint32_t beat_count;

    // Sync with the studio (transport_sync.cpp).
    // Start, Stop, Song Position Pointer and Continue on midi_out as MIDI clock master (opt-in),
    // and what the last period ended with, to tell what changed since.
    bool send_transport_messages;
    bool sent_playing;
    uint32_t sent_clock_count;
    uint32_t sent_sample_position;
    JackTransportControl jack_control;
    // As timebase master on the internal clock, play, pause and stop start, stop and relocate
    // JACK's transport too. Set by the main thread while the timebase is held.
    std::atomic<bool> drives_jack;
    JackTransportView jack_view;  // this period's, set by the period before transport_process
    uint32_t jack_hold;           // periods whose view still predates our own request
    double own_bpm;               // the tempo set here; a timebase master's is shown meanwhile
    bool tempo_from_master;
    // JACK's position at the last period start: frame, beats from 0 and frames per beat.
    jack_nframes_t jack_frame;
    double jack_beats;
    double jack_frames_per_beat;
    // As timebase master: the last frame JACK asked about and its beats from 0.
    jack_nframes_t bbt_anchor_frame;
    double bbt_anchor_beats;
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

// ---------------------------------------------------------------------------------------------
// Sync with the studio (transport_sync.cpp)

// The position's tick, beat and bar steps for the other files of the transport.
void transport_advance_tick(Transport* transport, jack_nframes_t frame);
void transport_advance_between_ticks(Transport* transport, jack_nframes_t frames);
void transport_set_state(Transport* transport, TransportState state);

// Called first by play, pause, stop and reset: while following JACK they become requests to
// JACK's transport and return true (the caller does nothing more); as timebase master they
// drive JACK's transport besides and return false.
bool transport_sync_play(Transport* transport);
bool transport_sync_pause(Transport* transport);
bool transport_sync_stop(Transport* transport);
bool transport_sync_reset(Transport* transport);
// Before the clock source changes: leaving JACK gives the tempo set here back.
void transport_sync_set_source(Transport* transport, ClockSource source);
// After undo or redo restored a state and position: while following JACK, asks JACK's
// transport for them.
void transport_sync_restored(Transport* transport);
// The period's sync work around the clock: the transport messages before it (at frame 0, ahead of
// any tick), and following JACK's transport from jack_view.
void transport_sync_messages(Transport* transport, MidiOutCollector* midi_out);
void transport_sync_after_clock(Transport* transport);
void transport_follow_jack(Transport* transport, jack_nframes_t nframes);
// Fills the BBT fields of `pos` for its frame at our tempo (4/4, 1920 ticks per beat, bar and
// beat from 1), as timebase master.
void transport_fill_bbt(Transport* transport, jack_position_t* pos);

const char* transport_state_to_string(TransportState state);
const char* clock_source_to_string(ClockSource source);

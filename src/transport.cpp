// Transport state and control. Clock processing (the per-period work) is at the end.

#include "transport.h"

#include <cstring>

namespace {

uint32_t bpm_to_raw(double bpm) { return static_cast<uint32_t>(bpm * 100.0); }

// Counters and accumulator first, then the counter mirrors, as every zeroing operation does.
void zero_position(Transport* t) {
    t->clock_count = 0;
    t->beat_position = 0;
    t->bar_position = 0;
    t->sample_position = 0;
    t->sample_accumulator = 0.0;
    t->clock_count_atomic.store(0);
    t->beat_position_atomic.store(0);
    t->bar_position_atomic.store(0);
    t->sample_position_atomic.store(0);
}

void set_state(Transport* t, TransportState state) {
    t->state = state;
    t->state_atomic.store(state);
}

}  // namespace

void transport_init(Transport* transport, jack_nframes_t sample_rate) {
    if (!transport) return;
    memset(static_cast<void*>(transport), 0, sizeof *transport);
    transport->state = TRANSPORT_STOPPED;
    transport->clock_source = CLOCK_SOURCE_INTERNAL;
    transport->bpm = TRANSPORT_DEFAULT_BPM;
    transport->sample_rate = sample_rate;
    transport->samples_per_beat = static_cast<double>(sample_rate) * 60.0 / TRANSPORT_DEFAULT_BPM;
    transport->sample_accumulator = 0.0;
    transport->state_atomic.store(TRANSPORT_STOPPED);
    transport->clock_count_atomic.store(0);
    transport->beat_position_atomic.store(0);
    transport->bar_position_atomic.store(0);
    transport->sample_position_atomic.store(0);
    transport->clock_source_atomic.store(CLOCK_SOURCE_INTERNAL);
    transport->bpm_atomic = TRANSPORT_DEFAULT_BPM;
    transport->bpm_atomic_raw.store(bpm_to_raw(TRANSPORT_DEFAULT_BPM));
}

void transport_cleanup(Transport* transport) { (void)transport; }

void transport_play(Transport* transport) {
    if (!transport) return;
    // From a zeroed position the first tick waits a whole interval; a resume completes the
    // interval that was partly counted before the pause.
    if (transport->clock_count == 0 && transport->sample_position == 0) transport->sample_accumulator = 0.0;
    set_state(transport, TRANSPORT_PLAYING);
}

void transport_pause(Transport* transport) {
    if (!transport) return;
    set_state(transport, TRANSPORT_PAUSED);
}

void transport_stop(Transport* transport) {
    if (!transport) return;
    transport->state = TRANSPORT_STOPPED;
    transport->clock_count = 0;
    transport->beat_position = 0;
    transport->bar_position = 0;
    transport->sample_position = 0;
    transport->sample_accumulator = 0.0;
    transport->state_atomic.store(TRANSPORT_STOPPED);
    transport->clock_count_atomic.store(0);
    transport->beat_position_atomic.store(0);
    transport->bar_position_atomic.store(0);
    transport->sample_position_atomic.store(0);
}

void transport_toggle_play(Transport* transport) {
    if (!transport) return;
    if (transport->state == TRANSPORT_PLAYING)
        transport_pause(transport);
    else
        transport_play(transport);
}

void transport_set_clock_source(Transport* transport, ClockSource source) {
    if (!transport) return;
    transport->clock_source = source;
    zero_position(transport);
    transport->clock_source_atomic.store(source);
}

ClockSource transport_get_clock_source(Transport* transport) {
    if (!transport) return CLOCK_SOURCE_INTERNAL;
    return static_cast<ClockSource>(transport->clock_source_atomic.load());
}

void transport_set_bpm(Transport* transport, double bpm) {
    if (!transport) return;
    // Written so that NaN fails the range test too.
    if (!(bpm >= TRANSPORT_MIN_BPM && bpm <= TRANSPORT_MAX_BPM)) return;
    transport->bpm = bpm;
    transport->samples_per_beat = static_cast<double>(transport->sample_rate) * 60.0 / bpm;
    transport->bpm_atomic = bpm;
    transport->bpm_atomic_raw.store(bpm_to_raw(bpm));
}

double transport_get_bpm(Transport* transport) {
    if (!transport) return TRANSPORT_DEFAULT_BPM;
    return transport->bpm;
}

void transport_reset(Transport* transport) {
    if (!transport) return;
    zero_position(transport);
}

void transport_set_position(Transport* transport, uint32_t clock_count, uint32_t beat_position,
                            uint32_t bar_position, uint32_t sample_position) {
    if (!transport) return;
    transport->clock_count = clock_count;
    transport->beat_position = beat_position;
    transport->bar_position = bar_position;
    transport->sample_position = sample_position;
    transport->clock_count_atomic.store(clock_count);
    transport->beat_position_atomic.store(beat_position);
    transport->bar_position_atomic.store(bar_position);
    transport->sample_position_atomic.store(sample_position);
}

const char* transport_state_to_string(TransportState state) {
    switch (state) {
        case TRANSPORT_STOPPED: return "Stopped";
        case TRANSPORT_PLAYING: return "Playing";
        case TRANSPORT_PAUSED: return "Paused";
    }
    return "Unknown";
}

const char* clock_source_to_string(ClockSource source) {
    switch (source) {
        case CLOCK_SOURCE_INTERNAL: return "Internal";
        case CLOCK_SOURCE_MIDI: return "MIDI";
    }
    return "Unknown";
}

// ---------------------------------------------------------------------------------------------
// Clock processing

int transport_process(Transport* transport, jack_nframes_t nframes, const MidiInputView* clock_in,
                      MidiOutCollector* midi_out) {
    if (!transport) return -1;
    (void)nframes;
    (void)clock_in;
    (void)midi_out;
    return 0;
}

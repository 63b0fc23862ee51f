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

// A new state at a zeroed position: the plain fields first, then their mirrors.
void enter_state_at_zero(Transport* t, TransportState state) {
    t->state = state;
    t->clock_count = 0;
    t->beat_position = 0;
    t->bar_position = 0;
    t->sample_position = 0;
    t->state_atomic.store(state);
    t->clock_count_atomic.store(0);
    t->beat_position_atomic.store(0);
    t->bar_position_atomic.store(0);
    t->sample_position_atomic.store(0);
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
    transport->bpm_atomic_raw.store(bpm_to_raw(TRANSPORT_DEFAULT_BPM));
    transport->own_bpm = TRANSPORT_DEFAULT_BPM;
}

void transport_cleanup(Transport* transport) { (void)transport; }

void transport_play(Transport* transport) {
    if (!transport || transport_sync_play(transport)) return;
    // From a zeroed position the first tick waits a whole interval; a resume completes the
    // interval that was partly counted before the pause.
    if (transport->clock_count == 0 && transport->sample_position == 0) transport->sample_accumulator = 0.0;
    set_state(transport, TRANSPORT_PLAYING);
}

void transport_pause(Transport* transport) {
    if (!transport || transport_sync_pause(transport)) return;
    set_state(transport, TRANSPORT_PAUSED);
}

void transport_stop(Transport* transport) {
    if (!transport || transport_sync_stop(transport)) return;
    transport->sample_accumulator = 0.0;
    enter_state_at_zero(transport, TRANSPORT_STOPPED);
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
    transport_sync_set_source(transport, source);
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
    transport->bpm_atomic_raw.store(bpm_to_raw(bpm));
    transport->own_bpm = bpm;
}

double transport_get_bpm(Transport* transport) {
    if (!transport) return TRANSPORT_DEFAULT_BPM;
    return transport->bpm;
}

void transport_reset(Transport* transport) {
    if (!transport || transport_sync_reset(transport)) return;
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
        case CLOCK_SOURCE_JACK: return "JACK";
    }
    return "Unknown";
}

// ---------------------------------------------------------------------------------------------
// Clock processing

namespace {

double tick_interval(const Transport* t) { return t->samples_per_beat / TRANSPORT_TICKS_PER_BEAT; }

// The frame position of a tick count on the scale of samples_per_beat, wrapping at 2^32 as the
// counters do (through 64 bits: a double beyond the 32-bit range must not be converted directly).
uint32_t tick_position(const Transport* t, uint32_t clock_count) {
    double position = static_cast<double>(clock_count) * t->samples_per_beat / TRANSPORT_TICKS_PER_BEAT;
    return static_cast<uint32_t>(static_cast<uint64_t>(position));
}

// Advances one tick that falls on `frame` of the period. The mirrors are published once per
// period (publish_position), not per tick: four sequentially consistent stores per tick made a
// period of 4096 clock ticks cost five times as much, and no other thread reads the mirrors in
// the middle of a period.
void advance_one_tick(Transport* t, jack_nframes_t frame) {
    t->clock_count++;
    t->sample_position = tick_position(t, t->clock_count);
    if (t->clock_count % TRANSPORT_TICKS_PER_BEAT != 0) return;
    if (t->beat_count < TRANSPORT_MAX_BEATS)
        t->beats[t->beat_count++] = TransportBeat{frame, t->clock_count, t->state == TRANSPORT_PLAYING};
    t->beat_position = (t->beat_position + 1) % TRANSPORT_BEATS_PER_BAR;
    if (t->beat_position != 0) return;
    t->bar_position++;
}

// Between ticks the position runs on by one per frame, but stays at least one frame below the
// next tick's position: a position on a boundary counts as past it, so reaching a beat before
// its tick would make quantized triggers skip that beat. After a tempo rise the position may
// already lie beyond that limit; it then holds until the next tick rescales it.
void advance_between_ticks(Transport* t, jack_nframes_t frames) {
    uint32_t limit = tick_position(t, t->clock_count + 1) - 1;
    uint32_t room = limit - t->sample_position;
    if (room > UINT32_MAX / 2) return;
    t->sample_position += frames < room ? frames : room;
}

// The counters' mirrors, for the other threads; at the end of each period's clock work.
void publish_position(Transport* t) {
    t->clock_count_atomic.store(t->clock_count);
    t->beat_position_atomic.store(t->beat_position);
    t->bar_position_atomic.store(t->bar_position);
    t->sample_position_atomic.store(t->sample_position);
}

void send_clock_byte(MidiOutCollector* midi_out, jack_nframes_t frame) {
    if (!midi_out) return;
    // A full collector counts the byte as a failed clock write; the tick counts all the same.
    const uint8_t byte = MIDI_TIMING_CLOCK;
    midi_out_add(midi_out, frame, &byte, 1, MIDI_ORIGIN_CLOCK);
}

int run_internal_clock(Transport* t, jack_nframes_t nframes, MidiOutCollector* midi_out) {
    if (t->state != TRANSPORT_PLAYING) return 0;
    // Only commands change the tempo, and they run before the period, so the interval holds
    // for the whole period.
    const double interval = tick_interval(t);
    int ticks = 0;
    jack_nframes_t frames_after_tick = 0;
    for (jack_nframes_t i = 0; i < nframes; i++) {
        t->sample_accumulator += 1.0;
        if (t->sample_accumulator >= interval) {
            t->sample_accumulator -= interval;
            send_clock_byte(midi_out, i);
            advance_one_tick(t, i);
            ticks++;
            frames_after_tick = 0;
        } else {
            frames_after_tick++;
        }
    }
    advance_between_ticks(t, frames_after_tick);
    return ticks;
}

// Start plays from a zeroed position; the accumulator is left alone.
void midi_start(Transport* t) { enter_state_at_zero(t, TRANSPORT_PLAYING); }

void apply_clock_message(Transport* t, uint8_t status, jack_nframes_t frame) {
    switch (status) {
        case MIDI_TIMING_CLOCK: advance_one_tick(t, frame); break;
        case MIDI_START: midi_start(t); break;
        case MIDI_CONTINUE: set_state(t, TRANSPORT_PLAYING); break;
        case MIDI_STOP: set_state(t, TRANSPORT_STOPPED); break;
        default: break;
    }
}

// The messages act on the counters and the state in buffer order. Only the position between
// ticks uses the events' frame offsets, so that a clock at the set tempo moves it exactly as the
// internal clock would.
void follow_midi_clock(Transport* t, jack_nframes_t nframes, const MidiInputView* clock_in) {
    jack_nframes_t frame = 0;  // frames of the period already accounted for
    for (uint32_t k = 0; clock_in && k < clock_in->count; k++) {
        const MidiEventView& event = clock_in->events[k];
        if (event.size == 0) continue;
        jack_nframes_t at = event.time < frame ? frame : (event.time > nframes ? nframes : event.time);
        if (t->state == TRANSPORT_PLAYING) advance_between_ticks(t, at - frame);
        frame = at;
        // A tick is on the frame at which it arrived (the last one, for a time beyond the period).
        apply_clock_message(t, event.bytes[0], frame < nframes || nframes == 0 ? frame : nframes - 1);
        // The frame of a tick is the tick's own, as with the internal clock.
        if (event.bytes[0] == MIDI_TIMING_CLOCK && frame < nframes) frame++;
    }
    if (t->state == TRANSPORT_PLAYING) advance_between_ticks(t, nframes - frame);
}

}  // namespace

int transport_process(Transport* transport, jack_nframes_t nframes, const MidiInputView* clock_in,
                      MidiOutCollector* midi_out) {
    if (!transport) return -1;
    transport->beat_count = 0;
    transport_sync_messages(transport, midi_out);
    int ticks = 0;
    if (transport->clock_source == CLOCK_SOURCE_MIDI)
        follow_midi_clock(transport, nframes, clock_in);
    else if (transport->clock_source == CLOCK_SOURCE_JACK)
        transport_follow_jack(transport, nframes);
    else
        ticks = run_internal_clock(transport, nframes, midi_out);
    publish_position(transport);
    transport_sync_after_clock(transport);
    return ticks;
}

// The position's steps, for transport_sync.cpp. `frame` is the tick's own within the period.
void transport_advance_tick(Transport* transport, jack_nframes_t frame) {
    advance_one_tick(transport, frame);
}
void transport_advance_between_ticks(Transport* transport, jack_nframes_t frames) {
    advance_between_ticks(transport, frames);
}
void transport_set_state(Transport* transport, TransportState state) { set_state(transport, state); }

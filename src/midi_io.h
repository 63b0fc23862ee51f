#pragma once
// JACK-free views of one period's MIDI, so that the period body runs without a server
// (in tests and benchmarks) exactly as it runs under JACK.

#include <jack/types.h>

#include <cstddef>
#include <cstdint>

// One received event: frame offset within the period, byte count and the message bytes.
struct MidiEventView {
    jack_nframes_t time;
    size_t size;
    const uint8_t* bytes;
};

// The events of one input port for one period, in buffer order.
struct MidiInputView {
    const MidiEventView* events;
    uint32_t count;
};

// Who produced an output event; decides the message printed when its write is refused.
enum MidiOrigin : uint8_t {
    MIDI_ORIGIN_CLOCK = 0,  // "Failed to write MIDI clock"
    MIDI_ORIGIN_EVENT = 1,  // "Failed to write MIDI event"
};

// Room for more events than a full JACK MIDI port buffer holds (jackd2: 32 KiB, 2727 events of up
// to 4 bytes, at every period size), so that only the port itself refuses a write.
constexpr uint32_t MIDI_OUT_MAX_EVENTS = 4096;
constexpr uint32_t MIDI_OUT_MAX_BYTES = 32768;

struct MidiOutEvent {
    jack_nframes_t time;
    uint32_t offset;  // into MidiOutCollector::data
    uint32_t size;
    MidiOrigin origin;
};

// Output events collected during a period and written to the port in time order at its end
// (stable for equal times): a JACK MIDI buffer refuses an event earlier than one already written.
struct MidiOutCollector {
    MidiOutEvent events[MIDI_OUT_MAX_EVENTS];
    uint8_t data[MIDI_OUT_MAX_BYTES];
    uint32_t count;
    uint32_t bytes_used;
    uint32_t failed_clock;  // refused by the collector or the port, by origin
    uint32_t failed_event;
};

void midi_out_clear(MidiOutCollector* out);
// Returns 0 when collected; -1 (counted as failed for its origin) when the collector is full.
int midi_out_add(MidiOutCollector* out, jack_nframes_t time, const uint8_t* bytes, size_t size,
                 MidiOrigin origin);
// Orders the collected events by time, keeping the collection order of equal times.
void midi_out_sort(MidiOutCollector* out);
// Records one refused write of an already collected event.
void midi_out_count_failure(MidiOutCollector* out, MidiOrigin origin);

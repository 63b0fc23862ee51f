// Collection of one period's MIDI output.

#include "midi_io.h"

#include <cstring>

void midi_out_clear(MidiOutCollector* out) {
    out->count = 0;
    out->bytes_used = 0;
    out->failed_clock = 0;
    out->failed_event = 0;
}

void midi_out_count_failure(MidiOutCollector* out, MidiOrigin origin) {
    if (origin == MIDI_ORIGIN_CLOCK)
        out->failed_clock++;
    else
        out->failed_event++;
}

int midi_out_add(MidiOutCollector* out, jack_nframes_t time, const uint8_t* bytes, size_t size,
                 MidiOrigin origin) {
    if (out->count >= MIDI_OUT_MAX_EVENTS || size > MIDI_OUT_MAX_BYTES - out->bytes_used) {
        midi_out_count_failure(out, origin);
        return -1;
    }
    MidiOutEvent& event = out->events[out->count++];
    event.time = time;
    event.offset = out->bytes_used;
    event.size = static_cast<uint32_t>(size);
    event.origin = origin;
    // A channel message (three bytes at most, almost all of them) is copied in place, without the
    // library's call for a copy of any length.
    uint8_t* data = out->data + out->bytes_used;
    if (size <= 3) {
        for (size_t k = 0; k < size; k++) data[k] = bytes[k];
    } else {
        memcpy(data, bytes, size);
    }
    out->bytes_used += static_cast<uint32_t>(size);
    return 0;
}

void midi_out_sort(MidiOutCollector* out) {
    // Insertion sort: stable, and the input is two already ordered runs (clock, then answers and
    // pass-through in buffer order), so it is close to linear.
    for (uint32_t i = 1; i < out->count; i++) {
        MidiOutEvent event = out->events[i];
        uint32_t j = i;
        while (j > 0 && out->events[j - 1].time > event.time) {
            out->events[j] = out->events[j - 1];
            j--;
        }
        out->events[j] = event;
    }
}

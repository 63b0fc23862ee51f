#pragma once
// An engine with its period's buffers, for running periods without a server in the benchmarks,
// and the plain sum of the same sample arrays that every period figure is compared with.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine_internal.h"

constexpr jack_nframes_t BENCH_SAMPLE_RATE = 48000;

struct PeriodFixture {
    Engine* engine = nullptr;
    std::vector<float> inputs[NUM_CHANNELS];
    std::vector<float> outputs[NUM_CHANNELS];
    MidiOutCollector* midi_out = nullptr;
    std::vector<MidiEventView> control_events;
    std::vector<uint8_t> control_bytes;
    PeriodIo io = {};

    explicit PeriodFixture(jack_nframes_t nframes) {
        engine = new Engine;
        if (engine_init_state(engine, BENCH_SAMPLE_RATE) != 0) abort();
        midi_out = new MidiOutCollector;
        midi_out_clear(midi_out);
        for (int c = 0; c < NUM_CHANNELS; c++) {
            inputs[c].assign(nframes, 0.0f);
            for (jack_nframes_t i = 0; i < nframes; i++) inputs[c][i] = 0.001f * static_cast<float>(i % 97);
            outputs[c].assign(nframes, 0.0f);
            io.audio_in[c] = inputs[c].data();
            io.audio_out[c] = outputs[c].data();
        }
        io.midi_out = midi_out;
    }
    ~PeriodFixture() {
        engine_cleanup(engine);
        delete engine;
        delete midi_out;
    }
    PeriodFixture(const PeriodFixture&) = delete;
    PeriodFixture& operator=(const PeriodFixture&) = delete;

    // Loop lengths differ from clip to clip, so that wrap-arounds fall at different frames.
    static size_t loop_length(int clip) { return 48000 + static_cast<size_t>(clip) * 997; }

    void set_looping(int clip) {
        Clip& c = engine->clips[clip];
        size_t length = loop_length(clip);
        for (size_t i = 0; i < length; i++) c.buffer[i] = 0.0001f * static_cast<float>((i + clip) % 1013);
        c.buffer_size.store(length);
        c.write_position = length;
        c.read_position = static_cast<size_t>(clip) * 131 % length;
        c.state.store(CLIP_LOOPING);
    }

    void set_recording(int clip) {
        Clip& c = engine->clips[clip];
        c.buffer_size.store(0);
        c.write_position = 0;
        c.read_position = 0;
        c.state.store(CLIP_RECORDING);
    }

    // Recording clips restart before they reach the end of the buffer, so that the measured
    // periods all record.
    void rewind_recordings(jack_nframes_t nframes) {
        for (Clip& c : engine->clips)
            if (c.state.load() == CLIP_RECORDING && c.write_position + nframes >= CLIP_CAPACITY)
                c.write_position = 0;
    }

    void set_pad_notes(int count) {
        control_bytes.resize(static_cast<size_t>(count) * 3);
        control_events.resize(static_cast<size_t>(count));
        for (int i = 0; i < count; i++) {
            uint8_t* bytes = &control_bytes[static_cast<size_t>(i) * 3];
            // Note-offs: passed through and answered nothing, so the clips stay as set.
            bytes[0] = 0x80;
            bytes[1] = static_cast<uint8_t>(i);
            bytes[2] = 0;
            control_events[static_cast<size_t>(i)] = {static_cast<jack_nframes_t>(i), 3, bytes};
        }
        io.control_in = {control_events.data(), static_cast<uint32_t>(count)};
    }
};

// The memory-bound floor of the audio work: each column's output is the plain sum of the samples
// of its clips among the first `clips` (in index order), each read from its own position and
// restarted where a loop would wrap. `positions` holds one position per clip.
inline void plain_sum(PeriodFixture& f, jack_nframes_t nframes, int clips, std::vector<size_t>& positions) {
    for (int c = 0; c < NUM_CHANNELS; c++) {
        float* out = f.outputs[c].data();
        memset(out, 0, nframes * sizeof(float));
        for (int r = 0; r < GRID_ROWS; r++) {
            int clip = r * GRID_COLS + c;
            if (clip >= clips) break;
            const float* samples = f.engine->clips[clip].buffer;
            size_t& pos = positions[static_cast<size_t>(clip)];
            if (pos + nframes > PeriodFixture::loop_length(clip)) pos = 0;
            for (jack_nframes_t i = 0; i < nframes; i++) out[i] += samples[pos + i];
            pos += nframes;
        }
    }
}

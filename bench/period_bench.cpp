// Cost of one period, each case beside the memory-bound limit of its work measured in the same
// run: a plain sum of the same sample arrays into the eight outputs.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine_internal.h"

namespace {

constexpr jack_nframes_t SAMPLE_RATE = 48000;

struct Fixture {
    Engine* engine = nullptr;
    std::vector<float> inputs[NUM_CHANNELS];
    std::vector<float> outputs[NUM_CHANNELS];
    MidiOutCollector* midi_out = nullptr;
    std::vector<MidiEventView> control_events;
    std::vector<uint8_t> control_bytes;
    PeriodIo io = {};

    explicit Fixture(jack_nframes_t nframes) {
        engine = new Engine;
        if (engine_init_state(engine, SAMPLE_RATE) != 0) abort();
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
    ~Fixture() {
        engine_cleanup(engine);
        delete engine;
        delete midi_out;
    }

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

// The memory-bound limit: each column's output is the plain sum of its clips' samples.
void plain_sum(Fixture& f, jack_nframes_t nframes, std::vector<size_t>& positions) {
    for (int c = 0; c < NUM_CHANNELS; c++) {
        float* out = f.outputs[c].data();
        memset(out, 0, nframes * sizeof(float));
        for (int r = 0; r < GRID_ROWS; r++) {
            int clip = r * GRID_COLS + c;
            const float* samples = f.engine->clips[clip].buffer;
            size_t& pos = positions[static_cast<size_t>(clip)];
            if (pos + nframes > Fixture::loop_length(clip)) pos = 0;
            for (jack_nframes_t i = 0; i < nframes; i++) out[i] += samples[pos + i];
            pos += nframes;
        }
    }
    benchmark::DoNotOptimize(f.outputs[0].data());
    benchmark::ClobberMemory();
}

void BM_Baseline_PlainSum(benchmark::State& state) {
    jack_nframes_t nframes = static_cast<jack_nframes_t>(state.range(0));
    Fixture f(nframes);
    for (int clip = 0; clip < NUM_CLIPS; clip++) f.set_looping(clip);
    std::vector<size_t> positions(NUM_CLIPS, 0);
    for (auto _ : state) plain_sum(f, nframes, positions);
}

void run_periods(benchmark::State& state, Fixture& f, jack_nframes_t nframes) {
    for (auto _ : state) {
        engine_process_period(f.engine, nframes, &f.io);
        benchmark::DoNotOptimize(f.outputs[0].data());
        benchmark::ClobberMemory();
    }
}

void BM_Period_64Looping(benchmark::State& state) {
    jack_nframes_t nframes = static_cast<jack_nframes_t>(state.range(0));
    Fixture f(nframes);
    for (int clip = 0; clip < NUM_CLIPS; clip++) f.set_looping(clip);
    run_periods(state, f, nframes);
}

void BM_Period_8Recording56Looping(benchmark::State& state) {
    jack_nframes_t nframes = static_cast<jack_nframes_t>(state.range(0));
    Fixture f(nframes);
    for (int clip = 0; clip < NUM_CLIPS; clip++) {
        if (clip / GRID_COLS == 0)
            f.set_recording(clip);
        else
            f.set_looping(clip);
    }
    for (auto _ : state) {
        f.rewind_recordings(nframes);
        engine_process_period(f.engine, nframes, &f.io);
        benchmark::DoNotOptimize(f.outputs[0].data());
        benchmark::ClobberMemory();
    }
}

void BM_Period_64Empty(benchmark::State& state) {
    jack_nframes_t nframes = static_cast<jack_nframes_t>(state.range(0));
    Fixture f(nframes);
    run_periods(state, f, nframes);
}

// With the stage view open: every period also takes each column's input and output peak and
// stores each clip's position.
void BM_Period_64LoopingScreenWatched(benchmark::State& state) {
    jack_nframes_t nframes = static_cast<jack_nframes_t>(state.range(0));
    Fixture f(nframes);
    for (int clip = 0; clip < NUM_CLIPS; clip++) f.set_looping(clip);
    engine_watch_screen(f.engine, true);
    run_periods(state, f, nframes);
}

void BM_Period_64EmptyScreenWatched(benchmark::State& state) {
    jack_nframes_t nframes = static_cast<jack_nframes_t>(state.range(0));
    Fixture f(nframes);
    engine_watch_screen(f.engine, true);
    run_periods(state, f, nframes);
}

void BM_Period_32PadNotesAndClockTick(benchmark::State& state) {
    jack_nframes_t nframes = static_cast<jack_nframes_t>(state.range(0));
    Fixture f(nframes);
    for (int clip = 0; clip < NUM_CLIPS; clip++) f.set_looping(clip);
    f.set_pad_notes(32);
    // 48 ticks a second at 48 kHz and 120 BPM: a tick every 1000 frames.
    transport_play(f.engine->transport);
    run_periods(state, f, nframes);
}

void BM_Period_SceneTriggerAndReset(benchmark::State& state) {
    jack_nframes_t nframes = static_cast<jack_nframes_t>(state.range(0));
    Fixture f(nframes);
    for (int clip = 0; clip < NUM_CLIPS; clip++) f.set_looping(clip);
    for (auto _ : state) {
        // Scene 3 alternates looping and stopped; the reset of clip 5 costs the same each time,
        // since a reset only empties the clip and keeps its samples for undo.
        engine_trigger_scene(f.engine, 3);
        engine_reset_clip(f.engine, 5);
        engine_process_period(f.engine, nframes, &f.io);
        benchmark::DoNotOptimize(f.outputs[0].data());
        benchmark::ClobberMemory();
    }
}

// A controller with its lights: every period a full refresh (the connection of a device) and 32
// pad presses, whose triggers act at the next period's start and change 32 lights there.
void BM_Period_LightsFullRefreshAnd32Changes(benchmark::State& state) {
    jack_nframes_t nframes = static_cast<jack_nframes_t>(state.range(0));
    Fixture f(nframes);
    for (int clip = 0; clip < NUM_CLIPS; clip++) f.set_looping(clip);
    if (engine_set_controller(f.engine, controller_profile_find("launchpad-rgb")) != 0) abort();
    MidiOutCollector* lights = new MidiOutCollector;
    midi_out_clear(lights);
    f.io.controller_out = lights;
    f.control_bytes.resize(32 * 3);
    f.control_events.resize(32);
    for (int i = 0; i < 32; i++) {
        // Every other pad of the grid, in programmer-mode numbering.
        int clip = i * 2;
        uint8_t* bytes = &f.control_bytes[static_cast<size_t>(i) * 3];
        bytes[0] = 0x90;
        bytes[1] = static_cast<uint8_t>(10 * (8 - clip / GRID_COLS) + clip % GRID_COLS + 1);
        bytes[2] = 127;
        f.control_events[static_cast<size_t>(i)] = {static_cast<jack_nframes_t>(i), 3, bytes};
    }
    f.io.control_in = {f.control_events.data(), 32};
    engine_process_period(f.engine, nframes, &f.io);
    for (auto _ : state) {
        lights_request_refresh(&f.engine->lights);
        engine_process_period(f.engine, nframes, &f.io);
        benchmark::DoNotOptimize(lights->events);
        benchmark::ClobberMemory();
    }
    state.counters["lights_sent"] = lights->count;
    delete lights;
}

void BM_Period_SceneOnTheBeatMidPeriod(benchmark::State& state) {
    jack_nframes_t nframes = static_cast<jack_nframes_t>(state.range(0));
    Fixture f(nframes);
    for (int clip = 0; clip < NUM_CLIPS; clip++) f.set_looping(clip);
    Engine* e = f.engine;
    Transport* t = e->transport;
    e->quantize_mode = QUANTIZE_BEAT;
    e->quantize_mode_atomic.store(QUANTIZE_BEAT);
    transport_play(t);
    for (auto _ : state) {
        // Every period holds a beat's tick in its middle, on which a pending scene trigger acts:
        // row 3 alternates looping and stopped, the audio runs in two segments.
        transport_set_position(t, 23, 0, 0, 23000);
        t->sample_accumulator = 1000.0 - nframes / 2;
        queue_trigger(e, 3, true, 0);
        engine_process_period(e, nframes, &f.io);
        benchmark::DoNotOptimize(f.outputs[0].data());
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(BM_Baseline_PlainSum)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(BM_Period_64Looping)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(BM_Period_8Recording56Looping)->Arg(256);
BENCHMARK(BM_Period_64Empty)->Arg(256);
BENCHMARK(BM_Period_64LoopingScreenWatched)->Arg(256);
BENCHMARK(BM_Period_64EmptyScreenWatched)->Arg(256);
BENCHMARK(BM_Period_32PadNotesAndClockTick)->Arg(256);
BENCHMARK(BM_Period_SceneTriggerAndReset)->Arg(256);
BENCHMARK(BM_Period_LightsFullRefreshAnd32Changes)->Arg(256);
BENCHMARK(BM_Period_SceneOnTheBeatMidPeriod)->Arg(256);

BENCHMARK_MAIN();

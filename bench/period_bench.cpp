// Cost of one period, each case beside the memory-bound limit of its work measured in the same
// run: a plain sum of the same sample arrays into the eight outputs. The looping cases run with
// 0, 8, 16, 32 and 64 clips looping, so that the cost of one more looping clip can be read off.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "period_fixture.h"

namespace {

// Arguments of the looping cases and their baselines: frames per period, clips looping (the
// first ones in index order, a row at a time).
void looping_args(benchmark::internal::Benchmark* b) {
    for (int frames : {64, 256, 1024}) b->Args({frames, NUM_CLIPS});
    for (int clips : {0, 8, 16, 32}) b->Args({256, clips});
}

void keep(PeriodFixture& f) {
    benchmark::DoNotOptimize(f.outputs[0].data());
    benchmark::ClobberMemory();
}

void BM_Baseline_PlainSum(benchmark::State& state) {
    jack_nframes_t nframes = static_cast<jack_nframes_t>(state.range(0));
    int clips = static_cast<int>(state.range(1));
    PeriodFixture f(nframes);
    for (int clip = 0; clip < clips; clip++) f.set_looping(clip);
    std::vector<size_t> positions(NUM_CLIPS, 0);
    for (auto _ : state) {
        plain_sum(f, nframes, clips, positions);
        keep(f);
    }
}

void run_periods(benchmark::State& state, PeriodFixture& f, jack_nframes_t nframes) {
    for (auto _ : state) {
        engine_process_period(f.engine, nframes, &f.io);
        keep(f);
    }
}

void BM_Period_Looping(benchmark::State& state) {
    jack_nframes_t nframes = static_cast<jack_nframes_t>(state.range(0));
    int clips = static_cast<int>(state.range(1));
    PeriodFixture f(nframes);
    for (int clip = 0; clip < clips; clip++) f.set_looping(clip);
    run_periods(state, f, nframes);
}

// The mixer at work on 64 loops: every period all eight gains move (between -12 and -6 dB), so
// each column ramps and is scaled, and the columns are panned into the two master outputs.
// Read beside BM_Period_Looping of the same frames and clips: the mixer at its defaults.
void BM_Period_LoopingMixerRampingWithMaster(benchmark::State& state) {
    jack_nframes_t nframes = static_cast<jack_nframes_t>(state.range(0));
    int clips = static_cast<int>(state.range(1));
    PeriodFixture f(nframes);
    for (int clip = 0; clip < clips; clip++) f.set_looping(clip);
    std::vector<float> master[2] = {std::vector<float>(nframes), std::vector<float>(nframes)};
    f.io.master_out[0] = master[0].data();
    f.io.master_out[1] = master[1].data();
    for (int c = 0; c < NUM_CHANNELS; c++) engine_set_column_pan(f.engine, c, -1.0f + c / 3.5f);
    bool low = false;
    for (auto _ : state) {
        low = !low;
        for (int c = 0; c < NUM_CHANNELS; c++) engine_set_column_gain(f.engine, c, low ? -12.0f : -6.0f);
        engine_process_period(f.engine, nframes, &f.io);
        keep(f);
        benchmark::DoNotOptimize(master[0].data());
    }
}

// With the stage view open: every period also takes each column's input and output peak and
// stores each clip's position.
void BM_Period_LoopingScreenWatched(benchmark::State& state) {
    jack_nframes_t nframes = static_cast<jack_nframes_t>(state.range(0));
    int clips = static_cast<int>(state.range(1));
    PeriodFixture f(nframes);
    for (int clip = 0; clip < clips; clip++) f.set_looping(clip);
    engine_watch_screen(f.engine, true);
    run_periods(state, f, nframes);
}

void BM_Period_8Recording56Looping(benchmark::State& state) {
    jack_nframes_t nframes = static_cast<jack_nframes_t>(state.range(0));
    PeriodFixture f(nframes);
    for (int clip = 0; clip < NUM_CLIPS; clip++) {
        if (clip / GRID_COLS == 0)
            f.set_recording(clip);
        else
            f.set_looping(clip);
    }
    for (auto _ : state) {
        f.rewind_recordings(nframes);
        engine_process_period(f.engine, nframes, &f.io);
        keep(f);
    }
}

void BM_Period_32PadNotesAndClockTick(benchmark::State& state) {
    jack_nframes_t nframes = static_cast<jack_nframes_t>(state.range(0));
    PeriodFixture f(nframes);
    for (int clip = 0; clip < NUM_CLIPS; clip++) f.set_looping(clip);
    f.set_pad_notes(32);
    // 48 ticks a second at 48 kHz and 120 BPM: a tick every 1000 frames.
    transport_play(f.engine->transport);
    run_periods(state, f, nframes);
}

void BM_Period_SceneTriggerAndReset(benchmark::State& state) {
    jack_nframes_t nframes = static_cast<jack_nframes_t>(state.range(0));
    PeriodFixture f(nframes);
    for (int clip = 0; clip < NUM_CLIPS; clip++) f.set_looping(clip);
    for (auto _ : state) {
        // Scene 3 alternates looping and stopped; the reset of clip 5 costs the same each time,
        // since a reset only empties the clip and keeps its samples for undo.
        engine_trigger_scene(f.engine, 3);
        engine_reset_clip(f.engine, 5);
        engine_process_period(f.engine, nframes, &f.io);
        keep(f);
    }
}

// A controller with its lights: every period a full refresh (the connection of a device) and 32
// pad presses, whose triggers act at the next period's start and change 32 lights there.
void BM_Period_LightsFullRefreshAnd32Changes(benchmark::State& state) {
    jack_nframes_t nframes = static_cast<jack_nframes_t>(state.range(0));
    PeriodFixture f(nframes);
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
    PeriodFixture f(nframes);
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
        keep(f);
    }
}

// 64 note-ons in one period, each triggering its clip: through the pad notes (channel 1, note N is
// clip N) or through a MIDI map that binds the same notes to the same clips. The triggers act at
// the next period's start, so every clip goes on through its states and every period does the
// same work in both cases but for how a note finds its clip.
void sixty_four_notes(benchmark::State& state, bool mapped) {
    jack_nframes_t nframes = static_cast<jack_nframes_t>(state.range(0));
    PeriodFixture f(nframes);
    for (int clip = 0; clip < NUM_CLIPS; clip++) f.set_looping(clip);
    if (mapped) {
        std::string text;
        for (int clip = 0; clip < NUM_CLIPS; clip++)
            text += "1 note " + std::to_string(clip) + " trigger clip " + std::to_string(clip) + "\n";
        MidiMap map;
        if (!midi_map_parse(text.data(), text.size(), "bench.map", &map, nullptr)) abort();
        if (engine_set_midi_map(f.engine, &map, nullptr) != 0) abort();
    }
    f.control_bytes.resize(NUM_CLIPS * 3);
    f.control_events.resize(NUM_CLIPS);
    for (int i = 0; i < NUM_CLIPS; i++) {
        uint8_t* bytes = &f.control_bytes[static_cast<size_t>(i) * 3];
        bytes[0] = 0x90;
        bytes[1] = static_cast<uint8_t>(i);
        bytes[2] = 100;
        f.control_events[static_cast<size_t>(i)] = {static_cast<jack_nframes_t>(i * 3), 3, bytes};
    }
    f.io.control_in = {f.control_events.data(), NUM_CLIPS};
    for (auto _ : state) {
        f.rewind_recordings(nframes);
        engine_process_period(f.engine, nframes, &f.io);
        midi_out_clear(f.midi_out);
        keep(f);
    }
}

void BM_Period_64PadNotes(benchmark::State& state) { sixty_four_notes(state, false); }
void BM_Period_64MappedNotes(benchmark::State& state) { sixty_four_notes(state, true); }

// Every clip overdubs: each frame plays the loop and writes loop x feedback + input back, first
// into a spare layer (the first pass: a loop is 48000 frames and more, 187 periods and more), then
// in place. The measured periods hold both, in proportion to how long the run is.
void BM_Period_64Overdubbing(benchmark::State& state) {
    jack_nframes_t nframes = static_cast<jack_nframes_t>(state.range(0));
    PeriodFixture f(nframes);
    if (engine_set_overdub_layers(f.engine, OVERDUB_MAX_LAYERS) != 0) abort();
    engine_set_feedback(f.engine, 0.5);
    for (int clip = 0; clip < NUM_CLIPS; clip++) {
        f.set_looping(clip);
        engine_submit_command(f.engine, CMD_TOGGLE_OVERDUB, clip, 0);
    }
    engine_process_period(f.engine, nframes, &f.io);
    run_periods(state, f, nframes);
}

}  // namespace

BENCHMARK(BM_Baseline_PlainSum)->Apply(looping_args);
BENCHMARK(BM_Period_Looping)->Apply(looping_args);
BENCHMARK(BM_Period_LoopingMixerRampingWithMaster)->Args({64, NUM_CLIPS})->Args({256, NUM_CLIPS})->Args({1024, NUM_CLIPS});
BENCHMARK(BM_Period_LoopingScreenWatched)->Args({256, NUM_CLIPS})->Args({256, 0});
BENCHMARK(BM_Period_8Recording56Looping)->Args({256, NUM_CLIPS});
BENCHMARK(BM_Period_32PadNotesAndClockTick)->Args({256, NUM_CLIPS});
BENCHMARK(BM_Period_SceneTriggerAndReset)->Args({256, NUM_CLIPS});
BENCHMARK(BM_Period_LightsFullRefreshAnd32Changes)->Args({256, NUM_CLIPS});
BENCHMARK(BM_Period_SceneOnTheBeatMidPeriod)->Args({256, NUM_CLIPS});
BENCHMARK(BM_Period_64PadNotes)->Args({256, NUM_CLIPS});
BENCHMARK(BM_Period_64MappedNotes)->Args({256, NUM_CLIPS});
BENCHMARK(BM_Period_64Overdubbing)->Args({256, NUM_CLIPS});

BENCHMARK_MAIN();

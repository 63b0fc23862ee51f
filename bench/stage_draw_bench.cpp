// Cost of one redraw of the grid's stage view at 120 x 40, the size the JACK comparison runs it
// at, on a curses screen over /dev/null (so the terminal's own work is left out): the view's
// writer builds its bytes and counts them ("bytes", per redraw) but writes nothing. Between two
// timed redraws the engine runs 40 ms of periods without a server, the view's shortest wait (while
// meters move): what moves on the screen moves as it does under a server.
//   BM_StageDraw_AfterKey        the redraw after a key: the whole view built, the terminal repainted
//   BM_StageDraw_Timed/0/0       the timed redraw, every clip empty, silence: nothing moves
//   BM_StageDraw_Timed/64/0      64 clips looping, the transport playing: loop positions and beats
//   BM_StageDraw_Timed/64/1      the same with a burst on every input once a second: meters falling

#include <benchmark/benchmark.h>
#include <curses.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "period_fixture.h"
#include "tui.h"
#include "tui_internal.h"

namespace {

constexpr int SCREEN_LINES = 40;
constexpr int SCREEN_COLUMNS = 120;
constexpr jack_nframes_t PERIOD = 256;
// The stage view's wait between timed redraws, in frames at 48 kHz.
constexpr jack_nframes_t FRAMES_PER_REDRAW = BENCH_SAMPLE_RATE * 40 / 1000;

struct StageScreen {
    FILE* out = fopen("/dev/null", "w");
    FILE* in = fopen("/dev/null", "r");
    SCREEN* screen = nullptr;

    explicit StageScreen(Engine* engine) {
        if (!out || !in) abort();
        screen = newterm("xterm-256color", out, in);
        if (!screen) abort();
        set_term(screen);
        resizeterm(SCREEN_LINES, SCREEN_COLUMNS);
        tui_set_stage_view(true);
        tui_open(engine);
        tui_draw();
    }
    ~StageScreen() {
        tui_cleanup();
        delscreen(screen);
        tui_set_stage_view(false);
        fclose(out);
        fclose(in);
    }
    StageScreen(const StageScreen&) = delete;
    StageScreen& operator=(const StageScreen&) = delete;
};

void set_inputs(PeriodFixture& f, float level) {
    for (auto& input : f.inputs) {
        for (float& sample : input) sample = level;
    }
}

// The periods of one wait; `burst` puts a level of -6 dBFS on every input in the first period of
// every 25th wait (once a second), silence otherwise.
void run_periods_between_redraws(PeriodFixture& f, jack_nframes_t* carried, bool burst, int redraw) {
    *carried += FRAMES_PER_REDRAW;
    bool first = true;
    while (*carried >= PERIOD) {
        if (burst) set_inputs(f, first && redraw % 25 == 0 ? 0.5f : 0.0f);
        engine_process_period(f.engine, PERIOD, &f.io);
        *carried -= PERIOD;
        first = false;
    }
}

void BM_StageDraw_AfterKey(benchmark::State& state) {
    PeriodFixture f(PERIOD);
    for (int clip = 0; clip < NUM_CLIPS; clip++) f.set_looping(clip);
    StageScreen screen(f.engine);
    for (auto _ : state) tui_draw();
}

void BM_StageDraw_Timed(benchmark::State& state) {
    int loops = static_cast<int>(state.range(0));
    bool bursts = state.range(1) != 0;
    PeriodFixture f(PERIOD);
    set_inputs(f, 0.0f);
    for (int clip = 0; clip < loops; clip++) f.set_looping(clip);
    StageScreen screen(f.engine);
    if (loops > 0) engine_transport_play(f.engine);
    // As in the program on its own terminal: nothing else writes to the screen, so no repaint once
    // a second.
    tui::stray_output_set_unseen(false);
    jack_nframes_t carried = 0;
    int redraw = 0;
    size_t bytes_before = tui::terminal_bytes_sent();
    for (auto _ : state) {
        run_periods_between_redraws(f, &carried, bursts, redraw++);
        auto start = std::chrono::steady_clock::now();
        tui::draw_grid(false);
        std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(spent.count());
    }
    // What a redraw sends the terminal, on average.
    state.counters["bytes"] = benchmark::Counter(static_cast<double>(tui::terminal_bytes_sent() - bytes_before),
                                                 benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(BM_StageDraw_AfterKey)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StageDraw_Timed)
    ->Args({0, 0})
    ->Args({64, 0})
    ->Args({64, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

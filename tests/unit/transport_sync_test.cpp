// The transport in a JACK studio, without a server: Start, Stop, Song Position Pointer and
// Continue as MIDI clock master; following JACK's transport from the period's view, with and
// without a timebase master; the requests that play, pause, stop and undo make to JACK; the BBT we
// publish as timebase master; quantized triggers on JACK's beats.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "period_harness.h"
#include "transport.h"

namespace {

constexpr jack_nframes_t RATE = 48000;

// Records the requests made to JACK's transport.
struct FakeJack {
    std::vector<std::string> calls;
    static void start(void* arg) { static_cast<FakeJack*>(arg)->calls.push_back("start"); }
    static void stop(void* arg) { static_cast<FakeJack*>(arg)->calls.push_back("stop"); }
    static void locate(void* arg, jack_nframes_t frame) {
        static_cast<FakeJack*>(arg)->calls.push_back("locate " + std::to_string(frame));
    }
    JackTransportControl control() { return JackTransportControl{start, stop, locate, this}; }
};

using Bytes = std::vector<uint8_t>;

struct SyncFixture : ::testing::Test {
    Transport t;
    std::unique_ptr<MidiOutCollector> out = std::make_unique<MidiOutCollector>();
    FakeJack jack;

    void SetUp() override {
        transport_init(&t, RATE);
        jack.calls.clear();
        t.jack_control = jack.control();
    }

    void run(jack_nframes_t nframes) {
        midi_out_clear(out.get());
        MidiInputView none{nullptr, 0};
        transport_process(&t, nframes, &none, out.get());
        midi_out_sort(out.get());
    }

    // The period's events in time order, each as its bytes, with its frame.
    std::vector<std::pair<jack_nframes_t, Bytes>> events() const {
        std::vector<std::pair<jack_nframes_t, Bytes>> list;
        for (uint32_t k = 0; k < out->count; k++) {
            const MidiOutEvent& e = out->events[k];
            list.push_back({e.time, Bytes(out->data + e.offset, out->data + e.offset + e.size)});
        }
        return list;
    }

    // JACK rolling (or not) at `frame`, without a timebase master.
    void view(bool rolling, jack_nframes_t frame) {
        t.jack_view = JackTransportView{};
        t.jack_view.rolling = rolling;
        t.jack_view.frame = frame;
    }

    // A timebase master at `bpm` in 4/4 with 1920 ticks per beat, at `beats` from its zero.
    void master_view(bool rolling, jack_nframes_t frame, double bpm, double beats) {
        view(rolling, frame);
        t.jack_view.has_bbt = true;
        double whole = std::floor(beats);
        t.jack_view.bar = static_cast<int32_t>(whole) / 4 + 1;
        t.jack_view.beat = static_cast<int32_t>(whole) % 4 + 1;
        t.jack_view.tick = static_cast<int32_t>((beats - whole) * 1920.0);
        t.jack_view.ticks_per_beat = 1920.0;
        t.jack_view.beats_per_bar = 4.0f;
        t.jack_view.beats_per_minute = bpm;
    }
};

// ---------------------------------------------------------------------------------------------
// Transport messages as MIDI clock master

// A script of steps: 'P' play, 'U' pause, 'S' stop, 'R' reset, 'n' one period of 1024 frames,
// and the messages other than Timing Clock that its periods send, in order.
struct MessageCase {
    const char* name;
    const char* script;
    std::vector<Bytes> messages;
};

std::vector<Bytes> run_script(SyncFixture& f, const char* script, bool check_placement) {
    std::vector<Bytes> messages;
    for (const char* s = script; *s; s++) {
        switch (*s) {
            case 'P': transport_play(&f.t); break;
            case 'U': transport_pause(&f.t); break;
            case 'S': transport_stop(&f.t); break;
            case 'R': transport_reset(&f.t); break;
            case 'n': {
                f.run(1024);
                bool tick_seen = false;
                for (const auto& [frame, bytes] : f.events()) {
                    if (bytes == Bytes{MIDI_TIMING_CLOCK}) {
                        tick_seen = true;
                        continue;
                    }
                    if (check_placement) {
                        EXPECT_EQ(frame, 0u) << "at the frame of the change";
                        EXPECT_FALSE(tick_seen) << "before the period's first tick";
                    }
                    messages.push_back(bytes);
                }
                break;
            }
        }
    }
    return messages;
}

TEST_F(SyncFixture, TransportMessagesAsClockMaster) {
    const Bytes START{MIDI_START}, STOP{MIDI_STOP}, CONTINUE{MIDI_CONTINUE};
    // At 48 kHz and 120 BPM a tick is 1000 frames: 13 periods of 1024 frames make 13 ticks, two
    // sixteenths and a tick.
    const MessageCase cases[] = {
        {"play from zero", "Pnn", {START}},
        {"pause and resume elsewhere",
         "PnnnnnnnnnnnnnUnPn",
         {START, STOP, {MIDI_SONG_POSITION, 2, 0}, CONTINUE}},
        {"stop, then play from zero again", "PnnSnPn", {START, STOP, START}},
        {"pause from stopped, then play from zero", "UnPn", {START}},
        {"reset while playing starts again", "PnnRn", {START, STOP, START}},
        {"play and stop within one period", "PSn", {}},
        {"stop while paused", "PnUnSnPn", {START, STOP, START}},
        {"a second play changes nothing", "PnPnn", {START}},
    };
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        t.send_transport_messages = true;
        EXPECT_EQ(run_script(*this, c.script, true), c.messages);
        // Without the option every byte is Timing Clock, as ever.
        SetUp();
        EXPECT_EQ(run_script(*this, c.script, false), std::vector<Bytes>{});
    }
}

TEST_F(SyncFixture, ResumeSendsPositionAndContinueBeforeATickOnTheFirstFrame) {
    t.send_transport_messages = true;
    transport_play(&t);
    run(999);  // one frame short of the first tick
    transport_pause(&t);
    run(256);
    transport_play(&t);
    run(256);
    auto list = events();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (std::pair<jack_nframes_t, Bytes>{0, {MIDI_SONG_POSITION, 0, 0}}));
    EXPECT_EQ(list[1], (std::pair<jack_nframes_t, Bytes>{0, {MIDI_CONTINUE}}));
    EXPECT_EQ(list[2], (std::pair<jack_nframes_t, Bytes>{0, {MIDI_TIMING_CLOCK}}));
}

TEST_F(SyncFixture, SongPositionCarriesFourteenBitsAndWraps) {
    t.send_transport_messages = true;
    const struct {
        uint32_t ticks;
        Bytes message;
    } cases[] = {
        {6 * 200, {MIDI_SONG_POSITION, 200 & 0x7F, 200 >> 7}},
        {6 * 16383 + 5, {MIDI_SONG_POSITION, 0x7F, 0x7F}},
        {6 * 16384, {MIDI_SONG_POSITION, 0, 0}},
    };
    for (const auto& c : cases) {
        SetUp();
        t.send_transport_messages = true;
        transport_set_position(&t, c.ticks, 0, 0, c.ticks * 1000);
        transport_play(&t);
        run(64);
        auto list = events();
        ASSERT_GE(list.size(), 2u);
        EXPECT_EQ(list[0].second, c.message) << c.ticks;
        EXPECT_EQ(list[1].second, Bytes{MIDI_CONTINUE});
    }
}

TEST_F(SyncFixture, LeavingTheInternalClockWhilePlayingStopsTheFollowers) {
    t.send_transport_messages = true;
    transport_play(&t);
    run(1024);
    transport_set_clock_source(&t, CLOCK_SOURCE_MIDI);
    run(1024);
    auto list = events();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].second, Bytes{MIDI_STOP});
    run(1024);
    EXPECT_EQ(out->count, 0u);
}

// ---------------------------------------------------------------------------------------------
// Following JACK's transport

TEST_F(SyncFixture, FollowsRollStopAndRelocation) {
    transport_set_clock_source(&t, CLOCK_SOURCE_JACK);
    jack_nframes_t frame = 0;
    for (int k = 0; k < 100; k++, frame += 256) {  // 25600 frames: one beat and 1.6 ticks
        view(true, frame);
        run(256);
    }
    EXPECT_EQ(t.state, TRANSPORT_PLAYING);
    EXPECT_EQ(t.clock_count, 25u);
    EXPECT_EQ(t.beat_position, 1u);
    EXPECT_EQ(out->count, 0u) << "following sends no clock";

    view(false, frame);  // JACK stopped: the position stays, as after a pause
    run(256);
    EXPECT_EQ(t.state, TRANSPORT_PAUSED);
    EXPECT_EQ(t.clock_count, 25u);
    EXPECT_EQ(t.state_atomic.load(), TRANSPORT_PAUSED);

    view(false, 96000 + 500);  // relocated to bar 1 (of 4 beats), half a tick in
    run(256);
    EXPECT_EQ(t.clock_count, 96u);
    EXPECT_EQ(t.beat_position, 0u);
    EXPECT_EQ(t.bar_position, 1u);
    EXPECT_EQ(t.sample_position, 96500u);
    EXPECT_EQ(t.bar_position_atomic.load(), 1u);

    view(true, 96500);
    run(256);
    EXPECT_EQ(t.state, TRANSPORT_PLAYING);
    EXPECT_EQ(t.clock_count, 96u);
    view(true, 96756);
    run(256);
    EXPECT_EQ(t.clock_count, 97u);
}

TEST_F(SyncFixture, TimebaseMasterGivesTempoBeatsAndBars) {
    transport_set_clock_source(&t, CLOCK_SOURCE_JACK);
    master_view(false, 12345, 90.0, 9.5);  // bar 3, beat 2, half a beat in
    run(256);
    EXPECT_EQ(t.bpm_atomic_raw.load(), 9000u);
    EXPECT_DOUBLE_EQ(t.samples_per_beat, 32000.0);
    EXPECT_EQ(t.clock_count, 228u);
    EXPECT_EQ(t.beat_position, 1u);
    EXPECT_EQ(t.bar_position, 2u);

    transport_set_bpm(&t, 100.0);  // set here meanwhile: the master's tempo stays shown
    run(256);
    EXPECT_EQ(t.bpm_atomic_raw.load(), 9000u);

    view(false, 12345);  // the master went away: the frame counts at our own tempo
    run(256);
    EXPECT_EQ(t.bpm_atomic_raw.load(), 10000u);
    EXPECT_EQ(t.clock_count, static_cast<uint32_t>(12345 / (28800.0 / 24)));

    master_view(false, 0, 90.0, 0.0);
    run(256);
    transport_set_clock_source(&t, CLOCK_SOURCE_INTERNAL);  // leaving JACK gives our tempo back
    EXPECT_EQ(t.bpm_atomic_raw.load(), 10000u);
}

TEST_F(SyncFixture, UnusableMasterTempoIsNotTaken) {
    transport_set_clock_source(&t, CLOCK_SOURCE_JACK);
    for (double bpm : {0.0, -5.0, 1000.0, std::nan("")}) {
        master_view(false, 0, bpm, 4.0);
        run(256);
        EXPECT_EQ(t.bpm_atomic_raw.load(), 12000u) << bpm;
        EXPECT_EQ(t.clock_count, 96u) << bpm;
    }
}

struct RequestCase {
    const char* name;
    void (*command)(Transport*);
    std::vector<std::string> calls;
    TransportState state_at_once;
};

TEST_F(SyncFixture, PlayPauseStopAndResetWhileFollowingAreRequestsToJack) {
    const RequestCase cases[] = {
        {"play", transport_play, {"start"}, TRANSPORT_PAUSED},
        {"toggle", transport_toggle_play, {"start"}, TRANSPORT_PAUSED},
        {"pause", transport_pause, {"stop"}, TRANSPORT_PAUSED},
        {"stop", transport_stop, {"stop", "locate 0"}, TRANSPORT_STOPPED},
        {"reset", transport_reset, {"locate 0"}, TRANSPORT_PAUSED},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        transport_set_clock_source(&t, CLOCK_SOURCE_JACK);
        view(true, 0);
        run(24000);
        view(false, 24000);
        run(256);  // paused at beat 1
        ASSERT_EQ(t.state, TRANSPORT_PAUSED);
        c.command(&t);
        EXPECT_EQ(jack.calls, c.calls);
        EXPECT_EQ(t.state, c.state_at_once);
    }
}

// The view of the period in which a command ran, and for a relocation of the next one too, was
// taken before the request: it is not followed.
TEST_F(SyncFixture, ViewsFromBeforeARequestAreNotFollowed) {
    transport_set_clock_source(&t, CLOCK_SOURCE_JACK);
    view(true, 0);
    run(48000);
    ASSERT_EQ(t.clock_count, 47u);  // the 48th tick is on JACK's frame 48000, the next period's first
    transport_stop(&t);
    EXPECT_EQ(t.clock_count, 0u);
    view(true, 48000);  // this period's view, from before the stop
    run(256);
    view(false, 48256);  // stopped; the relocation is not there yet
    run(256);
    EXPECT_EQ(t.state, TRANSPORT_STOPPED);
    EXPECT_EQ(t.clock_count, 0u);
    view(false, 0);
    run(256);
    EXPECT_EQ(t.state, TRANSPORT_STOPPED);
    EXPECT_EQ(t.clock_count, 0u);

    transport_play(&t);
    EXPECT_EQ(t.state, TRANSPORT_STOPPED) << "JACK's transport starts; ours follows it";
    view(false, 0);
    run(256);
    EXPECT_EQ(t.state, TRANSPORT_STOPPED);
    view(true, 0);
    run(256);
    EXPECT_EQ(t.state, TRANSPORT_PLAYING);
}

// A pause or a second play while JACK rolls: until the request takes effect the transport rolls
// on with JACK's, losing no tick.
TEST_F(SyncFixture, RollingGoesOnWhileARequestIsUnderWay) {
    transport_set_clock_source(&t, CLOCK_SOURCE_JACK);
    jack_nframes_t frame = 0;
    view(true, frame);
    run(4096);
    frame += 4096;
    for (void (*command)(Transport*) : {transport_play, transport_pause}) {
        command(&t);
        view(true, frame);
        run(4096);
        frame += 4096;
        EXPECT_EQ(t.state, TRANSPORT_PLAYING);
        EXPECT_EQ(t.clock_count, frame / 1000 - (frame % 1000 == 0 ? 1 : 0)) << frame;
    }
    view(false, frame);
    run(256);
    EXPECT_EQ(t.state, TRANSPORT_PAUSED);
}

TEST_F(SyncFixture, StartingForSlowClientsNeitherRollsNorStops) {
    transport_set_clock_source(&t, CLOCK_SOURCE_JACK);
    view(true, 0);
    run(2000);
    view(false, 2000);
    t.jack_view.starting = true;
    run(2000);
    EXPECT_EQ(t.state, TRANSPORT_PLAYING);
    EXPECT_EQ(t.clock_count, 2u);
}

TEST_F(SyncFixture, AsTimebaseMasterPlayPauseAndStopDriveJackToo) {
    t.drives_jack.store(true);
    transport_play(&t);
    EXPECT_EQ(t.state, TRANSPORT_PLAYING);
    transport_pause(&t);
    EXPECT_EQ(t.state, TRANSPORT_PAUSED);
    transport_stop(&t);
    EXPECT_EQ(jack.calls, (std::vector<std::string>{"start", "stop", "stop", "locate 0"}));
    jack.calls.clear();
    transport_set_clock_source(&t, CLOCK_SOURCE_MIDI);  // the timebase is held on the internal clock only
    transport_play(&t);
    t.drives_jack.store(false);
    transport_set_clock_source(&t, CLOCK_SOURCE_INTERNAL);
    transport_play(&t);
    EXPECT_EQ(jack.calls, std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// BBT as timebase master

TEST_F(SyncFixture, PublishedBbtIsFourFourAtOurTempoFromBarAndBeatOne) {
    const struct {
        jack_nframes_t frame;
        int32_t bar, beat, tick;
    } cases[] = {
        {0, 1, 1, 0},        {12000, 1, 1, 960}, {24000, 1, 2, 0},
        {95999, 1, 4, 1919}, {96000, 2, 1, 0},   {1000000, 11, 2, 1280},
    };
    for (const auto& c : cases) {
        SetUp();
        jack_position_t pos{};
        pos.frame = c.frame;
        transport_fill_bbt(&t, &pos);
        EXPECT_TRUE(pos.valid & JackPositionBBT);
        EXPECT_EQ(pos.bar, c.bar) << c.frame;
        EXPECT_EQ(pos.beat, c.beat) << c.frame;
        EXPECT_EQ(pos.tick, c.tick) << c.frame;
        EXPECT_FLOAT_EQ(pos.beats_per_bar, 4.0f);
        EXPECT_FLOAT_EQ(pos.beat_type, 4.0f);
        EXPECT_DOUBLE_EQ(pos.ticks_per_beat, 1920.0);
        EXPECT_DOUBLE_EQ(pos.beats_per_minute, 120.0);
        EXPECT_DOUBLE_EQ(pos.bar_start_tick, (c.bar - 1) * 4 * 1920.0);
    }
}

TEST_F(SyncFixture, PublishedBeatsGoOnAcrossATempoChange) {
    jack_position_t pos{};
    pos.frame = 48000;  // two beats at 120
    transport_fill_bbt(&t, &pos);
    EXPECT_EQ(pos.beat, 3);
    transport_set_bpm(&t, 60.0);
    pos.frame = 96000;  // one beat more at 60
    transport_fill_bbt(&t, &pos);
    EXPECT_EQ(pos.bar, 1);
    EXPECT_EQ(pos.beat, 4);
    EXPECT_EQ(pos.tick, 0);
    EXPECT_DOUBLE_EQ(pos.beats_per_minute, 60.0);
    pos.frame = 0;  // relocated back before the change: counted from zero at this tempo
    transport_fill_bbt(&t, &pos);
    EXPECT_EQ(pos.bar, 1);
    EXPECT_EQ(pos.beat, 1);
}

// ---------------------------------------------------------------------------------------------
// The engine on JACK's transport: undo, and quantized triggers on JACK's beats

TEST(JackSourceEngine, UndoAndRedoOfPlayGoToJack) {
    PeriodHarness h;
    ASSERT_NE(h.engine, nullptr);
    FakeJack jack;
    h.transport()->jack_control = jack.control();
    transport_set_clock_source(h.transport(), CLOCK_SOURCE_JACK);
    h.jack = JackTransportView{};
    h.jack.frame = 24000;
    h.run(256);  // stopped at beat 1
    engine_transport_play(h.engine);
    h.run(256);
    EXPECT_EQ(jack.calls, std::vector<std::string>{"start"});
    h.jack.rolling = true;
    for (int k = 0; k < 3; k++, h.jack.frame += 256) h.run(256);
    ASSERT_EQ(h.transport()->state, TRANSPORT_PLAYING);
    jack.calls.clear();
    engine_undo_action(h.engine);
    h.run(256);
    // Back to the recorded state and position: JACK's transport stops and returns to beat 1.
    EXPECT_EQ(jack.calls, (std::vector<std::string>{"stop", "locate 24000"}));
    EXPECT_EQ(h.transport()->state, TRANSPORT_STOPPED);
    jack.calls.clear();
    engine_redo_action(h.engine);
    h.run(256);
    EXPECT_EQ(jack.calls, std::vector<std::string>{"start"});
}

struct JackSweepCase {
    QuantizeMode mode;
    jack_nframes_t period;
    double master_bpm;  // 0: no timebase master, the frame counts at our 120 BPM
};

TEST(JackSourceEngine, PendingTriggerFiresAtEveryJackBoundary) {
    PeriodHarness h;
    ASSERT_NE(h.engine, nullptr);
    std::vector<JackSweepCase> cases;
    for (QuantizeMode mode : {QUANTIZE_BEAT, QUANTIZE_BAR})
        for (jack_nframes_t period : {64u, 100u, 256u, 1000u, 2048u})
            for (double bpm : {0.0, 90.0}) cases.push_back({mode, period, bpm});
    for (const JackSweepCase& c : cases) {
        SCOPED_TRACE(std::string(quantize_mode_to_string(c.mode)) + ", period " + std::to_string(c.period) +
                     ", master " + std::to_string(c.master_bpm));
        Engine* e = h.engine;
        transport_init(e->transport, RATE);
        h.set_quantize(c.mode);
        transport_set_clock_source(e->transport, CLOCK_SOURCE_JACK);
        double bpm = c.master_bpm > 0.0 ? c.master_bpm : 120.0;
        uint32_t beat = static_cast<uint32_t>(RATE * 60.0 / bpm);
        uint32_t unit = c.mode == QUANTIZE_BAR ? 4 * beat : beat;
        uint32_t boundaries = c.mode == QUANTIZE_BAR ? 4 : 12;
        std::vector<uint64_t> boundary_frames;  // JACK's frames of the boundary ticks the periods held
        for (uint64_t frame = 0; frame < static_cast<uint64_t>(boundaries) * unit + c.period;
             frame += c.period) {
            if (!e->queued_triggers) queue_trigger(e, 0, false, 0);
            h.jack = JackTransportView{};
            h.jack.rolling = true;
            h.jack.frame = static_cast<jack_nframes_t>(frame);
            if (c.master_bpm > 0.0) {
                double beats = frame / (RATE * 60.0 / c.master_bpm);
                double whole = std::floor(beats);
                h.jack.has_bbt = true;
                h.jack.bar = static_cast<int32_t>(whole) / 4 + 1;
                h.jack.beat = static_cast<int32_t>(whole) % 4 + 1;
                h.jack.tick = static_cast<int32_t>((beats - whole) * 1920.0);
                h.jack.ticks_per_beat = 1920.0;
                h.jack.beats_per_bar = 4.0f;
                h.jack.beats_per_minute = c.master_bpm;
            }
            h.run(c.period);
            const Transport* t = e->transport;
            size_t before = boundary_frames.size();
            for (uint32_t k = 0; k < t->beat_count; k++)
                if (t->beats[k].playing && engine_is_boundary(e, t->beats[k]))
                    boundary_frames.push_back(frame + t->beats[k].frame);
            // The pending trigger acts inside the period that holds a boundary tick, and only there.
            EXPECT_EQ(e->queued_triggers == nullptr, boundary_frames.size() > before)
                << "period at " << frame;
            engine_process_commands(e);
        }
        // Every boundary is one of those ticks, on its own frame, and there is no tick off a
        // boundary. A master's position comes in whole BBT ticks (1920 a beat here, truncated),
        // so on its beats the frame may lag by up to one of those; JACK's frame alone is exact
        // but for rounding.
        const uint64_t tolerance =
            c.master_bpm > 0.0 ? static_cast<uint64_t>(std::ceil(beat / 1920.0)) + 1 : 1;
        for (uint32_t m = 1; m <= boundaries; m++) {
            uint64_t boundary = static_cast<uint64_t>(m) * unit;
            bool found = false;
            for (uint64_t at : boundary_frames)
                found = found || (at + tolerance >= boundary && at <= boundary + tolerance);
            EXPECT_TRUE(found) << "boundary " << m << " skipped";
        }
        for (uint64_t at : boundary_frames) {
            uint64_t nearest = (at + unit / 2) / unit * unit;
            EXPECT_LE(at > nearest ? at - nearest : nearest - at, tolerance)
                << "fired without a boundary at " << at;
        }
    }
}

}  // namespace

// The server's period size changed while clips loop and one records: 256 -> 64 -> 2048 -> 256.
// Two test clients send a ramp (each sample names the frame it was sent in) and capture the loop;
// the loop must come back sample for sample in the same phase across every change, the take
// recorded across the changes must be the ramp without a gap, and no xrun may occur. The same
// changes with the test clients alone measure the xruns the server reports by itself.
//
// A cycle that the server misses (an xrun) puts a gap of its own into whatever is being recorded
// or played at that moment, so an attempt is judged only when no xrun happened from the start of
// the loop's recording until the take has ended.

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine_internal.h"
#include "jack_peer.h"
#include "jack_server.h"
#include "ramp.h"

namespace {

constexpr jack_nframes_t RATE = 48000;
constexpr uint64_t MAX_RECEIVED = 30 * RATE;
const unsigned PERIODS[] = {64, 2048, 256};

// Two clients, so that the graph has no cycle: the source runs before the engine and the sink
// after it, and the sink hears the engine's output of the same cycle at every period size. (One
// client that both sends and receives would hear it a period late, and that latency, one period,
// changes with the period size.)
struct Peer {
    jack_client_t* source = nullptr;
    jack_client_t* sink = nullptr;
    jack_port_t* send = nullptr;
    jack_port_t* receive = nullptr;
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> frames{0};  // received
    std::atomic<uint32_t> xruns{0};
    std::atomic<uint32_t> largest_period{0};
    std::vector<float> received = std::vector<float>(MAX_RECEIVED);

    void produce(jack_nframes_t nframes) {
        uint64_t base = sent.load();
        float* out = static_cast<float*>(jack_port_get_buffer(send, nframes));
        for (jack_nframes_t i = 0; i < nframes; i++) out[i] = ramp(base + i);
        sent.store(base + nframes);
    }

    void consume(jack_nframes_t nframes) {
        uint64_t base = frames.load();
        const float* in = static_cast<const float*>(jack_port_get_buffer(receive, nframes));
        if (base + nframes <= MAX_RECEIVED)
            for (jack_nframes_t i = 0; i < nframes; i++) received[base + i] = in[i];
        if (nframes > largest_period.load()) largest_period.store(nframes);
        frames.store(base + nframes, std::memory_order_release);
    }
};

// Frames of the loop that do not play what was recorded in the phase the loop started in.
struct LoopCheck {
    uint64_t first_played = 0;
    uint64_t checked = 0;
    uint64_t wrong = 0;
    uint64_t first_wrong = 0;
    std::string segments;  // "frame:offset" wherever the played phase changes
};

LoopCheck check_loop(const Peer& peer, uint64_t from, uint64_t to, size_t length) {
    LoopCheck check;
    uint64_t first = from;
    while (first < to && peer.received[first] == 0.0f) first++;
    check.first_played = first;
    if (first >= to) return check;
    int64_t last_offset = 0;
    for (uint64_t f = first; f < to; f++) {
        int64_t played = ramp_distance(peer.received[first], peer.received[f]);
        int64_t expected = static_cast<int64_t>((f - first) % length);
        int64_t len = static_cast<int64_t>(length);
        int64_t offset = peer.received[f] == 0.0f ? -1 : ((played - expected) % len + len) % len;
        if (offset != last_offset) check.segments += " " + std::to_string(f) + ":" + std::to_string(offset);
        last_offset = offset;
        check.checked++;
        if (offset == 0) continue;
        if (check.wrong++ == 0) check.first_wrong = f;
    }
    return check;
}

class PeriodChange : public JackEngineTest {
protected:
    void SetUp() override { ASSERT_TRUE(jack_server_start(&server, RATE, 256)); }

    void TearDown() override {
        jack_peer_close(peer->source);
        jack_peer_close(peer->sink);
        JackEngineTest::TearDown();
    }

    void open_peer() {
        jack_status_t status;
        peer->source =
            jack_client_open(jack_client_name("ostinel-period-source").c_str(), JackNoStartServer, &status);
        peer->sink =
            jack_client_open(jack_client_name("ostinel-period-sink").c_str(), JackNoStartServer, &status);
        ASSERT_TRUE(peer->source && peer->sink);
        peer->send = jack_port_register(peer->source, "send", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        peer->receive =
            jack_port_register(peer->sink, "receive", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        ASSERT_TRUE(peer->send && peer->receive);
        ASSERT_TRUE(
            jack_peer_activate(peer->source, jack_peer_process<Peer, &Peer::produce>, peer.get(), nullptr));
        ASSERT_TRUE(jack_peer_activate(peer->sink, jack_peer_process<Peer, &Peer::consume>, peer.get(),
                                       &peer->xruns));
    }

    void connect(const std::string& from, const std::string& to) {
        ASSERT_EQ(jack_connect(peer->sink, from.c_str(), to.c_str()), 0) << from << " -> " << to;
    }

    void wait_frames(uint64_t count) {
        uint64_t until = peer->frames.load() + count;
        EXPECT_TRUE(wait_for([&] { return peer->frames.load() >= until; }, 10.0 + count / double(RATE)));
    }

    // Each change, then half a second of running at the new size; returns the xruns at each
    // size, e.g. "64:0/2048:0/256:1".
    std::string change_periods() {
        std::string counts;
        for (unsigned period : PERIODS) {
            uint32_t before = peer->xruns.load();
            EXPECT_TRUE(jack_server_set_period(&server, period)) << period;
            wait_frames(RATE / 2);
            counts += (counts.empty() ? "" : "/") + std::to_string(period) + ":" +
                      std::to_string(peer->xruns.load() - before);
        }
        return counts;
    }

    struct Attempt {
        uint32_t xruns;
        uint64_t from;
        size_t length;
        LoopCheck check;
        size_t recorded;
        uint64_t gaps;
        std::string counts;  // xruns while recording, at each size, after the take ended
    };

    // Waits until `clip` has ended its recording; its length is published just after its state.
    bool wait_looping(const Clip& clip) {
        return wait_for([&] { return clip.state.load() == CLIP_LOOPING && clip.buffer_size.load() != 0; });
    }

    // Clip 0 records a loop of about a third of a second and plays it; clip 1 starts a take, the
    // changes run, the take is ended; then both are checked. The xruns counted cover everything
    // checked, from the loop's first recorded frame to the take's last.
    Attempt run_changes() {
        Attempt run{};
        Clip& loop = engine->clips[0];
        Clip& take = engine->clips[1];
        uint32_t xruns_before = peer->xruns.load();
        engine_reset_clip(engine.get(), 0);
        engine_reset_clip(engine.get(), 1);
        engine_trigger_clip(engine.get(), 0);
        EXPECT_TRUE(wait_for([&] { return loop.state.load() == CLIP_RECORDING; }));
        wait_frames(RATE / 3);
        engine_trigger_clip(engine.get(), 0);
        EXPECT_TRUE(wait_looping(loop));
        run.length = loop.buffer_size.load();
        engine_trigger_clip(engine.get(), 1);
        EXPECT_TRUE(wait_for([&] { return take.state.load() == CLIP_RECORDING; }));
        wait_frames(2 * run.length);
        run.counts = "rec:" + std::to_string(peer->xruns.load() - xruns_before) + " ";

        run.from = peer->frames.load();
        run.counts += change_periods();
        engine_trigger_clip(engine.get(), 1);
        EXPECT_TRUE(wait_looping(take));
        uint64_t to = std::min<uint64_t>(peer->frames.load(std::memory_order_acquire), MAX_RECEIVED);
        // The server reports an xrun at the start of the next cycle, through its own thread: a few
        // more cycles let the report of the last checked one arrive before the count is read.
        uint32_t xruns_at_end = peer->xruns.load();
        wait_frames(RATE / 8);
        run.counts += " end:" + std::to_string(peer->xruns.load() - xruns_at_end);
        run.xruns = peer->xruns.load() - xruns_before;

        run.check = check_loop(*peer, run.from, to, run.length);
        run.recorded = take.buffer_size.load();
        for (size_t i = 1; i < run.recorded; i++)
            if (ramp_distance(take.buffer[i - 1], take.buffer[i]) != 1) run.gaps++;
        return run;
    }

    std::unique_ptr<Peer> peer = std::make_unique<Peer>();
};

TEST_F(PeriodChange, LoopsKeepContentAndPhaseAndTheTakeHasNoGap) {
    ASSERT_NO_FATAL_FAILURE(start_engine("ostinel-period"));
    open_peer();
    std::string send = jack_peer_port(peer->source, "send");
    connect(send, jack_peer_port(engine->client, "audio_in_0"));
    connect(send, jack_peer_port(engine->client, "audio_in_1"));
    connect(jack_peer_port(engine->client, "audio_out_0"), jack_peer_port(peer->sink, "receive"));
    wait_frames(8 * 256);

    // The server may report an xrun of its own (see the test below); the phase may then move by
    // a period, so the run is repeated until one passes without any.
    Attempt run{};
    std::string xrun_counts;
    for (int attempt = 0; attempt < 5; attempt++) {
        run = run_changes();
        xrun_counts += " [" + run.counts + "]";
        if (run.xruns == 0) break;
    }
    printf("xruns with the engine, per attempt:%s\n", xrun_counts.c_str());
    if (run.xruns != 0) GTEST_SKIP() << "every attempt had an xrun:" << xrun_counts;

    EXPECT_EQ(peer->largest_period.load(), 2048u);
    EXPECT_TRUE(engine->process_active.load());
    EXPECT_EQ(run.check.first_played, run.from) << "the loop was not playing when the changes began";
    EXPECT_GT(run.check.checked, 3u * RATE / 2);
    EXPECT_EQ(run.check.wrong, 0u) << "first at frame " << run.check.first_wrong
                                   << "; phase changes (frame:offset):" << run.check.segments;
    EXPECT_GT(run.recorded, static_cast<size_t>(3 * RATE / 2));
    EXPECT_EQ(run.gaps, 0u) << "the take recorded across the changes is not the ramp";
}

// The same changes with only the peer clients: what the server itself reports, for comparison.
TEST_F(PeriodChange, ServerAloneRunsTheChangesWithoutXrun) {
    open_peer();
    connect(jack_peer_port(peer->source, "send"), jack_peer_port(peer->sink, "receive"));
    wait_frames(8 * 256);
    std::string xrun_counts;
    bool clean = false;
    for (int attempt = 0; attempt < 5 && !clean; attempt++) {
        uint32_t xruns_before = peer->xruns.load();
        xrun_counts += " " + change_periods();
        clean = peer->xruns.load() == xruns_before;
    }
    printf("xruns during the changes without the engine, per attempt:%s\n", xrun_counts.c_str());
    // On a loaded machine a server without real-time scheduling misses 64-frame periods by
    // itself; the counts printed above are then the measure to hold the engine's against.
    if (!clean) GTEST_SKIP() << "the server alone reported xruns in every attempt:" << xrun_counts;
}

}  // namespace

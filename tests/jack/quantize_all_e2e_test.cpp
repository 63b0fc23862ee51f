// --quantize-all against a real server: line triggers sent mid-bar start and end a take on the
// frames of the bar ticks that Ostinel's own MIDI clock marks, the take whole bars long; and a
// fixed-length take that ends by itself on its bar tick.
// One peer plays the server's frame time as audio into the take; another records the frames of
// the clock ticks on midi_out.

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frame_peers.h"
#include "jack_peer.h"
#include "jack_server.h"
#include "process.h"
#include "wait.h"
#include "wav_files.h"
#include "work_dir.h"

namespace {

void pause_ms(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// A private server, the two peers, and `ostinel -i --quantize-all` with the frame peer playing into
// `column`'s input and the tick peer listening to midi_out.
class QuantizeAllE2e : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    void TearDown() override {
        process_cleanup(&child);
        frames.reset();
        ticks.reset();
        jack_server_stop(&server);
    }

    void start(const char* role, int column) {
        ASSERT_TRUE(jack_server_start(&server, 48000, 256));
        frames = std::make_unique<FramePeer>();
        ticks = std::make_unique<TickPeer>();
        ASSERT_TRUE(frames->open());
        ASSERT_TRUE(ticks->open());
        const std::string name = jack_client_name(role);
        ASSERT_TRUE(process_start_ostinel(&child, {"-i", "-n", name, "--quantize-all"}));
        ASSERT_TRUE(process_wait_for_output(&child, "> ", 20000)) << child.err;
        std::string input = name + ":audio_in_" + std::to_string(column);
        ASSERT_EQ(jack_connect(frames->client, jack_port_name(frames->out), input.c_str()), 0);
        ASSERT_EQ(jack_connect(ticks->client, (name + ":midi_out").c_str(), jack_port_name(ticks->in)), 0);
    }

    void quit() {
        process_send_line(&child, "quit");
        EXPECT_TRUE(process_wait_exit(&child, 20000));
        process_cleanup(&child);
    }

    // The saved take `file` of `length` frames begins on a bar tick and ends on the tick
    // `tick_count` ticks later.
    void expect_take_on_ticks(const char* file, size_t length, size_t tick_count) {
        WavContents take = read_wav(file);
        ASSERT_TRUE(take.ok);
        ASSERT_EQ(take.samples.size(), length);
        if (frames->xruns.load() > 0) GTEST_SKIP() << "the server had an xrun: its frames no longer time the take";
        expect_take_on_bar_ticks(take.samples, ticks->copy(), tick_count);
    }

    ScopedWorkDir dir;
    JackServer server;
    std::unique_ptr<FramePeer> frames;
    std::unique_ptr<TickPeer> ticks;
    ChildProcess child;
};

TEST_F(QuantizeAllE2e, LineTriggersMidBarStartAndEndTheTakeOnBarTicks) {
    ASSERT_NO_FATAL_FAILURE(start("ostinel-qall", 0));
    // 120 BPM: a bar is 96000 frames, 2 s. The triggers come about 0.7 s into a bar and 1 s into
    // the second bar after: the take runs from the bar tick after the first to the bar tick after
    // the second, two bars (a busy machine may make it three, never a part).
    process_send_line(&child, "quantize bar");
    process_send_line(&child, "play");
    pause_ms(700);
    process_send_line(&child, "trigger clip 0");
    pause_ms(4300);
    size_t from = child.out.size();
    process_send_line(&child, "trigger clip 0");
    const std::string saved = "Saved clip 0 to samples/clip_0.wav (";
    ASSERT_TRUE(process_wait_for_output(&child, " samples)\n", 10000, from)) << child.out << child.err;
    size_t at = child.out.find(saved, from);
    ASSERT_NE(at, std::string::npos) << child.out;
    size_t length = std::stoul(child.out.substr(at + saved.size()));
    EXPECT_EQ(length % 96000, 0u) << length;
    EXPECT_GE(length, 192000u);
    ASSERT_NO_FATAL_FAILURE(quit());
    expect_take_on_ticks("samples/clip_0.wav", length, length / 1000);
}

// A fixed-length take: at 128 BPM a take of four bars begun by a line trigger (waiting for its bar
// under --quantize-all) ends by itself after exactly 360000 frames, on a bar tick, and is saved.
TEST_F(QuantizeAllE2e, FixedLengthTakeEndsByItselfAfterFourBars) {
    ASSERT_NO_FATAL_FAILURE(start("ostinel-fixed", 2));
    process_send_line(&child, "bpm 128");
    process_send_line(&child, "quantize bar");
    process_send_line(&child, "length 4");
    ASSERT_TRUE(process_wait_for_output(&child, "Record length: 4 bars\n", 5000)) << child.out;
    process_send_line(&child, "play");
    pause_ms(500);
    process_send_line(&child, "trigger clip 2");
    ASSERT_TRUE(process_wait_for_output(&child, "Saved clip 2 to samples/clip_2.wav (360000 samples)\n", 20000))
        << child.out << child.err;
    ASSERT_NO_FATAL_FAILURE(quit());
    expect_take_on_ticks("samples/clip_2.wav", 360000, 4 * 96);
}

}  // namespace

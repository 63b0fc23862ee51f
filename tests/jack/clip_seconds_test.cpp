// --clip-seconds against a real server: the option's range, the banner's memory line, a take far
// longer than the default capacity kept whole through a session, and a refused allocation that
// ends the program before anything of it appears on the server.

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "jack_peer.h"
#include "jack_server.h"
#include "process.h"
#include "wait.h"
#include "wav_files.h"
#include "work_dir.h"

namespace {

using Args = std::vector<std::string>;

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ClipSecondsOption, RangeIsCheckedBeforeAnyServerIsAsked) {
    const std::string bad = "Clip length must be 1-600 seconds\n";
    const struct {
        Args args;
        int exit_code;
        std::string err;
    } cases[] = {
        {{"--clip-seconds", "0"}, 1, bad},     {{"--clip-seconds", "601"}, 1, bad},
        {{"--clip-seconds", "x"}, 1, bad},     {{"--clip-seconds=1.5"}, 1, bad},
        {{"--clip-seconds", "-1"}, 1, bad},    {{"--clip-seconds", "99999999999999999999"}, 1, bad},
        {{"--clip-seconds", "600", "-h"}, 0, ""}, {{"--clip-seconds=1", "-h"}, 0, ""},
    };
    const ProcessOptions no_server = {"", {"JACK_DEFAULT_SERVER=ostinel-nobody", "JACK_NO_START_SERVER=1"}};
    for (const auto& c : cases) {
        ChildProcess child;
        ASSERT_TRUE(process_run(&child, OSTINEL_BINARY, c.args, 10000, no_server));
        EXPECT_EQ(child.exit_code, c.exit_code) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_EQ(child.err, c.err) << c.args[0];
    }
}

// Plays a ramp (k / 1024 for k = 1 to 1000, over and over) into its output and counts the frames it played; records every port registered on
// the server while it runs.
struct RampPeer {
    jack_client_t* client = nullptr;
    jack_port_t* out = nullptr;
    std::atomic<uint64_t> frames{0};
    std::mutex lock;
    std::vector<std::string> registered;

    static float sample(uint64_t frame) { return static_cast<float>(frame % 1000 + 1) / 1024.0f; }

    void process(jack_nframes_t nframes) {
        float* buffer = static_cast<float*>(jack_port_get_buffer(out, nframes));
        uint64_t at = frames.load();
        for (jack_nframes_t i = 0; i < nframes; i++) buffer[i] = sample(at + i);
        frames.store(at + nframes);
    }

    static void on_registration(jack_port_id_t id, int registered, void* arg) {
        auto* peer = static_cast<RampPeer*>(arg);
        if (!registered) return;
        jack_port_t* port = jack_port_by_id(peer->client, id);
        if (!port) return;
        std::lock_guard<std::mutex> guard(peer->lock);
        peer->registered.push_back(jack_port_name(port));
    }

    bool open() {
        client = jack_client_open(jack_client_name("ramp").c_str(), JackNoStartServer, nullptr);
        if (!client) return false;
        out = jack_port_register(client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        jack_set_port_registration_callback(client, on_registration, this);
        return out && jack_peer_activate(client, jack_peer_process<RampPeer, &RampPeer::process>, this, nullptr);
    }

    bool registered_by(const std::string& client_name) {
        std::lock_guard<std::mutex> guard(lock);
        for (const std::string& name : registered)
            if (name.rfind(client_name + ":", 0) == 0) return true;
        return false;
    }

    ~RampPeer() { jack_peer_close(client); }
};

class ClipSecondsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(jack_server_start(&server, 48000, 1024));
        peer = std::make_unique<RampPeer>();
        ASSERT_TRUE(peer->open());
    }
    void TearDown() override {
        process_cleanup(&child);
        peer.reset();
        jack_server_stop(&server);
    }

    void start(const Args& extra) {
        Args args = {"-i", "-n", name};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(process_start_ostinel(&child, args));
        ASSERT_TRUE(process_wait_for_output(&child, "> ", 20000)) << child.out << child.err;
    }

    void quit() {
        process_send_line(&child, "quit");
        ASSERT_TRUE(process_wait_exit(&child, 20000));
        EXPECT_EQ(child.exit_code, 0) << child.err;
        process_cleanup(&child);
        child = ChildProcess{};
    }

    ScopedWorkDir dir;
    JackServer server;
    std::unique_ptr<RampPeer> peer;
    ChildProcess child;
    const std::string name = jack_client_name("ostinel-capacity");
};

TEST_F(ClipSecondsTest, LongTakeIsKeptWholeSavedAndRestoredFromTheSession) {
    ASSERT_NO_FATAL_FAILURE(start({"--clip-seconds", "40", "--session", "set"}));
    EXPECT_NE(child.out.find("Sample rate: 48000 Hz\nClip capacity: 40 s (1920000 samples), 469 MiB locked\n"),
              std::string::npos)
        << child.out;
    ASSERT_EQ(jack_connect(peer->client, jack_port_name(peer->out), (name + ":audio_in_0").c_str()), 0);

    size_t from = child.out.size();
    process_send_line(&child, "trigger clip 0");
    uint64_t started = peer->frames.load();
    ASSERT_TRUE(wait_for([&] { return peer->frames.load() >= started + 36 * 48000; }, 60.0));
    process_send_line(&child, "trigger clip 0");
    const std::string saved = "Saved clip 0 to set/clips/clip_0.wav (";
    ASSERT_TRUE(process_wait_for_output(&child, saved, 20000, from)) << child.out << child.err;
    size_t at = child.out.find(saved, from);
    ASSERT_TRUE(process_wait_for_output(&child, " samples)\n", 20000, at)) << child.out;
    ASSERT_NE(at, std::string::npos) << child.out;
    long length = std::stol(child.out.substr(at + saved.size()));
    EXPECT_GE(length, 35 * 48000);
    EXPECT_LT(length, 40 * 48000);
    EXPECT_EQ(child.out.find("is full"), std::string::npos);

    // The file holds the ramp to its end, far past the default capacity. (A server without real-time
    // scheduling on a busy machine may skip a period now and then: the ramp's phase may jump, but
    // every sample is one the peer played, none a zero of an unrecorded end.)
    WavContents take = read_wav("set/clips/clip_0.wav");
    ASSERT_TRUE(take.ok);
    ASSERT_EQ(take.samples.size(), static_cast<size_t>(length));
    for (size_t i = 0; i < take.samples.size(); i++) {
        float k = take.samples[i] * 1024.0f;
        ASSERT_TRUE(k >= 1.0f && k <= 1000.0f && k == static_cast<float>(static_cast<int>(k))) << i;
    }
    ASSERT_NO_FATAL_FAILURE(quit());
    std::string session = read_text("set/session.ini");
    EXPECT_NE(session.find("capacity = 1920000\n"), std::string::npos) << session;
    EXPECT_NE(session.find("length = " + std::to_string(length) + "\n"), std::string::npos) << session;

    // Restored whole: saved again, it is the same take.
    ASSERT_NO_FATAL_FAILURE(start({"--clip-seconds", "40", "--session", "set"}));
    ASSERT_TRUE(process_wait_for_output(&child, "Restored session from set (1 clips)\n", 20000)) << child.out;
    from = child.out.size();
    process_send_line(&child, "save 0");
    ASSERT_TRUE(process_wait_for_output(&child, saved + std::to_string(length) + " samples)\n", 20000, from))
        << child.out << child.err;
    ASSERT_NO_FATAL_FAILURE(quit());

    // Without the option the take is not cut to the default capacity: it is left on disk, named.
    ASSERT_NO_FATAL_FAILURE(start({"--session", "set"}));
    ASSERT_TRUE(process_wait_for_error(&child, "clip 0 not restored: its " + std::to_string(length) +
                                                   " samples are more than a clip holds (441000)\n",
                                       20000))
        << child.err;
    ASSERT_NO_FATAL_FAILURE(quit());
    EXPECT_NE(read_text("set/session.ini").find("length = " + std::to_string(length) + "\n"),
              std::string::npos);
}

TEST_F(ClipSecondsTest, TakeThatFillsTheCapacitySaysSo) {
    ASSERT_NO_FATAL_FAILURE(start({"--clip-seconds", "1"}));
    process_send_line(&child, "trigger clip 5");
    ASSERT_TRUE(process_wait_for_output(&child, "Clip 5 is full (1 s); recording ended\n", 20000))
        << child.out << child.err;
    ASSERT_TRUE(process_wait_for_output(&child, "Saved clip 5 to samples/clip_5.wav (48000 samples)\n", 20000))
        << child.out;
}

// Address space for the sanitizers' shadow memory is reserved at start: a limit on it would stop
// the program before it reads its options.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

TEST_F(ClipSecondsTest, RefusedAllocationEndsTheProgramBeforeAnyPortIsRegistered) {
    if (SANITIZED) GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
    ChildProcess refused;
    // 600 s at 48 kHz is 7031 MiB; the limit gives the program 2 GiB of address space.
    ASSERT_TRUE(process_run(&refused, "/bin/sh",
                            {"-c", "ulimit -v 2097152; exec \"$0\" \"$@\"", OSTINEL_BINARY, "-i", "-n", name,
                             "--clip-seconds", "600"},
                            20000));
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "Cannot allocate 64 clips of 600 seconds (7031 MiB): Cannot allocate memory\n"
              "Failed to initialize engine\n");
    EXPECT_FALSE(peer->registered_by(name));
    JackPortList ports;
    ASSERT_TRUE(jack_server_ports(&ports));
    for (const auto& [port, connections] : ports) EXPECT_NE(port.rfind(name + ":", 0), 0u) << port;
}

}  // namespace

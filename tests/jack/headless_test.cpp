// The program as a desktop, a service or a session manager starts it: a session of its own, standard
// input on /dev/null, no TERM. It runs headless, records and loops from MIDI, ends in order on each
// quit signal with status 0, and its output holds no terminal control sequence. Under our own
// session manager it runs headless by itself and the session it saved comes back.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "jack_server.h"
#include "nsm_server.h"
#include "osc_client.h"
#include "pad_peer.h"
#include "process.h"
#include "wait.h"

namespace {

const std::string PROGRAM = jack_client_name("ostinel-headless");
const std::string PEER = jack_client_name("headless-peer");
const char* const BANNER_END = "Press Ctrl+C to stop\n\n";
constexpr int STARTUP_MS = 20000 * WAIT_SCALE;

// A desktop's start: no terminal, nothing on standard input, no TERM.
ProcessOptions detached(const std::string& dir, std::vector<std::string> environment = {}) {
    environment.push_back("TERM");
    return ProcessOptions{dir, environment, true};
}

void expect_plain_text(const ChildProcess& child) {
    EXPECT_EQ(child.out.find('\x1b'), std::string::npos) << child.out;
    EXPECT_EQ(child.err.find('\x1b'), std::string::npos) << child.err;
}

class Headless : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ok = jack_server_start(&server, 48000, 256); }
    static void TearDownTestSuite() { jack_server_stop(&server); }

    void SetUp() override {
        ASSERT_TRUE(server_ok) << "could not start a JACK server";
        char dir[] = "/tmp/ostinel-headless-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        work_dir = dir;
    }

    void TearDown() override {
        pad_peer_close(&peer);
        process_cleanup(&child);
        std::filesystem::remove_all(work_dir);
    }

    void start_headless() {
        ASSERT_TRUE(process_start_ostinel(&child, {"--headless", "-n", PROGRAM}, detached(work_dir)));
        ASSERT_TRUE(process_wait_for_output(&child, BANNER_END, STARTUP_MS)) << child.out << child.err;
        ASSERT_TRUE(pad_peer_open(&peer, PEER, PROGRAM, 0));
    }

    // Two presses a quarter second apart: a take, then its loop playing back what was sent.
    void record_loop(int note, const std::string& saved_line) {
        ASSERT_TRUE(pad_peer_press(&peer, note));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        uint64_t heard_before = peer.frames_at_level.load();
        ASSERT_TRUE(pad_peer_press(&peer, note));
        ASSERT_TRUE(process_wait_for_output(&child, saved_line, 5000 * WAIT_SCALE)) << child.out << child.err;
        EXPECT_TRUE(wait_for([&] { return peer.frames_at_level.load() > heard_before + 48000; }, 10.0 * WAIT_SCALE))
            << "the loop did not play back the level it recorded";
    }

    static JackServer server;
    static bool server_ok;
    ChildProcess child;
    PadPeer peer;
    std::string work_dir;
};

JackServer Headless::server;
bool Headless::server_ok = false;

TEST_F(Headless, RecordsAndLoopsFromMidiAndEndsInOrderOnSigterm) {
    ASSERT_NO_FATAL_FAILURE(start_headless());
    ASSERT_NO_FATAL_FAILURE(record_loop(0, "Saved clip 0 to samples/clip_0.wav ("));
    ASSERT_TRUE(process_signal(&child, SIGTERM));
    ASSERT_TRUE(process_wait_exit(&child, 10000 * WAIT_SCALE));
    EXPECT_EQ(child.exit_code, 0) << child.err;
    EXPECT_EQ(child.term_signal, 0);
    EXPECT_NE(child.out.find("\nShutting down...\n"), std::string::npos) << child.out;
    EXPECT_EQ(child.err, "");
    expect_plain_text(child);
    EXPECT_GT(std::filesystem::file_size(work_dir + "/samples/clip_0.wav"), 44u);
}

// Every quit signal ends it as the others do: a take still recording is ended and saved first.
TEST_F(Headless, EachQuitSignalSavesTheRunningTakeAndExitsZero) {
    for (int sig : {SIGINT, SIGHUP, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        ASSERT_NO_FATAL_FAILURE(start_headless());
        ASSERT_TRUE(pad_peer_press(&peer, 5));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pad_peer_close(&peer);
        ASSERT_TRUE(process_signal(&child, sig));
        ASSERT_TRUE(process_wait_exit(&child, 10000 * WAIT_SCALE));
        EXPECT_EQ(child.exit_code, 0) << child.err;
        EXPECT_EQ(child.term_signal, 0);
        size_t shutdown = child.out.find("\nShutting down...\n");
        ASSERT_NE(shutdown, std::string::npos) << child.out;
        EXPECT_NE(child.out.find("Saved clip 5 to samples/clip_5.wav (", shutdown), std::string::npos) << child.out;
        expect_plain_text(child);
        std::filesystem::remove_all(work_dir + "/samples");
    }
}

// Driven over OSC only, as a studio machine runs it: a take from two triggers, an answer, and the
// orderly end on SIGTERM with the OSC server gone first.
TEST_F(Headless, DrivenOverOscRecordsAnswersAndEndsInOrder) {
    const int port = osc_free_port();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(process_start_ostinel(&child, {"--headless", "-n", PROGRAM, "--osc", std::to_string(port)},
                                      detached(work_dir)));
    ASSERT_TRUE(process_wait_for_output(&child, "OSC server: 127.0.0.1 port " + std::to_string(port) + "\n" + BANNER_END,
                                        STARTUP_MS))
        << child.out << child.err;
    OscClient client;
    ASSERT_TRUE(osc_client_open(&client));
    ASSERT_TRUE(osc_client_target(&client, "127.0.0.1", port));
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/clip/trigger", "i", 4));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/clip/trigger", "i", 4));
    EXPECT_TRUE(process_wait_for_output(&child, "Saved clip 4 to samples/clip_4.wav (", 5000 * WAIT_SCALE)) << child.out;
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/get", "s", "clips"));
    int at = osc_client_wait(&client, "/ostinel/clips", 2000 * WAIT_SCALE);
    ASSERT_GE(at, 0);
    EXPECT_EQ(client.received[static_cast<size_t>(at)].args[4], "2");  // looping
    ASSERT_TRUE(process_signal(&child, SIGTERM));
    ASSERT_TRUE(process_wait_exit(&child, 10000 * WAIT_SCALE));
    EXPECT_EQ(child.exit_code, 0) << child.err;
    EXPECT_EQ(child.err, "");
    expect_plain_text(child);
    osc_client_close(&client);
}

// Started by our manager with no terminal and no TERM: announce, open, a take from MIDI, the
// manager's save, its SIGTERM; started again into the same session, the take is back.
TEST_F(Headless, UnderASessionManagerWithoutATerminalRunsHeadlessAndRestores) {
    NsmTestServer manager;
    ASSERT_TRUE(nsm_test_server_start(&manager));
    const std::string client_id = jack_client_name("nHDLS");
    const std::string instance = work_dir + "/Studio set/Ostinel." + client_id;
    auto launch_and_open = [&] {
        manager.received.clear();
        child = ChildProcess();
        ASSERT_TRUE(process_start_ostinel(&child, {}, detached(work_dir, {"NSM_URL=" + manager.url})));
        ASSERT_GE(nsm_test_server_wait(&manager, "/nsm/server/announce", STARTUP_MS), 0) << child.err;
        ASSERT_TRUE(nsm_test_server_welcome(&manager));
        ASSERT_TRUE(nsm_test_server_open(&manager, instance, client_id));
        int reply = nsm_test_server_wait(&manager, "/reply", STARTUP_MS, 0, "/nsm/client/open");
        ASSERT_GE(reply, 0) << child.out << child.err;
        ASSERT_TRUE(process_wait_for_output(&child, BANNER_END, STARTUP_MS)) << child.out << child.err;
    };
    ASSERT_NO_FATAL_FAILURE(launch_and_open());
    ASSERT_TRUE(pad_peer_open(&peer, PEER, client_id, 2));
    const std::string clip_path = instance + "/clips/clip_2.wav";
    ASSERT_NO_FATAL_FAILURE(record_loop(2, "Saved clip 2 to " + clip_path + " ("));
    size_t from = manager.received.size();
    ASSERT_TRUE(nsm_test_server_save(&manager));
    EXPECT_GE(nsm_test_server_wait(&manager, "/reply", 10000 * WAIT_SCALE, from, "/nsm/client/save"), 0);
    ASSERT_TRUE(process_wait_for_output(&child, "Session saved to " + instance + "\n", 5000 * WAIT_SCALE));
    pad_peer_close(&peer);
    ASSERT_TRUE(process_signal(&child, SIGTERM));
    ASSERT_TRUE(process_wait_exit(&child, 10000 * WAIT_SCALE));
    EXPECT_EQ(child.exit_code, 0) << child.err;
    expect_plain_text(child);

    ASSERT_NO_FATAL_FAILURE(launch_and_open());
    EXPECT_TRUE(process_wait_for_output(&child, "Restored session from " + instance + " (1 clips)\n",
                                        10000 * WAIT_SCALE))
        << child.out << child.err;
    ASSERT_TRUE(process_signal(&child, SIGTERM));
    ASSERT_TRUE(process_wait_exit(&child, 10000 * WAIT_SCALE));
    EXPECT_EQ(child.exit_code, 0) << child.err;
    EXPECT_EQ(child.err, "");
    expect_plain_text(child);
    nsm_test_server_stop(&manager);
}

}  // namespace

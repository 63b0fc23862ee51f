// `ostinel -i` under a session manager of our own (OSC on loopback) and a private JACK server: the
// announce, nothing in JACK before the open, the client name and session directory the manager
// gives, the replies, dirty and clean, a save, SIGTERM, and a restart that restores the set.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jack_server.h"
#include "line_session.h"
#include "nsm_server.h"
#include "process.h"
#include "wait.h"
#include "wav_io.h"

namespace {

// The manager's client id, which becomes the JACK client name.
const std::string CLIENT_ID = jack_client_name("nOSTL");

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The ports of every client but the server's own.
std::vector<std::string> foreign_ports() {
    JackPortList ports;
    if (!jack_server_ports(&ports)) return {"<no server>"};
    std::vector<std::string> found;
    for (const auto& [name, connections] : ports)
        if (name.rfind("system:", 0) != 0) found.push_back(name);
    return found;
}

class NsmClient : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(jack_server_start(&server, 48000, 256));
        ASSERT_TRUE(nsm_test_server_start(&manager));
        char dir[] = "/tmp/ostinel-nsm-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        work_dir = dir;
        instance_dir = work_dir + "/Test session/Ostinel." + CLIENT_ID;
    }

    void TearDown() override {
        process_cleanup(&child);
        nsm_test_server_stop(&manager);
        jack_server_stop(&server);
        std::filesystem::remove_all(work_dir);
    }

    // Starts the program as the manager would and waits for its announce; returns its position.
    int launch() {
        child = ChildProcess();
        manager.received.clear();
        if (!process_start_ostinel(&child, {"-i"}, {work_dir, {"NSM_URL=" + manager.url}})) return -1;
        return nsm_test_server_wait(&manager, "/nsm/server/announce", 10000);
    }

    // Opens the session and waits for the program's answer (/reply or /error): its message.
    OscMessage open(const std::string& path) {
        size_t from = manager.received.size();
        EXPECT_TRUE(nsm_test_server_open(&manager, path, CLIENT_ID));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            for (size_t k = from; k < manager.received.size(); k++) {
                const OscMessage& m = manager.received[k];
                if ((m.path == "/reply" || m.path == "/error") && !m.args.empty() &&
                    m.args[0] == "/nsm/client/open")
                    return m;
            }
            nsm_test_server_pump(&manager, 10);
        }
        return {};
    }

    JackServer server;
    NsmTestServer manager;
    ChildProcess child;
    std::string work_dir;
    std::string instance_dir;
};

TEST_F(NsmClient, AnnouncesOpensSavesQuitsAndRestores) {
    int at = launch();
    ASSERT_GE(at, 0) << child.err;
    const OscMessage& announce = manager.received[static_cast<size_t>(at)];
    EXPECT_EQ(announce.types, "sssiii");
    EXPECT_EQ(announce.args, (std::vector<std::string>{"Ostinel", ":message:dirty:", "ostinel", "1", "1",
                                                       std::to_string(child.pid)}));
    ASSERT_TRUE(nsm_test_server_welcome(&manager));

    // Until the open: no JACK client and nothing printed.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    process_read(&child, 10);
    EXPECT_EQ(foreign_ports(), std::vector<std::string>{});
    EXPECT_EQ(child.out, "");

    OscMessage reply = open(instance_dir);
    EXPECT_EQ(reply.path, "/reply");
    EXPECT_EQ(reply.types, "ss");
    ASSERT_TRUE(process_wait_for_output(&child, LINE_SESSION_FIRST_PROMPT, 10000)) << child.out << child.err;
    EXPECT_NE(child.out.find("Client name: " + CLIENT_ID + "\n"), std::string::npos) << child.out;
    std::vector<std::string> ports = foreign_ports();
    EXPECT_NE(std::find(ports.begin(), ports.end(), CLIENT_ID + ":audio_in_0"), ports.end());
    EXPECT_TRUE(std::filesystem::is_directory(instance_dir + "/clips"));

    // A change makes the set dirty; the rewrite makes it clean again.
    size_t from = manager.received.size();
    ASSERT_TRUE(process_send_line(&child, "trigger clip 2"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(process_send_line(&child, "trigger clip 2"));
    std::string clip_path = instance_dir + "/clips/clip_2.wav";
    ASSERT_TRUE(process_wait_for_output(&child, "Saved clip 2 to " + clip_path + " (", 5000)) << child.out;
    int dirty = nsm_test_server_wait(&manager, "/nsm/client/is_dirty", 5000, from);
    ASSERT_GE(dirty, 0);
    EXPECT_GE(nsm_test_server_wait(&manager, "/nsm/client/is_clean", 5000, static_cast<size_t>(dirty)), 0);

    from = manager.received.size();
    ASSERT_TRUE(nsm_test_server_save(&manager));
    int saved = nsm_test_server_wait(&manager, "/reply", 10000, from, "/nsm/client/save");
    ASSERT_GE(saved, 0);
    EXPECT_EQ(manager.received[static_cast<size_t>(saved)].types, "ss");
    EXPECT_TRUE(process_wait_for_output(&child, "Session saved to " + instance_dir + "\n", 5000));
    std::string ini = read_bytes(instance_dir + "/session.ini");
    EXPECT_NE(ini.find("[clip 2]\nstate = looping\n"), std::string::npos) << ini;
    std::string take = read_bytes(clip_path);

    // SIGTERM: out within a second, status 0, nothing saved any more.
    size_t out_from = child.out.size();
    auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(process_signal(&child, SIGTERM));
    ASSERT_TRUE(process_wait_exit(&child, 5000));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    EXPECT_EQ(child.exit_code, 0) << child.err;
    EXPECT_EQ(child.out.find("Session saved", out_from), std::string::npos) << child.out.substr(out_from);
    EXPECT_EQ(read_bytes(instance_dir + "/session.ini"), ini);

    // Started again into the same session: the take is back.
    ASSERT_GE(launch(), 0) << child.err;
    EXPECT_EQ(open(instance_dir).path, "/reply");
    ASSERT_TRUE(
        process_wait_for_output(&child, "Restored session from " + instance_dir + " (1 clips)\n", 10000))
        << child.out << child.err;
    ASSERT_TRUE(process_send_line(&child, "save 2"));
    ASSERT_TRUE(process_wait_for_output(&child, "Saved clip 2 to " + clip_path, 5000)) << child.out;
    EXPECT_EQ(read_bytes(clip_path), take);
    ASSERT_TRUE(process_signal(&child, SIGTERM));
    ASSERT_TRUE(process_wait_exit(&child, 5000));
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.err, "");
}

// What the manager may get wrong or refuse: each is answered or reported, and the program ends
// with the status the case calls for, having opened no JACK client where it must not.
TEST_F(NsmClient, RefusalsAndBadRequestsAreAnswered) {
    // A save before any session is open.
    ASSERT_GE(launch(), 0);
    ASSERT_TRUE(nsm_test_server_save(&manager));
    int error = nsm_test_server_wait(&manager, "/error", 5000, 0, "/nsm/client/save");
    ASSERT_GE(error, 0);
    EXPECT_EQ(manager.received[static_cast<size_t>(error)].types, "sis");
    EXPECT_EQ(manager.received[static_cast<size_t>(error)].args[1], "-6");
    // A SIGTERM before the open ends it at once, with status 0.
    ASSERT_TRUE(process_signal(&child, SIGTERM));
    ASSERT_TRUE(process_wait_exit(&child, 5000 * WAIT_SCALE));
    EXPECT_EQ(child.exit_code, 0);

    // The announce refused.
    ASSERT_GE(launch(), 0);
    ASSERT_TRUE(nsm_test_server_refuse(&manager, -2, "too new"));
    ASSERT_TRUE(process_wait_exit(&child, 5000 * WAIT_SCALE));
    EXPECT_EQ(child.exit_code, 1);
    EXPECT_NE(child.err.find("The session manager refused the announce: too new\n"), std::string::npos)
        << child.err;

    // A path that cannot be made a directory.
    { std::ofstream(work_dir + "/plain") << "a file\n"; }
    ASSERT_GE(launch(), 0);
    OscMessage answer = open(work_dir + "/plain/Ostinel." + CLIENT_ID);
    EXPECT_EQ(answer.path, "/error");
    ASSERT_EQ(answer.args.size(), 3u);
    EXPECT_EQ(answer.args[1], "-10");
    ASSERT_TRUE(process_wait_exit(&child, 5000 * WAIT_SCALE));
    EXPECT_EQ(child.exit_code, 1);
    EXPECT_EQ(foreign_ports(), std::vector<std::string>{});

    // A session file of an unknown version.
    std::filesystem::create_directories(instance_dir);
    { std::ofstream(instance_dir + "/session.ini") << "version = 9\n"; }
    ASSERT_GE(launch(), 0);
    answer = open(instance_dir);
    EXPECT_EQ(answer.path, "/error");
    ASSERT_EQ(answer.args.size(), 3u);
    EXPECT_EQ(answer.args[1], "-9");
    ASSERT_TRUE(process_wait_exit(&child, 5000 * WAIT_SCALE));
    EXPECT_EQ(child.exit_code, 1);
    EXPECT_EQ(read_bytes(instance_dir + "/session.ini"), "version = 9\n");
}

}  // namespace

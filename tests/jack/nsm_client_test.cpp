// `ostinel -i` under a session manager of our own (OSC on loopback) and a private JACK server: the
// announce, nothing in JACK before the open, the client name and session directory the manager
// gives, the replies, dirty and clean, a save, SIGTERM, and a restart that restores the set.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jack_server.h"
#include "line_session.h"
#include "nsm_server.h"
#include "process.h"
#include "text_lines.h"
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

// The local addresses ("127.0.0.1:port", in /proc/net/udp's hex made readable) of the UDP sockets
// the process holds.
std::vector<std::string> udp_sockets_of(pid_t pid) {
    std::set<std::string> inodes;
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fd_dir, error)) {
        std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::vector<std::string> found;
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (!inodes.count(inode)) continue;
        unsigned address = 0, port = 0;
        sscanf(local.c_str(), "%X:%X", &address, &port);
        char text[32];
        snprintf(text, sizeof text, "%u.%u.%u.%u:%u", address & 0xFF, (address >> 8) & 0xFF, (address >> 16) & 0xFF,
                 address >> 24, port);
        found.push_back(text);
    }
    return found;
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

// A stranger on another address (and one on the manager's address but another port) cannot open
// a session, make a directory or have saves answered: the program listens on loopback only,
// ignores them and says so once, and the manager's own open then goes through.
TEST_F(NsmClient, OnlyTheManagerIsObeyed) {
    ASSERT_GE(launch(), 0) << child.err;
    std::vector<std::string> sockets = udp_sockets_of(child.pid);
    ASSERT_EQ(sockets.size(), 1u) << testing::PrintToString(sockets);
    EXPECT_EQ(sockets[0].rfind("127.0.0.1:", 0), 0u) << sockets[0];

    const std::string stranger_dir = work_dir + "/stranger";
    int port = nsm_test_stranger_send(&manager, "127.0.0.2", "/nsm/client/open", {stranger_dir, "x", "evil"});
    ASSERT_GT(port, 0);
    ASSERT_GT(nsm_test_stranger_send(&manager, "127.0.0.1", "/nsm/client/open", {stranger_dir, "x", "evil2"}), 0);
    ASSERT_GT(nsm_test_stranger_send(&manager, "127.0.0.2", "/nsm/client/save", {}, 2000), 0);
    const std::string notice =
        "Ignoring OSC messages from 127.0.0.2 port " + std::to_string(port) + ": not the session manager\n";
    ASSERT_TRUE(process_wait_for_error(&child, notice, 5000)) << child.err;
    nsm_test_server_pump(&manager, 300);
    EXPECT_FALSE(std::filesystem::exists(stranger_dir));
    EXPECT_EQ(foreign_ports(), std::vector<std::string>{});
    for (const OscMessage& m : manager.received) EXPECT_NE(m.path, "/error");

    OscMessage reply = open(instance_dir);
    EXPECT_EQ(reply.path, "/reply");
    ASSERT_TRUE(process_wait_for_output(&child, LINE_SESSION_FIRST_PROMPT, 10000)) << child.out << child.err;
    EXPECT_NE(child.out.find("Client name: " + CLIENT_ID + "\n"), std::string::npos) << child.out;
    ASSERT_TRUE(process_signal(&child, SIGTERM));
    ASSERT_TRUE(process_wait_exit(&child, 5000));
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(count_lines(child.err, notice), 1u) << child.err;
    EXPECT_EQ(child.err.find("evil"), std::string::npos) << child.err;
}

// The manager's own opens that would be unsafe: a relative path, a client_id with control
// characters (it becomes the JACK client name and is printed), each refused with the protocol's
// error while the wait goes on; a link planted in place of the session directory is not followed.
TEST_F(NsmClient, UnsafeOpensAreRefused) {
    struct Case {
        const char* name;
        std::string path;
        std::string client_id;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"relative path", "Test session/Ostinel.x", CLIENT_ID, "-9"},
        {"parent path", "../x", CLIENT_ID, "-9"},
        {"escape in client_id", instance_dir, CLIENT_ID + "\x1b]0;PWNED\a", "-1"},
        {"empty client_id", instance_dir, "", "-1"},
    };
    ASSERT_GE(launch(), 0) << child.err;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t from = manager.received.size();
        ASSERT_TRUE(lo_send_from(manager.client, manager.server, LO_TT_IMMEDIATE, "/nsm/client/open", "sss",
                                 c.path.c_str(), "Test session", c.client_id.c_str()) >= 0);
        int error = nsm_test_server_wait(&manager, "/error", 5000, from, "/nsm/client/open");
        ASSERT_GE(error, 0);
        EXPECT_EQ(manager.received[static_cast<size_t>(error)].args[1], c.code);
    }
    EXPECT_FALSE(std::filesystem::exists(work_dir + "/Test session"));
    EXPECT_EQ(foreign_ports(), std::vector<std::string>{});
    EXPECT_EQ(open(instance_dir).path, "/reply");
    ASSERT_TRUE(process_wait_for_output(&child, LINE_SESSION_FIRST_PROMPT, 10000)) << child.out << child.err;
    ASSERT_TRUE(process_signal(&child, SIGTERM));
    ASSERT_TRUE(process_wait_exit(&child, 5000));
    EXPECT_EQ(child.err.find('\x1b'), std::string::npos) << child.err;

    // A link in the session directory's place, to a directory outside.
    const std::string outside = work_dir + "/outside";
    const std::string linked = work_dir + "/Test session/Ostinel.linked";
    std::filesystem::create_directories(outside);
    std::filesystem::create_directory_symlink(outside, linked);
    ASSERT_GE(launch(), 0) << child.err;
    OscMessage answer = open(linked);
    EXPECT_EQ(answer.path, "/error");
    ASSERT_EQ(answer.args.size(), 3u);
    EXPECT_EQ(answer.args[1], "-10");
    ASSERT_TRUE(process_wait_exit(&child, 5000 * WAIT_SCALE));
    EXPECT_EQ(child.exit_code, 1);
    EXPECT_TRUE(std::filesystem::is_empty(outside));
}

}  // namespace

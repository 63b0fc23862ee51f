// The program as a child process: options, exit status and messages, the banner, and the JACK
// client and ports it registers on a private server.

#include <dirent.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "jack_server.h"
#include "process.h"

namespace {

using Args = std::vector<std::string>;

TEST(JackServerSupport, StartsAndStopsPrivateServer) {
    JackServer server;
    ASSERT_TRUE(jack_server_start(&server));
    EXPECT_GT(server.pid, 0);
    jack_server_stop(&server);
    EXPECT_EQ(server.pid, -1);
}

std::string usage_text() {
    return std::string("Usage: ") + OSTINEL_BINARY + " [options]\n" +
           "Options:\n"
           "  -n <name>    JACK client name (default: ostinel)\n"
           "  -c <channel> MIDI control channel (default: 0)\n"
           "  -t           Use TUI frontend (default)\n"
           "  -i           Use CLI frontend (interactive)\n"
           "  -g           Use GUI frontend\n"
           "  -h           Show this help\n";
}

// A server name that no test starts: a client that tries it finds no server.
const char* const UNUSED_SERVER = "ostinel-nobody";

// Options that must be decided before any server is contacted: run against no server at all, so
// that a program that went on to open a client would fail differently.
ProcessOptions no_server() {
    return {"", {std::string("JACK_DEFAULT_SERVER=") + UNUSED_SERVER, "JACK_NO_START_SERVER=1"}};
}

std::string args_text(const Args& args) {
    std::string text;
    for (const std::string& a : args) text += a + " ";
    return text;
}

struct OptionCase {
    Args args;
    int exit_code;
    std::string out;           // the whole standard output
    std::string err_contains;  // empty: standard error must be empty
};

TEST(StartupOptions, ExitStatusAndMessagesBeforeTheEngineStarts) {
    const std::string usage = usage_text();
    const std::string bad_channel = "Control channel must be 0-15\n";
    const std::string unknown_controller =
        "Unknown controller: nope\nControllers: generic, apcmini, launchpad, launchpad-rgb\n";
    const std::string bad_fade = "Fade must be 0-4096\n";
    const OptionCase cases[] = {
        {{"-h"}, 0, usage, ""},
        {{"-h", "-c", "99"}, 0, usage, ""},
        {{"-i", "-n", "x", "-h"}, 0, usage, ""},
        {{"-c", "99", "-h"}, 1, "", bad_channel},
        {{"-c", "16"}, 1, "", bad_channel},
        {{"-c", "-1"}, 1, "", bad_channel},
        {{"-c", "16", "-c", "3"}, 1, "", bad_channel},
        {{"-c", "99999999999"}, 1, "", bad_channel},
        // Numbers that do not fit never wrap onto a channel (these would be 0 and 15).
        {{"-c", "4294967296"}, 1, "", bad_channel},
        {{"-c", "4294967311"}, 1, "", bad_channel},
        {{"-c", "-4294967296"}, 1, "", bad_channel},
        {{"-x"}, 1, usage, "invalid option -- 'x'"},
        {{"-i", "-q", "-h"}, 1, usage, "invalid option -- 'q'"},
        {{"-n"}, 1, usage, "option requires an argument -- 'n'"},
        {{"-i", "-c"}, 1, usage, "option requires an argument -- 'c'"},
        {{"-i", "--session"}, 1, usage, "option '--session' requires an argument"},
        {{"--bogus"}, 1, usage, "unrecognized option '--bogus'"},
        {{"-h", "--session", "/proc/ostinel-none"}, 0, usage, ""},
        {{"-i", "--session", "/proc/ostinel-none"}, 1, "", "Failed to open session /proc/ostinel-none: "},
        {{"--controller", "nope"}, 1, "", unknown_controller},
        {{"--controller", "apcmini", "--controller", "APCMINI"}, 1, "", "Unknown controller: APCMINI\n"},
        {{"--controller"}, 1, usage, "option '--controller' requires an argument"},
        {{"--controller=launchpad", "-h"}, 0, usage, ""},
        {{"-h", "--controller", "nope"}, 0, usage, ""},
        {{"--controller", "nope", "-h"}, 1, "", unknown_controller},
        {{"--fade", "64", "-h"}, 0, usage, ""},
        {{"--fade=4096", "-h"}, 0, usage, ""},
        {{"--fade", "4097"}, 1, "", bad_fade},
        {{"--fade", "-1"}, 1, "", bad_fade},
        {{"--fade", "x", "-h"}, 1, "", bad_fade},
        {{"--fade=12x"}, 1, "", bad_fade},
        {{"--fade", "99999999999999999999"}, 1, "", bad_fade},
        {{"-h", "--fade", "5000"}, 0, usage, ""},
        {{"--fade"}, 1, usage, "option '--fade' requires an argument"},
        {{"--compensate-latency", "--fade", "0", "-h"}, 0, usage, ""},
        {{"--compensate-latency=1"}, 1, usage, "option '--compensate-latency' doesn't allow an argument"},
        {{"--no-such-option"}, 1, usage, "unrecognized option '--no-such-option'"},
        // Faders need a controller that has them, and are refused before any client opens.
        {{"-i", "--faders"}, 1, "", "--faders needs --controller apcmini\n"},
        {{"-i", "--faders", "--controller", "launchpad"}, 1, "", "--faders needs --controller apcmini\n"},
        {{"--faders", "--controller", "apcmini", "-h"}, 0, usage, ""},
        {{"--faders=1"}, 1, usage, "option '--faders' doesn't allow an argument"},
        {{"-n", "x", "extra", "--fade", "5000"}, 1, "", "Failed to initialize engine"},  // scanning stopped
    };
    for (const OptionCase& c : cases) {
        ChildProcess child;
        ASSERT_TRUE(process_run(&child, OSTINEL_BINARY, c.args, 10000, no_server())) << args_text(c.args);
        EXPECT_EQ(child.exit_code, c.exit_code) << args_text(c.args);
        EXPECT_EQ(child.out, c.out) << args_text(c.args);
        if (c.err_contains.empty()) {
            EXPECT_EQ(child.err, "") << args_text(c.args);
        } else {
            EXPECT_NE(child.err.find(c.err_contains), std::string::npos) << args_text(c.args) << child.err;
        }
        // The channel, controller and fade messages are the whole of standard error.
        if (c.err_contains == bad_channel || c.err_contains == unknown_controller ||
            c.err_contains == bad_fade) {
            EXPECT_EQ(child.err, c.err_contains) << args_text(c.args);
        }
    }
}

void expect_client_open_failure(const ChildProcess& child) {
    EXPECT_EQ(child.exit_code, 1);
    EXPECT_EQ(child.out.find("Ostinel started"), std::string::npos) << child.out;
    // The last two lines of standard error; the status bits vary with the reason.
    const std::string tail = "\nFailed to initialize engine\n";
    const std::string& err = child.err;
    ASSERT_GE(err.size(), tail.size()) << err;
    EXPECT_EQ(err.compare(err.size() - tail.size(), tail.size(), tail), 0) << err;
    size_t line_start = err.rfind('\n', err.size() - tail.size() - 1);
    line_start = line_start == std::string::npos ? 0 : line_start + 1;
    const std::string open_line = err.substr(line_start, err.size() - tail.size() - line_start);
    const std::string prefix = "Failed to open JACK client, status = 0x";
    ASSERT_EQ(open_line.compare(0, prefix.size(), prefix), 0) << err;
    EXPECT_GE(open_line.size(), prefix.size() + 2) << err;
    EXPECT_EQ(open_line.find_first_not_of("0123456789abcdef ", prefix.size()), std::string::npos) << err;
}

// With no server and no permission to start one, the program fails at once.
TEST(StartupWithoutServer, FailsClearlyAndQuickly) {
    auto start = std::chrono::steady_clock::now();
    ChildProcess child;
    ASSERT_TRUE(process_run(&child, OSTINEL_BINARY, {"-i"}, 10000, no_server()));
    auto elapsed = std::chrono::steady_clock::now() - start;
    expect_client_open_failure(child);
    EXPECT_EQ(child.out, "");
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// Processes whose environment names `server` as their JACK server and that are a jackd.
std::vector<pid_t> jackd_processes_for(const std::string& server) {
    std::vector<pid_t> result;
    DIR* proc = opendir("/proc");
    if (!proc) return result;
    while (dirent* entry = readdir(proc)) {
        pid_t pid = atoi(entry->d_name);
        if (pid <= 0) continue;
        std::string base = std::string("/proc/") + entry->d_name;
        std::ifstream cmdline(base + "/cmdline");
        std::string argv0;
        std::getline(cmdline, argv0, '\0');
        if (argv0.find("jackd") == std::string::npos) continue;
        std::ifstream environ_file(base + "/environ");
        std::string variable;
        while (std::getline(environ_file, variable, '\0')) {
            if (variable == "JACK_DEFAULT_SERVER=" + server) result.push_back(pid);
        }
    }
    closedir(proc);
    return result;
}

// Removes what a server of that name that failed to start left in /dev/shm.
void remove_server_files(const std::string& server) {
    DIR* shm = opendir("/dev/shm");
    if (!shm) return;
    const std::string marker = "_" + server + "_";
    while (dirent* entry = readdir(shm)) {
        std::string name = entry->d_name;
        if (name.rfind("jack_sem.", 0) == 0 && name.find(marker) != std::string::npos) {
            unlink(("/dev/shm/" + name).c_str());
        }
    }
    closedir(shm);
}

// Without JACK_NO_START_SERVER the library tries to start a server itself ("jackd -T -d alsa"
// unless ~/.jackdrc says otherwise; HOME points at an empty directory here). On a machine without
// a sound card that server cannot start (its own lines appear on the program's output), and the
// program must still end with the same clear failure, in bounded time. Should a server come up after all, the
// program runs on it and ends at the end of its input; either way no server may be left behind.
TEST(StartupWithoutServer, FailsInBoundedTimeWhenTheLibraryMayStartAServer) {
    char home[] = "/tmp/ostinel-home-XXXXXX";
    ASSERT_NE(mkdtemp(home), nullptr);
    // A fixed name: a server that fails to start leaves a semaphore file named after it in
    // /dev/shm, which is removed below and would otherwise pile up under ever new names.
    const std::string server = std::string(UNUSED_SERVER) + "-autostart";
    ProcessOptions options = {
        "", {"JACK_DEFAULT_SERVER=" + server, "JACK_NO_START_SERVER", std::string("HOME=") + home}};
    auto start = std::chrono::steady_clock::now();
    ChildProcess child;
    bool ended = process_run(&child, OSTINEL_BINARY, {"-i"}, 60000, options);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(ended) << "still running after 60 s";
    if (child.exit_code == 0) {
        EXPECT_NE(child.out.find("Shutting down...\n"), std::string::npos) << child.out;
    } else {
        expect_client_open_failure(child);
    }
    EXPECT_LT(elapsed, std::chrono::seconds(30));

    // A temporary server exits with its last client; give it a moment, then insist.
    std::vector<pid_t> left;
    for (int i = 0; i < 100; i++) {
        left = jackd_processes_for(server);
        if (left.empty()) break;
        usleep(50000);
    }
    EXPECT_TRUE(left.empty()) << "a JACK server was left running";
    for (pid_t pid : left) kill(pid, SIGTERM);
    remove_server_files(server);
    rmdir(home);
}

// Tests that run the program against a private server, shared by the suite.
class StartupWithServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ok = jack_server_start(&server, 48000, 256); }
    static void TearDownTestSuite() { jack_server_stop(&server); }
    void SetUp() override { ASSERT_TRUE(server_ok) << "could not start a JACK server"; }

    static JackServer server;
    static bool server_ok;
};

JackServer StartupWithServer::server;
bool StartupWithServer::server_ok = false;

const char* const CLI_BANNER = "Ostinel CLI\nType 'help' for commands, 'quit' to exit.\n\n";

// The whole standard output of a run whose line front end reads end of input at once.
TEST_F(StartupWithServer, BannerThenFrontEndThenShutdown) {
    ChildProcess child;
    const std::string name = jack_client_name("ostinel-banner");
    ASSERT_TRUE(process_run(&child, OSTINEL_BINARY, {"-c", "7", "-n", name, "-i"}, 20000));
    EXPECT_EQ(child.exit_code, 0) << child.err;
    EXPECT_EQ(child.out, "Ostinel started\nClient name: " + name +
                             "\nControl channel: 7\nSample rate: 48000 Hz\nPress Ctrl+C to stop\n\n" +
                             CLI_BANNER + "> \nShutting down...\n");
}

struct RunCase {
    Args args;
    std::string client_line;
    std::string channel_line;
};

// Option handling that needs a started engine to show: each run uses the line front end (which
// ends at once on the closed input) and reports the client name and channel it took.
TEST_F(StartupWithServer, OptionsDecideNameChannelAndFrontEnd) {
    const std::string b = jack_client_name("ostinel-b");
    const std::string one = jack_client_name("ostinel-one");
    const RunCase cases[] = {
        {{"-i"}, "Client name: ostinel\n", "Control channel: 0\n"},
        {{"-c", "15", "-i"}, "Client name: ostinel\n", "Control channel: 15\n"},
        {{"-c", "x", "-i"}, "Client name: ostinel\n", "Control channel: 0\n"},
        {{"-c", "12abc", "-i"}, "Client name: ostinel\n", "Control channel: 12\n"},
        {{"-c", "3", "-c", "9", "-i"}, "Client name: ostinel\n", "Control channel: 9\n"},
        {{"-n", "a", "-n", b, "-i"}, "Client name: " + b + "\n", "Control channel: 0\n"},
        {{"-g", "-i"}, "Client name: ostinel\n", "Control channel: 0\n"},
        {{"-t", "-g", "-i"}, "Client name: ostinel\n", "Control channel: 0\n"},
        // Scanning stops at the first argument that is not an option.
        {{"-i", "-n", one, "extra", "-n", "two"}, "Client name: " + one + "\n", "Control channel: 0\n"},
        {{"-i", "extra", "-c", "99"}, "Client name: ostinel\n", "Control channel: 0\n"},
    };
    for (const RunCase& c : cases) {
        ChildProcess child;
        ASSERT_TRUE(process_run(&child, OSTINEL_BINARY, c.args, 20000)) << args_text(c.args);
        EXPECT_EQ(child.exit_code, 0) << args_text(c.args) << child.err;
        EXPECT_NE(child.out.find(c.client_line), std::string::npos) << args_text(c.args) << child.out;
        EXPECT_NE(child.out.find(c.channel_line), std::string::npos) << args_text(c.args) << child.out;
        EXPECT_NE(child.out.find(CLI_BANNER), std::string::npos) << args_text(c.args) << child.out;
        EXPECT_NE(child.out.find("\nShutting down...\n"), std::string::npos) << args_text(c.args);
    }
}

struct PortInfo {
    std::string name;
    std::string direction;  // "input" or "output"
    std::string type;
};

// Every port on the server, in the order it lists them (registration order), read through a
// client of the test's own: jack_lsp always opens as "lsp", a name that any other jack_lsp on the
// machine may hold at the same moment (see jack_client_name).
bool server_ports(std::vector<PortInfo>* ports) {
    jack_status_t status;
    jack_client_t* client =
        jack_client_open(jack_client_name("ostinel-port-list").c_str(), JackNoStartServer, &status);
    if (!client) return false;
    ports->clear();
    const char** names = jack_get_ports(client, nullptr, nullptr, 0);
    for (size_t i = 0; names && names[i]; i++) {
        jack_port_t* port = jack_port_by_name(client, names[i]);
        if (!port) continue;
        bool input = (jack_port_flags(port) & JackPortIsInput) != 0;
        ports->push_back({names[i], input ? "input" : "output", jack_port_type(port)});
    }
    jack_free(names);
    jack_client_close(client);
    return true;
}

std::string names_of(const std::vector<PortInfo>& ports) {
    std::string text;
    for (const PortInfo& p : ports) text += p.name + "\n";
    return text;
}

std::vector<PortInfo> ports_of(const std::vector<PortInfo>& ports, const std::string& client) {
    std::vector<PortInfo> own;
    for (const PortInfo& p : ports) {
        if (p.name.rfind(client + ":", 0) == 0) own.push_back(p);
    }
    return own;
}

// While the program runs: one client under the given name with exactly its 20 ports, in
// registration order, numbered from 0.
TEST_F(StartupWithServer, RegistersItsPortsUnderTheClientName) {
    ChildProcess child;
    const std::string name = jack_client_name("ostinel-ports");
    ASSERT_TRUE(process_start_ostinel(&child, {"-i", "-n", name, "extra", "-n", "two"}));
    ASSERT_TRUE(process_wait_for_output(&child, "> ", 20000)) << child.out << child.err;

    std::vector<PortInfo> listed;
    ASSERT_TRUE(server_ports(&listed));
    std::vector<PortInfo> ports = ports_of(listed, name);
    std::vector<PortInfo> expected;
    for (int ch = 0; ch < 8; ch++) {
        expected.push_back({name + ":audio_in_" + std::to_string(ch), "input", "32 bit float mono audio"});
        expected.push_back({name + ":audio_out_" + std::to_string(ch), "output", "32 bit float mono audio"});
    }
    expected.push_back({name + ":midi_control_in", "input", "8 bit raw midi"});
    expected.push_back({name + ":midi_scene_in", "input", "8 bit raw midi"});
    expected.push_back({name + ":midi_clock_in", "input", "8 bit raw midi"});
    expected.push_back({name + ":midi_out", "output", "8 bit raw midi"});
    ASSERT_EQ(ports.size(), expected.size()) << names_of(listed);
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(ports[i].name, expected[i].name);
        EXPECT_EQ(ports[i].direction, expected[i].direction) << ports[i].name;
        EXPECT_EQ(ports[i].type, expected[i].type) << ports[i].name;
    }
    EXPECT_TRUE(ports_of(listed, "two").empty());

    ASSERT_TRUE(process_send_line(&child, "quit"));
    ASSERT_TRUE(process_wait_exit(&child, 10000));
    EXPECT_EQ(child.exit_code, 0);
    process_cleanup(&child);

    // Once it has exited its client is gone.
    ASSERT_TRUE(server_ports(&listed));
    EXPECT_TRUE(ports_of(listed, name).empty()) << names_of(listed);
}

// A controller profile adds its lights' port after the specified 20; "generic" adds nothing.
TEST_F(StartupWithServer, ControllerProfileAddsOnlyTheLightsPort) {
    const std::pair<std::string, size_t> cases[] = {{"generic", 20}, {"apcmini", 21}, {"launchpad-rgb", 21}};
    for (const auto& [controller, count] : cases) {
        SCOPED_TRACE(controller);
        ChildProcess child;
        const std::string name = jack_client_name("ostinel-profile");
        ASSERT_TRUE(process_start_ostinel(&child, {"--controller", controller, "-i", "-n", name}));
        ASSERT_TRUE(process_wait_for_output(&child, "> ", 20000)) << child.out << child.err;
        std::vector<PortInfo> listed;
        ASSERT_TRUE(server_ports(&listed));
        std::vector<PortInfo> ports = ports_of(listed, name);
        ASSERT_EQ(ports.size(), count) << names_of(listed);
        EXPECT_EQ(ports[19].name, name + ":midi_out");
        if (count == 21) {
            EXPECT_EQ(ports[20].name, name + ":controller_out");
            EXPECT_EQ(ports[20].direction, "output");
            EXPECT_EQ(ports[20].type, "8 bit raw midi");
        }
        ASSERT_TRUE(process_send_line(&child, "quit"));
        ASSERT_TRUE(process_wait_exit(&child, 10000));
        EXPECT_EQ(child.exit_code, 0) << child.err;
        process_cleanup(&child);
    }
}

}  // namespace

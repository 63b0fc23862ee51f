// The panel front end through a real terminal: the program runs with -g inside a private tmux
// server against a private JACK server; keys go in with send-keys and the screen comes back with
// capture-pane.

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "jack_server.h"

namespace {

constexpr int SCREEN_COLUMNS = 100;
constexpr int SCREEN_ROWS = 45;

std::string run_output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// The first process named `name` among the descendants of `pid`, 0 if none.
int find_descendant(int pid, const std::string& name) {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    int child;
    while (children >> child) {
        std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
        std::string child_name;
        std::getline(comm, child_name);
        if (child_name == name) return child;
        int found = find_descendant(child, name);
        if (found) return found;
    }
    return 0;
}

// A private tmux server with one session of a fixed size.
struct Tmux {
    std::string socket;

    std::string tmux(const std::string& args) const {
        return "tmux -f /dev/null -L " + socket + " " + args;
    }
    bool start(const std::string& command) const {
        std::string line = tmux("new-session -d -s panel -x " + std::to_string(SCREEN_COLUMNS) +
                                " -y " + std::to_string(SCREEN_ROWS) + " '" + command + "'");
        return system(line.c_str()) == 0;
    }
    void send(const std::string& keys) const {
        std::string line = tmux("send-keys -t panel " + keys);
        ASSERT_EQ(system(line.c_str()), 0) << line;
    }
    std::vector<std::string> screen() const {
        return split_lines(run_output(tmux("capture-pane -p -t panel")));
    }
    int pane_pid() const { return atoi(run_output(tmux("display -p -t panel '#{pane_pid}'")).c_str()); }
    void kill() const { system((tmux("kill-server") + " 2>/dev/null").c_str()); }
};

using ScreenTest = std::function<bool(const std::vector<std::string>&)>;

bool screen_has(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// The text of a row after its label, as a whole: the value a slider shows, with nothing left over.
std::string value_after(const std::vector<std::string>& lines, int row, const std::string& label) {
    if ((int)lines.size() <= row) return "<no row>";
    const std::string& line = lines[row];
    size_t at = line.find(label);
    if (at == std::string::npos) return "<no label>";
    size_t start = line.find_first_not_of(' ', at + label.size());
    return start == std::string::npos ? "" : line.substr(start);
}

// The first frame of the panel's window at (10, 10, 400, 300): text, row, column.
struct PlacedText {
    const char* text;
    int row;
    int column;
};

const PlacedText FIRST_FRAME[] = {
    {"Ostinel", 0, 1}, {"Play", 2, 4}, {"Reset", 2, 14}, {"Quit", 2, 25}, {"BPM:", 3, 2},
    {"120", 3, 28},    {"Length:", 4, 2}, {"8", 4, 29},  {"Beat: 1 / 8", 6, 2},
};

std::vector<std::string> first_frame_screen() {
    std::vector<std::string> lines(SCREEN_ROWS);
    for (const PlacedText& placed : FIRST_FRAME) {
        std::string& line = lines[placed.row];
        if ((int)line.size() < placed.column) line.resize(placed.column, ' ');
        line.replace(placed.column, std::string(placed.text).size(), placed.text);
    }
    return lines;
}

class PanelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(jack_server_start(&server));
        jack_status_t status;
        probe = jack_client_open("panel-probe", JackNoStartServer, &status);
        ASSERT_NE(probe, nullptr);
    }

    static void TearDownTestSuite() {
        if (probe) jack_client_close(probe);
        probe = nullptr;
        jack_server_stop(&server);
    }

    void SetUp() override {
        static int run = 0;
        client = "panel-" + std::to_string(getpid()) + "-" + std::to_string(run++);
        tmux.socket = "ostinel-" + client;
        char dir_template[] = "/tmp/ostinel-panel-XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir = dir_template;
        // The shell waits out the panel's Ctrl+C (its trap only keeps it alive), then shows how
        // the program ended and whether the terminal is back in its line mode.
        std::ofstream script(dir + "/run.sh");
        script << "trap : INT\n"
               << "cd " << dir << "\n"
               << "export JACK_DEFAULT_SERVER=" << server.name << " JACK_NO_START_SERVER=1\n"
               << "export LANG=C.UTF-8 TERM=xterm-256color\n"
               << OSTINEL_BINARY << " -g -n " << client << "\n"
               << "echo EXIT=$?\n"
               << "printf 'TTY='; stty -a | tr ' ;' '\\n\\n' | grep -x -e icanon -e echo | tr '\\n' ' '\n"
               << "echo\n"
               << "sleep 120\n";
        script.close();
        ASSERT_TRUE(tmux.start("sh " + dir + "/run.sh"));
        ASSERT_TRUE(wait_screen([](const auto& s) { return screen_has(s, "Beat: 1 / 8"); }));
    }

    void TearDown() override {
        if (!screen_has(tmux.screen(), "EXIT=")) {
            tmux.send("q");
            wait_screen([](const auto& s) { return screen_has(s, "EXIT="); });
        }
        tmux.kill();
        system(("rm -rf " + dir).c_str());
    }

    // Polls the screen until `test` accepts it (10 s at most); on failure reports the screen.
    ::testing::AssertionResult wait_screen(const ScreenTest& test) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::vector<std::string> lines;
        while (std::chrono::steady_clock::now() < deadline) {
            lines = tmux.screen();
            if (test(lines)) return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return ::testing::AssertionFailure() << "screen:\n" << join_lines(lines);
    }

    ::testing::AssertionResult wait_values(const std::string& bpm, const std::string& length) {
        return wait_screen([&](const auto& s) {
            return value_after(s, 3, "BPM:") == bpm && value_after(s, 4, "Length:") == length;
        });
    }

    ::testing::AssertionResult wait_label(const char* label) {
        return wait_screen([&](const auto& s) {
            return s.size() > 2 && s[2].compare(4, std::string(label).size(), label) == 0;
        });
    }

    int port_count() const {
        const char** ports = jack_get_ports(probe, ("^" + client + ":").c_str(), nullptr, 0);
        int count = 0;
        if (ports) {
            while (ports[count]) count++;
            jack_free(ports);
        }
        return count;
    }

    // A deactivated client keeps its ports, but the server connects only ports of active clients.
    bool client_active() const {
        std::string out = client + ":audio_out_0";
        std::string in = client + ":audio_in_0";
        if (jack_connect(probe, out.c_str(), in.c_str()) != 0) return false;
        jack_disconnect(probe, out.c_str(), in.c_str());
        return true;
    }

    ::testing::AssertionResult wait_ended() {
        return wait_screen([](const auto& s) {
            return screen_has(s, "Shutting down...") && screen_has(s, "EXIT=0") &&
                   screen_has(s, "TTY=icanon echo") && !screen_has(s, "Length:") &&
                   !screen_has(s, "Beat:") && !screen_has(s, "Reset");
        });
    }

    static JackServer server;
    static jack_client_t* probe;
    std::string client;
    std::string dir;
    Tmux tmux;
};

JackServer PanelTest::server;
jack_client_t* PanelTest::probe = nullptr;

TEST_F(PanelTest, FirstFrameShowsEveryTextAtItsPlaceAndNothingElse) {
    // The transport is stopped: the beat line reads 1 of 8 and no progress fill is drawn.
    std::string expected = join_lines(first_frame_screen());
    EXPECT_TRUE(wait_screen([&](auto lines) {
        lines.resize(SCREEN_ROWS);
        return join_lines(lines) == expected;
    })) << "expected:\n" << expected;
}

struct KeyCase {
    const char* name;
    std::vector<const char*> keys;  // send-keys arguments, in order; the last one is a witness
    const char* bpm;
    const char* length;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

// Each case ends with a key that changes the other value, so that once it shows, every key before
// it has been handled.
const KeyCase KEY_CASES[] = {
    {"UpReaches300", {"-N 36 Up", "Left"}, "300", "7"},
    {"UpStaysAt300", {"-N 37 Up", "Left"}, "300", "7"},
    {"DownStaysAt20", {"-N 21 Down", "Left"}, "20", "7"},
    {"LeftStaysAt1", {"-N 8 Left", "Up"}, "125", "1"},
    {"RightStaysAt64", {"-N 57 Right", "Up"}, "125", "64"},
    {"TempoBelow100LeavesNoStaleDigit", {"-N 5 Down", "Left"}, "95", "7"},
    {"LengthBelow10LeavesNoStaleDigit", {"-N 2 Right", "Left", "Up"}, "125", "9"},
};

class PanelKeyTest : public PanelTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(PanelKeyTest, ArrowKeysChangeValuesWithinTheirRange) {
    for (const char* keys : GetParam().keys) tmux.send(keys);
    EXPECT_TRUE(wait_values(GetParam().bpm, GetParam().length));
}

INSTANTIATE_TEST_SUITE_P(Keys, PanelKeyTest, ::testing::ValuesIn(KEY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PanelTest, SpaceTogglesTheEngine) {
    EXPECT_EQ(port_count(), 20);
    EXPECT_TRUE(client_active());

    // The entry has started the engine already: the first toggle only changes the label.
    tmux.send("Space");
    ASSERT_TRUE(wait_label("Stop"));
    EXPECT_EQ(port_count(), 20);
    EXPECT_TRUE(client_active());

    tmux.send("Space");
    ASSERT_TRUE(wait_label("Play"));
    EXPECT_FALSE(client_active());

    tmux.send("Space");
    ASSERT_TRUE(wait_label("Stop"));
    EXPECT_TRUE(client_active());
}

TEST_F(PanelTest, QuitKeysEndThePanelInOrder) {
    tmux.send("q");
    EXPECT_TRUE(wait_ended());
}

TEST_F(PanelTest, UpperCaseQuitEndsThePanelInOrder) {
    tmux.send("Q");
    EXPECT_TRUE(wait_ended());
}

TEST_F(PanelTest, CtrlCEndsThePanelInOrder) {
    tmux.send("C-c");
    EXPECT_TRUE(wait_ended());
}

TEST_F(PanelTest, SigtermEndsThePanelInOrder) {
    int pid = find_descendant(tmux.pane_pid(), "ostinel");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(wait_ended());
}

}  // namespace

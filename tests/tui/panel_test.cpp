// The panel front end through a real terminal: the program runs with -g inside a private tmux
// server against a private JACK server; keys go in with send-keys and the screen comes back with
// capture-pane.

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "jack_server.h"
#include "tmux.h"

namespace {

constexpr int SCREEN_COLUMNS = 100;
constexpr int SCREEN_ROWS = 45;
constexpr int WAIT_MS = 10000;

using Screen = std::vector<std::string>;

// The text of a row after its label, as a whole: the value a slider shows, with nothing left over
// but the blanks to the right edge.
std::string value_after(const Screen& lines, int row, const std::string& label) {
    if ((int)lines.size() <= row) return "<no row>";
    const std::string& line = lines[row];
    size_t at = line.find(label);
    if (at == std::string::npos) return "<no label>";
    size_t start = line.find_first_not_of(' ', at + label.size());
    if (start == std::string::npos) return "";
    return line.substr(start, line.find_last_not_of(' ') + 1 - start);
}

// The first frame of the panel's window at (10, 10, 400, 300): text, row, column.
struct PlacedText {
    const char* text;
    int row;
    int column;
};

const PlacedText FIRST_FRAME[] = {
    {"Ostinel", 0, 1}, {"Play", 2, 4},    {"Reset", 2, 14}, {"Quit", 2, 25},       {"BPM:", 3, 2},
    {"120", 3, 28},    {"Length:", 4, 2}, {"8", 4, 29},     {"Beat: 1 / 8", 6, 2},
};

// The whole screen as captured: every line blank to the right edge.
Screen first_frame_screen() {
    Screen lines(SCREEN_ROWS, std::string(SCREEN_COLUMNS, ' '));
    for (const PlacedText& placed : FIRST_FRAME) {
        lines[placed.row].replace(placed.column, std::string(placed.text).size(), placed.text);
    }
    return lines;
}

class PanelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(jack_server_start(&server));
        jack_status_t status;
        probe = jack_client_open(jack_client_name("panel-probe").c_str(), JackNoStartServer, &status);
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
        ASSERT_TRUE(tmux_start(&tmux, "sh " + dir + "/run.sh", SCREEN_COLUMNS, SCREEN_ROWS));
        ASSERT_TRUE(wait_screen([](const auto& s) { return tmux_lines_have(s, "Beat: 1 / 8"); }));
    }

    void TearDown() override {
        if (tmux.running && !tmux_lines_have(tmux_capture(&tmux), "EXIT=")) {
            tmux_send_keys(&tmux, {"q"});
            tmux_wait_for_text(&tmux, "EXIT=", WAIT_MS);
        }
        tmux_kill(&tmux);
        system(("rm -rf " + dir).c_str());
    }

    // Polls the screen until `test` accepts it (10 s at most); on failure reports the screen.
    ::testing::AssertionResult wait_screen(const std::function<bool(const Screen&)>& test) {
        Screen lines;
        if (tmux_wait_until(&tmux, test, WAIT_MS, &lines)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "screen:\n" << tmux_join_lines(lines);
    }

    void send(const std::vector<std::string>& keys) { ASSERT_TRUE(tmux_send_keys(&tmux, keys)); }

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
            return tmux_lines_have(s, "Shutting down...") && tmux_lines_have(s, "EXIT=0") &&
                   tmux_lines_have(s, "TTY=icanon echo") && !tmux_lines_have(s, "Length:") &&
                   !tmux_lines_have(s, "Beat:") && !tmux_lines_have(s, "Reset");
        });
    }

    static JackServer server;
    static jack_client_t* probe;
    std::string client;
    std::string dir;
    TmuxSession tmux;
};

JackServer PanelTest::server;
jack_client_t* PanelTest::probe = nullptr;

TEST_F(PanelTest, FirstFrameShowsEveryTextAtItsPlaceAndNothingElse) {
    // The transport is stopped: the beat line reads 1 of 8 and no progress fill is drawn.
    Screen expected = first_frame_screen();
    EXPECT_TRUE(wait_screen([&](const auto& lines) { return lines == expected; }))
        << "expected:\n"
        << tmux_join_lines(expected);
}

// A tmux key name sent `count` times.
struct KeyPresses {
    const char* key;
    int count;
};

struct KeyCase {
    const char* name;
    std::vector<KeyPresses> keys;  // in order; the last one is a witness
    const char* bpm;
    const char* length;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

// Each case ends with a key that changes the other value, so that once it shows, every key before
// it has been handled.
const KeyCase KEY_CASES[] = {
    {"UpReaches300", {{"Up", 36}, {"Left", 1}}, "300", "7"},
    {"UpStaysAt300", {{"Up", 37}, {"Left", 1}}, "300", "7"},
    {"DownStaysAt20", {{"Down", 21}, {"Left", 1}}, "20", "7"},
    {"LeftStaysAt1", {{"Left", 8}, {"Up", 1}}, "125", "1"},
    {"RightStaysAt64", {{"Right", 57}, {"Up", 1}}, "125", "64"},
    {"TempoBelow100LeavesNoStaleDigit", {{"Down", 5}, {"Left", 1}}, "95", "7"},
    {"LengthBelow10LeavesNoStaleDigit", {{"Right", 2}, {"Left", 1}, {"Up", 1}}, "125", "9"},
};

class PanelKeyTest : public PanelTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(PanelKeyTest, ArrowKeysChangeValuesWithinTheirRange) {
    for (const KeyPresses& presses : GetParam().keys) {
        ASSERT_TRUE(tmux_send_key_repeated(&tmux, presses.key, presses.count));
    }
    EXPECT_TRUE(wait_values(GetParam().bpm, GetParam().length));
}

INSTANTIATE_TEST_SUITE_P(Keys, PanelKeyTest, ::testing::ValuesIn(KEY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PanelTest, SpaceTogglesTheEngine) {
    EXPECT_EQ(port_count(), 20);
    EXPECT_TRUE(client_active());

    // The entry has started the engine already: the first toggle only changes the label.
    send({"Space"});
    ASSERT_TRUE(wait_label("Stop"));
    EXPECT_EQ(port_count(), 20);
    EXPECT_TRUE(client_active());

    send({"Space"});
    ASSERT_TRUE(wait_label("Play"));
    EXPECT_FALSE(client_active());

    send({"Space"});
    ASSERT_TRUE(wait_label("Stop"));
    EXPECT_TRUE(client_active());
}

TEST_F(PanelTest, QuitKeysEndThePanelInOrder) {
    send({"q"});
    EXPECT_TRUE(wait_ended());
}

TEST_F(PanelTest, UpperCaseQuitEndsThePanelInOrder) {
    send({"Q"});
    EXPECT_TRUE(wait_ended());
}

TEST_F(PanelTest, CtrlCEndsThePanelInOrder) {
    send({"C-c"});
    EXPECT_TRUE(wait_ended());
}

TEST_F(PanelTest, SigtermEndsThePanelInOrder) {
    pid_t pid = tmux_pane_descendant(&tmux, "ostinel");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(wait_ended());
}

}  // namespace

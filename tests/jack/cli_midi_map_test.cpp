// MIDI learn and the map's commands through a running `ostinel -i` under a real server: a learned
// note and controller, `map list`, `map save` (never through a link), a restart with the saved
// map acting the same, the session's midi.map (saved by hand and kept with the set), and bad
// maps refused before any client opens.

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "jack_peer.h"
#include "line_session.h"
#include "process.h"

namespace {

// Sends one MIDI message on request to the program's midi_control_in.
struct Sender {
    jack_client_t* client = nullptr;
    jack_port_t* port = nullptr;
    std::atomic<uint32_t> request{0};  // 1 << 31 | size << 24 | bytes, taken by the callback
    std::atomic<uint32_t> sent{0};
    std::atomic<uint32_t> xruns{0};

    void process(jack_nframes_t nframes) {
        void* buffer = jack_port_get_buffer(port, nframes);
        jack_midi_clear_buffer(buffer);
        uint32_t r = request.exchange(0);
        if (!r) return;
        const uint8_t bytes[3] = {static_cast<uint8_t>(r >> 16), static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(r)};
        jack_midi_event_write(buffer, 0, bytes, (r >> 24) & 0x7F);
        sent.fetch_add(1);
    }
};

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class CliMidiMap : public LineSessionTest {
protected:
    void TearDown() override {
        close_sender();
        LineSessionTest::TearDown();
    }

    // Starts the program with `args` and connects the sender to it.
    void start(const char* role, std::vector<std::string> args) {
        name = jack_client_name(role);
        args.insert(args.begin(), {"-i", "-n", name});
        ASSERT_TRUE(process_start_ostinel(&child, args, {work_dir, {}}));
        ASSERT_NO_FATAL_FAILURE(wait_for_first_prompt());
        jack_status_t status;
        sender.client = jack_client_open(jack_client_name("ostinel-map-sender").c_str(), JackNoStartServer, &status);
        ASSERT_NE(sender.client, nullptr);
        sender.port = jack_port_register(sender.client, "send", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        ASSERT_NE(sender.port, nullptr);
        ASSERT_TRUE(jack_peer_activate(sender.client, jack_peer_process<Sender, &Sender::process>, &sender,
                                       &sender.xruns));
        ASSERT_EQ(jack_connect(sender.client, jack_port_name(sender.port), (name + ":midi_control_in").c_str()), 0);
    }

    void close_sender() {
        jack_peer_close(sender.client);
        sender.client = nullptr;
    }

    void quit() {
        close_sender();
        process_send_line(&child, "quit");
        ASSERT_TRUE(process_wait_exit(&child, 20000));
        EXPECT_EQ(child.exit_code, 0) << child.err;
    }

    void send(std::initializer_list<uint8_t> bytes) {
        uint32_t r = 1u << 31 | static_cast<uint32_t>(bytes.size()) << 24;
        int shift = 16;
        for (uint8_t b : bytes) {
            r |= static_cast<uint32_t>(b) << shift;
            shift -= 8;
        }
        uint32_t before = sender.sent.load();
        sender.request.store(r);
        ASSERT_TRUE(wait_for([&] { return sender.sent.load() > before; }));
    }

    // A take on clip `clip` started and ended by the control that `note_on` names; its save's count.
    long take_by(std::initializer_list<uint8_t> note_on, int clip) {
        size_t from = child.out.size();
        send(note_on);
        usleep(200000);
        send(note_on);
        std::string saved = "Saved clip " + std::to_string(clip) + " to ";
        if (!process_wait_for_output(&child, saved, 10000, from)) return -1;
        return line_session_saved_count(child.out, clip, from);
    }

    std::string name;
    Sender sender;
};

TEST_F(CliMidiMap, LearnedBindingsAreListedSavedAndActTheSameAfterARestart) {
    ASSERT_NO_FATAL_FAILURE(start("ostinel-learn", {}));
    EXPECT_EQ(line_session_ask(&child, "learn trigger clip 5"),
              "Move a control to bind it to trigger clip 5 (learn cancel to stop)\n");
    size_t from = child.out.size();
    ASSERT_NO_FATAL_FAILURE(send({0x93, 40, 90}));
    ASSERT_TRUE(process_wait_for_output(&child, "4 note 40 trigger clip 5\n", 5000, from)) << child.out;
    EXPECT_EQ(line_session_ask(&child, "learn trigger clip 6 toggle"),
              "Move a control to bind it to trigger clip 6 toggle (learn cancel to stop)\n");
    from = child.out.size();
    ASSERT_NO_FATAL_FAILURE(send({0xB0, 64, 127}));
    ASSERT_TRUE(process_wait_for_output(&child, "1 cc 64 trigger clip 6 toggle\n", 5000, from)) << child.out;
    EXPECT_EQ(line_session_ask(&child, "learn undo"), "Move a control to bind it to undo (learn cancel to stop)\n");
    EXPECT_EQ(line_session_ask(&child, "learn cancel"), "Learn cancelled\n");
    EXPECT_EQ(line_session_ask(&child, "learn cancel"), "No learn to cancel\n");
    EXPECT_EQ(line_session_ask(&child, "learn jump"), "Unknown action: jump\n");
    EXPECT_EQ(line_session_ask(&child, "map list"), "1: 4 note 40 trigger clip 5\n2: 1 cc 64 trigger clip 6 toggle\n");

    long take = take_by({0x93, 40, 90}, 5);
    EXPECT_GT(take, 0) << child.out;

    // Saved whole, and a link at the path is replaced, never written through.
    std::ofstream(path("target.txt")) << "keep me\n";
    ASSERT_EQ(symlink("target.txt", path("link.map").c_str()), 0);
    EXPECT_EQ(line_session_ask(&child, "map save link.map"), "MIDI map saved to link.map (2 lines)\n");
    EXPECT_EQ(read_file(path("target.txt")), "keep me\n");
    EXPECT_FALSE(std::filesystem::is_symlink(path("link.map")));
    EXPECT_EQ(read_file(path("link.map")), "4 note 40 trigger clip 5\n1 cc 64 trigger clip 6 toggle\n");
    std::filesystem::create_directory(path("dir.map"));
    EXPECT_EQ(line_session_ask(&child, "map save dir.map"), "Cannot save MIDI map dir.map: Is a directory\n");
    EXPECT_EQ(line_session_ask(&child, "map save"), "Usage: map save <file>\n");
    for (const auto& entry : std::filesystem::directory_iterator(work_dir))
        EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
    ASSERT_NO_FATAL_FAILURE(quit());

    ASSERT_NO_FATAL_FAILURE(start("ostinel-learn-again", {"--midi-map", "link.map"}));
    EXPECT_EQ(line_session_ask(&child, "map list"), "1: 4 note 40 trigger clip 5\n2: 1 cc 64 trigger clip 6 toggle\n");
    take = take_by({0x93, 40, 90}, 5);
    EXPECT_GT(take, 0) << child.out;
    // The pedal: down starts the take, up does nothing, down again ends it.
    from = child.out.size();
    ASSERT_NO_FATAL_FAILURE(send({0xB0, 64, 127}));
    usleep(100000);
    ASSERT_NO_FATAL_FAILURE(send({0xB0, 64, 0}));
    usleep(100000);
    ASSERT_NO_FATAL_FAILURE(send({0xB0, 64, 127}));
    ASSERT_TRUE(process_wait_for_output(&child, "Saved clip 6 to ", 10000, from)) << child.out;
    long pedal_take = line_session_saved_count(child.out, 6, from);
    EXPECT_GE(pedal_take, 48000 / 10) << "about 0.2 s between the presses";
    EXPECT_EQ(line_session_ask(&child, "map remove 1"), "Removed: 4 note 40 trigger clip 5\n");
    EXPECT_EQ(line_session_ask(&child, "map remove 9"), "No MIDI map line 9 (map list shows them)\n");
    // A file saved without a name goes back to the map it was read from.
    EXPECT_EQ(line_session_ask(&child, "map save"), "MIDI map saved to link.map (1 line)\n");
    ASSERT_NO_FATAL_FAILURE(quit());
}

TEST_F(CliMidiMap, TheSessionKeepsItsMapAndRestoresIt) {
    ASSERT_NO_FATAL_FAILURE(start("ostinel-map-session", {"--session", "set"}));
    EXPECT_EQ(line_session_ask(&child, "learn trigger scene 2"),
              "Move a control to bind it to trigger scene 2 (learn cancel to stop)\n");
    size_t from = child.out.size();
    ASSERT_NO_FATAL_FAILURE(send({0xC9, 17}));
    ASSERT_TRUE(process_wait_for_output(&child, "10 pc 17 trigger scene 2\n", 5000, from)) << child.out;
    EXPECT_EQ(line_session_ask(&child, "map save"), "MIDI map saved to set/midi.map (1 line)\n");
    // Learned and not saved by hand: the session keeps it as it keeps its clips.
    EXPECT_EQ(line_session_ask(&child, "learn trigger clip 1"),
              "Move a control to bind it to trigger clip 1 (learn cancel to stop)\n");
    from = child.out.size();
    ASSERT_NO_FATAL_FAILURE(send({0xC9, 18}));
    ASSERT_TRUE(process_wait_for_output(&child, "10 pc 18 trigger clip 1\n", 5000, from)) << child.out;
    ASSERT_NO_FATAL_FAILURE(quit());
    EXPECT_EQ(read_file(path("set/midi.map")), "10 pc 17 trigger scene 2\n10 pc 18 trigger clip 1\n");
    ASSERT_NO_FATAL_FAILURE(start("ostinel-map-session-again", {"--session", "set"}));
    // The worker's restore line comes on its own time: past it, the answers are the commands'.
    ASSERT_TRUE(process_wait_for_output(&child, "Restored session from set", 10000)) << child.out;
    line_session_ask(&child, "");
    EXPECT_EQ(line_session_ask(&child, "map list"), "1: 10 pc 17 trigger scene 2\n2: 10 pc 18 trigger clip 1\n");
    ASSERT_NO_FATAL_FAILURE(quit());
    // A session map that has gone bad refuses the start as a bad --midi-map does.
    std::ofstream(path("set/midi.map")) << "10 pc 17 trigger scene 9\n";
    ChildProcess bad;
    ASSERT_TRUE(process_run(&bad, OSTINEL_BINARY, {"-i", "--session", "set"}, 10000, {work_dir, {}}));
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err, "set/midi.map:1: scene must be 0-7\n");
}

// Every bad line is listed and the program ends before it opens a client: no server is needed
// to see it.
TEST_F(CliMidiMap, BadMapsAreRefusedBeforeAnyClientOpens) {
    std::ofstream(path("bad.map")) << "# a map\n1 note 36 trigger clip 0\n1 note 36 play\n2 cc 300 stop\n"
                                   << "3 note 1 fly\nlight clip 1 note 3 blue=1\n";
    ChildProcess run;
    ProcessOptions options{work_dir, {"JACK_DEFAULT_SERVER=ostinel-no-such-server", "JACK_NO_START_SERVER=1"}};
    ASSERT_TRUE(process_run(&run, OSTINEL_BINARY, {"-i", "--midi-map", "bad.map"}, 10000, options));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "bad.map:3: event already bound at line 2\n"
              "bad.map:4: number must be 0-127\n"
              "bad.map:5: unknown action: fly\n"
              "bad.map:6: unknown look: blue (empty, recording, looping, stopped, overdubbing, queued-...)\n");
    ChildProcess missing;
    ASSERT_TRUE(process_run(&missing, OSTINEL_BINARY, {"-i", "--midi-map", "none.map"}, 10000, options));
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "Cannot read MIDI map none.map: No such file or directory\n");
}

}  // namespace

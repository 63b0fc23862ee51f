// Port metadata as a patchbay reads it: `ostinel -i` under a private server, JACK's own
// jack_property listing each port's pretty name and place in the port order, and nothing of
// ours left in the store once the program has ended.

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/metadata.h>

#include <functional>
#include <string>
#include <vector>

#include "jack_server.h"
#include "line_session.h"
#include "process.h"
#include "wait.h"

namespace {

// The program runs as start_program names it.
const std::string CLIENT = jack_client_name("ostinel-meta");
const char* const PROBE_KEY = "urn:ostinel:test:probe";

// The value of `key` for `uuid` in a `jack_property -l` listing ("<none>" if it has none). The
// listing gives each subject's UUID on a line of its own, followed by its "key: ... value: ...
// type: ..." lines.
std::string listed_value(const std::string& listing, const std::string& uuid, const char* key) {
    size_t at = listing.find(uuid + "\n");
    if (at == std::string::npos) return "<none>";
    std::string head = std::string("key: ") + key + " value: ";
    size_t line = at + uuid.size() + 1;
    while (line < listing.size() && listing.compare(line, 5, "key: ") == 0) {
        size_t end = listing.find('\n', line);
        if (end == std::string::npos) end = listing.size();
        if (listing.compare(line, head.size(), head) == 0) {
            size_t value = line + head.size();
            return listing.substr(value, listing.find(" type: ", value) - value);
        }
        line = end + 1;
    }
    return "<none>";
}

// The store is one database per user, and a server that exits removes it under the feet of the
// processes that have it open (the program's included), whose later changes then reach no one
// else. So the test keeps a probe property of its own, set by a probe process before the program
// starts: when a change of the probe made through it no longer shows to another process, the store
// was spoilt meanwhile, not the program wrong. The probe is a JACK client in a process of its own
// (support/probe/jack_probe.cpp), which the test ends at a deadline, never one in the test's.
class PortMetadata : public LineSessionTest {
protected:
    void SetUp() override {
        LineSessionTest::SetUp();
        if (set_probe() && probe_visible()) return;
        remove_probe();
        jack_server_stop(&server);  // once more on a fresh server, with a fresh store
        ASSERT_TRUE(jack_server_start(&server, 48000, 256));
        ASSERT_TRUE(set_probe() && probe_visible()) << "the JACK metadata store does not work here";
    }

    void TearDown() override {
        remove_probe();
        LineSessionTest::TearDown();
    }

    // The probe's answer to `command`: its line after `answer` (which the command repeats), or
    // "failed".
    std::string ask_probe(const std::string& command, const std::string& answer) {
        size_t from = probe.out.size();
        if (!process_send_line(&probe, command)) return "failed";
        if (!process_wait_for_output(&probe, "\n", 10000 * WAIT_SCALE, from)) return "failed";
        std::string line = probe.out.substr(from, probe.out.find('\n', from) - from);
        return line.rfind(answer, 0) == 0 ? line.substr(answer.size()) : "failed";
    }

    bool set_probe() {
        if (!process_start(&probe, OSTINEL_JACK_PROBE, {jack_client_name("ostinel-meta-probe"), PROBE_KEY}))
            return false;
        if (!process_wait_for_output(&probe, "\n", 10000 * WAIT_SCALE) || probe.out.rfind("uuid ", 0) != 0)
            return false;
        probe_text = probe.out.substr(5, probe.out.find('\n') - 5);
        return change_probe();
    }

    bool change_probe() {
        probe_value = "probe-" + std::to_string(++probe_changes);
        return ask_probe("set " + probe_value, "set ") == probe_value;
    }

    bool probe_visible() {
        ChildProcess tool;
        return process_run(&tool, "jack_property", {"-l", probe_text, PROBE_KEY}, 10000) &&
               tool.exit_code == 0 && tool.out == probe_value + "\n";
    }

    // Whether the store the probe opened before the program is still the one others read.
    bool store_still_whole() { return change_probe() && probe_visible(); }

    std::string port_uuid(const std::string& port) {
        std::string uuid = ask_probe("port " + port, "port " + port + " ");
        return uuid == "-" || uuid == "failed" ? "<no port " + port + ">" : uuid;
    }

    // The end of its input has the probe remove its property and end.
    void remove_probe() {
        if (probe.pid > 0) {
            process_close_stdin(&probe);
            process_wait_exit(&probe, 10000 * WAIT_SCALE);
        }
        process_cleanup(&probe);
        probe = ChildProcess();
    }

    ChildProcess probe;
    std::string probe_text;
    std::string probe_value;
    int probe_changes = 0;
};

struct PortName {
    const char* port;
    const char* pretty;
    const char* order;
};

const std::vector<PortName> PORTS = {
    {"audio_in_0", "Column 1 in", "1"},   {"audio_out_0", "Column 1 out", "2"},
    {"audio_in_1", "Column 2 in", "3"},   {"audio_out_3", "Column 4 out", "8"},
    {"audio_in_7", "Column 8 in", "15"},  {"audio_out_7", "Column 8 out", "16"},
    {"midi_control_in", "Pads in", "17"}, {"midi_scene_in", "Scenes in", "18"},
    {"midi_clock_in", "Clock in", "19"},  {"midi_out", "MIDI out", "20"},
};

// Every difference between what jack_property shows and what it should show, while the program
// runs and after it ended; empty when there is none.
std::string metadata_differences(ChildProcess* child,
                                 const std::function<std::string(const std::string&)>& port_uuid,
                                 const std::vector<PortName>& ports = PORTS) {
    std::string differences;
    // One listing for every port: the shorter the time the store must stay whole, the better.
    ChildProcess running;
    if (!process_run(&running, "jack_property", {"-l"}, 10000)) return "jack_property -l failed\n";
    for (const PortName& p : ports) {
        std::string port = CLIENT + ":" + p.port;
        std::string uuid = port_uuid(port);
        std::string pretty = listed_value(running.out, uuid, JACK_METADATA_PRETTY_NAME);
        std::string order = listed_value(running.out, uuid, JACK_METADATA_ORDER);
        if (pretty != p.pretty) differences += port + " pretty name: " + pretty + "\n";
        if (order != p.order) differences += port + " order: " + order + "\n";
    }
    if (!process_send_line(child, "quit") || !process_wait_exit(child, 10000) || child->exit_code != 0)
        return differences + "no orderly exit: " + child->err;
    ChildProcess listing;
    if (!process_run(&listing, "jack_property", {"-l"}, 10000))
        return differences + "jack_property -l failed\n";
    // Only the test's own probe may be left.
    if (listing.out.find("pretty-name") != std::string::npos ||
        listing.out.find("/order") != std::string::npos)
        differences += "left in the store:\n" + listing.out;
    return differences;
}

TEST_F(PortMetadata, EachPortHasItsPrettyNameAndPlaceUntilTheProgramEnds) {
    ASSERT_NO_FATAL_FAILURE(start_program("ostinel-meta"));
    auto uuid_of = [this](const std::string& port) { return port_uuid(port); };
    std::string differences = metadata_differences(&child, uuid_of);
    if (!differences.empty() && !store_still_whole()) {
        // Another server's exit spoilt the store meanwhile: once more, from the start.
        TearDown();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(start_program("ostinel-meta"));
        differences = metadata_differences(&child, uuid_of);
    }
    EXPECT_EQ(differences, "");
    EXPECT_EQ(child.err, "");
}

// With --master the two master outputs follow the other ports, after controller_out's place.
TEST_F(PortMetadata, MasterOutputsHaveTheirPrettyNamesAndPlaces) {
    std::vector<PortName> ports = PORTS;
    ports.push_back({"master_out_l", "Master L", "22"});
    ports.push_back({"master_out_r", "Master R", "23"});
    auto start = [this] {
        ASSERT_TRUE(process_start_ostinel(&child, {"-i", "-n", CLIENT, "--master"}, {work_dir, {}}));
        ASSERT_NO_FATAL_FAILURE(wait_for_first_prompt());
    };
    ASSERT_NO_FATAL_FAILURE(start());
    auto uuid_of = [this](const std::string& port) { return port_uuid(port); };
    std::string differences = metadata_differences(&child, uuid_of, ports);
    if (!differences.empty() && !store_still_whole()) {
        TearDown();
        SetUp();
        ASSERT_NO_FATAL_FAILURE(start());
        differences = metadata_differences(&child, uuid_of, ports);
    }
    EXPECT_EQ(differences, "");
    EXPECT_EQ(child.err, "");
}

}  // namespace

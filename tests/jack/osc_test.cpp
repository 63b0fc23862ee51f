// The OSC server against a running engine under a private JACK server, driven by an OSC peer of
// our own on loopback: every method with its effect, every error answered and not acted on, a
// waiting trigger on the boundary frames, subscribers served in time, at the rate, and dropped
// once they stop answering, a burst of 10000 messages each acted on or refused, and the address
// the server listens on.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_internal.h"
#include "jack_peer.h"
#include "osc.h"
#include "osc_client.h"
#include "process.h"
#include "work_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Upper limit for one answer. It grows with WAIT_SCALE like the other deadlines, so a slow build
// stretches them all together instead of failing on a late reply.
constexpr int ANSWER_MS = 2000 * WAIT_SCALE;

// The cast cuts off fractions, so 100.9 ms counts as 100 and 949.9 ms as 949. The result is
// negative when `to` lies before `from`, which an upper bound accepts.
int64_t ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// The receive queue and the drops of the UDP socket on 127.0.0.1:`port` (/proc/net/udp).
struct SocketCounts {
    // Tells a socket with nothing queued from a port with no row in the table: both leave the
    // counts at 0, but only a matching row sets this.
    bool found = false;
    unsigned long queued = 0;
    unsigned long drops = 0;
};

// Scans the kernel's table for the row whose local port matches. The port is written there as four
// upper-case hex digits, so 9000 is looked up as ":2328".
SocketCounts udp_socket_counts(int port) {
    std::ifstream table("/proc/net/udp");
    std::string line;
    // The first line holds the column titles and is thrown away.
    std::getline(table, line);
    char wanted[16];
    snprintf(wanted, sizeof wanted, ":%04X", port);
    SocketCounts counts;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        // The local column looks like 0100007F:2328, so its last five characters are the colon and
        // the port. The size test comes first because a shorter field would make the start of
        // substr wrap around.
        if (local.size() < 5 || local.substr(local.size() - 5) != wanted) continue;
        // Drops are the last column. Reading on to the end of the row finds them without counting
        // the columns in between.
        std::string field, last;
        while (fields >> field) last = field;
        counts.found = true;
        // The queue column is "send:receive" in hex, so 00000000:00000A00 gives 2560 for the
        // receive side. The drops, unlike it, are decimal.
        counts.queued = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
        counts.drops = std::stoul(last);
    }
    return counts;
}

// Gives each test its own work directory, JACK server, engine, OSC server and client. Tests send
// through the client and then look either at the engine's own state or at what the client
// received.
class OscServer : public JackEngineTest {
protected:
    // The order matters: the engine needs the JACK server, the OSC server is started on the
    // engine, and the client can be aimed only once the port is known. A fatal failure inside a
    // helper leaves only that helper, so the calls are wrapped to end SetUp as well.
    void SetUp() override {
        ASSERT_TRUE(work.ok());
        // At 48000 Hz a period of 256 frames lasts about 5.3 ms. The frame counts and the burst
        // timing in the tests rest on these two numbers.
        ASSERT_TRUE(jack_server_start(&server, 48000, 256));
        ASSERT_NO_FATAL_FAILURE(start_engine("ostinel-osc"));
        ASSERT_NO_FATAL_FAILURE(open_server(nullptr));
        ASSERT_TRUE(osc_client_open(&client));
        ASSERT_TRUE(osc_client_target(&client, "127.0.0.1", port));
    }

    // The OSC server holds the engine pointer given to osc_start, so it is closed before the base
    // class takes the engine down. This also runs after a failed SetUp, when `osc` may still be
    // null.
    void TearDown() override {
        osc_client_close(&client);
        osc_close(osc);
        JackEngineTest::TearDown();
    }

    // Replaces the running server, if there is one, by a new one on another free port. The first
    // call, from SetUp, hands osc_close a null pointer. Because `port` changes, a client must be
    // aimed again after each later call. A null host leaves the choice of address to the server's
    // default.
    void open_server(const char* host) {
        osc_close(osc);
        port = osc_free_port();
        ASSERT_GT(port, 0);
        osc = osc_open(port, host);
        ASSERT_NE(osc, nullptr);
        ASSERT_EQ(osc_start(osc, engine.get()), 0);
    }

    // This and transport() read the engine's atomics directly, so an effect is checked without
    // trusting the server's own answers. The clip index is not range-checked here.
    ClipState state(int clip) { return static_cast<ClipState>(engine->clips[clip].state.load()); }
    TransportState transport() { return static_cast<TransportState>(engine->transport->state_atomic.load()); }

    // The error answered to the last message, or "" when none came.
    std::string error_after(size_t from) {
        // `from` is the size of `received` taken before the message was sent, so an error left
        // from an earlier message is not mistaken for this one. When no error comes, the whole of
        // ANSWER_MS is spent.
        int at = osc_client_wait(&client, "/ostinel/error", ANSWER_MS, from);
        if (at < 0) return "";
        const OscReceived& r = client.received[static_cast<size_t>(at)];
        // An error with other argument types becomes a text that matches no expected answer,
        // rather than reading arguments that may not be there.
        return r.types == "ss" ? r.args[0] + ": " + r.args[1] : "<types " + r.types + ">";
    }

    ScopedWorkDir work;
    // Owned by the fixture: null until open_server succeeds, closed by the next open_server or by
    // TearDown.
    Osc* osc = nullptr;
    int port = 0;
    OscClient client;
};

// One long sequence in which later steps use what earlier ones left: clip 5 and its length serve
// undo, save, load and import, while the tempo, quantize mode, clock and stopped transport are
// what the queries at the end expect. Moving or dropping a step can change those answers.
TEST_F(OscServer, EveryMethodActsAsItsLineCommandDoes) {
    Engine* e = engine.get();
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/clip/trigger", "i", 5));
    // A datagram is not acknowledged, so each effect is awaited before the next message. The
    // second trigger ends the take only if the first has already started it.
    ASSERT_TRUE(wait_for([&] { return state(5) == CLIP_RECORDING; }));
    // About 4800 frames at 48 kHz, enough for the take to have a length above zero.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/clip/trigger", "i", 5));
    ASSERT_TRUE(wait_for([&] { return state(5) == CLIP_LOOPING; }));
    size_t length = e->clips[5].buffer_size.load();
    EXPECT_GT(length, 0u);

    // An overdub starts and ends on a looping clip.
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/clip/overdub", "i", 5));
    EXPECT_TRUE(wait_for([&] { return state(5) == CLIP_OVERDUBBING; }));
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/clip/overdub", "i", 5));
    EXPECT_TRUE(wait_for([&] { return state(5) == CLIP_LOOPING; }));
    // Read again once the overdub has ended, since undo, load and import are all compared with the
    // loop as it stands now.
    length = e->clips[5].buffer_size.load();

    // Scene 2 is the row that starts at clip 2 * 8 = 16 and ends at 23. Clip 5 lies in row 0 and
    // is not touched by it.
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/scene/trigger", "i", 2));
    EXPECT_TRUE(wait_for([&] {
        for (int column = 0; column < GRID_COLS; column++)
            if (state(2 * GRID_COLS + column) != CLIP_RECORDING) return false;
        return true;
    }));
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/clip/reset", "i", 5));
    ASSERT_TRUE(wait_for([&] { return state(5) == CLIP_EMPTY; }));
    // Undo brings the loop back, redo empties it again.
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/undo", ""));
    // The length is compared too: the looping state alone would not show that the same audio came
    // back.
    EXPECT_TRUE(wait_for([&] { return state(5) == CLIP_LOOPING && e->clips[5].buffer_size.load() == length; }));
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/redo", ""));
    EXPECT_TRUE(wait_for([&] { return state(5) == CLIP_EMPTY; }));
    // Leaves clip 5 looping again, which the save and the clip query further down need.
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/undo", ""));
    ASSERT_TRUE(wait_for([&] { return state(5) == CLIP_LOOPING; }));

    struct Transported {
        const char* path;
        TransportState state;
    };
    // Stop comes last on purpose: the queries below expect "Stopped" and beat 0 0.
    for (const Transported& t : {Transported{"/ostinel/transport/play", TRANSPORT_PLAYING},
                                 Transported{"/ostinel/transport/pause", TRANSPORT_PAUSED},
                                 Transported{"/ostinel/transport/stop", TRANSPORT_STOPPED}}) {
        ASSERT_TRUE(osc_client_send(&client, t.path, ""));
        EXPECT_TRUE(wait_for([&] { return transport() == t.state; })) << t.path;
    }
    // Numbers of either size and either precision are taken.
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/bpm", "f", 90.5));
    // The tempo is held in hundredths of a BPM, so 90.5 reads as 9050 and the integer 100 as
    // 10000.
    EXPECT_TRUE(wait_for([&] { return e->transport->bpm_atomic_raw.load() == 9050u; }));
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/bpm", "i", 100));
    EXPECT_TRUE(wait_for([&] { return e->transport->bpm_atomic_raw.load() == 10000u; }));
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/quantize", "s", "Bar"));
    EXPECT_TRUE(wait_for([&] { return e->quantize_mode_atomic.load() == QUANTIZE_BAR; }));
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/clock", "s", "midi"));
    EXPECT_TRUE(wait_for([&] { return e->transport->clock_source_atomic.load() == CLOCK_SOURCE_MIDI; }));
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/clock", "s", "internal"));
    EXPECT_TRUE(wait_for([&] { return e->transport->clock_source_atomic.load() == CLOCK_SOURCE_INTERNAL; }));

    // Fixed-length takes, in the line's words.
    bool bars = false;
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/length", "s", "2"));
    // "2" means two bars, "3b" three beats, and "off" gives length 0. Each poll writes `bars`
    // inside the call, and && makes sure that happens before `bars` is read.
    EXPECT_TRUE(wait_for([&] { return engine_record_length(e, &bars) == 2 && bars; }));
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/length", "s", "3b"));
    EXPECT_TRUE(wait_for([&] { return engine_record_length(e, &bars) == 3 && !bars; }));
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/length", "s", "off"));
    EXPECT_TRUE(wait_for([&] { return engine_record_length(e, &bars) == 0; }));

    // The mixer: gains, mute and solo (set, and toggled without the second argument), pan.
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/gain", "if", 2, -6.0));
    // Exact comparison works because -6, -3 and -0.5 have exact float values. A gain such as -6.1
    // would need a tolerance.
    EXPECT_TRUE(wait_for([&] { return engine_column_gain_db(e, 2) == -6.0f; }));
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/gain", "if", 2, -INFINITY));
    EXPECT_TRUE(wait_for([&] { return std::isinf(engine_column_gain_db(e, 2)); }));
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/master/gain", "f", -3.0));
    EXPECT_TRUE(wait_for([&] { return engine_master_gain_db(e) == -3.0f; }));
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/mute", "ii", 1, 1));
    EXPECT_TRUE(wait_for([&] { return engine_column_muted(e, 1); }));
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/mute", "i", 1));
    EXPECT_TRUE(wait_for([&] { return !engine_column_muted(e, 1); }));
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/solo", "ii", 3, 1));
    EXPECT_TRUE(wait_for([&] { return engine_column_soloed(e, 3); }));
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/solo", "ii", 3, 0));
    EXPECT_TRUE(wait_for([&] { return !engine_column_soloed(e, 3); }));
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/pan", "if", 4, -0.5));
    EXPECT_TRUE(wait_for([&] { return engine_column_pan(e, 4) == -0.5f; }));

    // Saved and loaded through the worker, as the line's save and load (the take's own save is
    // removed first; the worker renames a complete file into place).
    std::string file = std::filesystem::absolute("samples/clip_5.wav");
    // The take's automatic save has to be finished before the file is removed. If it landed later,
    // it would recreate the file and the check after /ostinel/save would pass without that save.
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(file); }, 5.0 * WAIT_SCALE));
    std::filesystem::remove(file);
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/save", "i", 5));
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(file); }, 5.0 * WAIT_SCALE));
    // Clips 40 and 41 are still empty at this point, so a looping state with the saved length can
    // only come from the file.
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/load", "is", 40, file.c_str()));
    EXPECT_TRUE(wait_for([&] { return state(40) == CLIP_LOOPING && e->clips[40].buffer_size.load() == length; },
                         5.0 * WAIT_SCALE));
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/import", "is", 41, file.c_str()));
    EXPECT_TRUE(wait_for([&] { return state(41) == CLIP_LOOPING && e->clips[41].buffer_size.load() == length; },
                         5.0 * WAIT_SCALE));

    // Answers, to the sender or to an address of the sender's own host.
    struct Asked {
        const char* what;
        const char* types;
        std::vector<std::string> args;
    };
    // The expected values follow from the steps above: tempo last set to 100, quantize to Bar,
    // clock back to internal, transport stopped at its start.
    const Asked asked[] = {
        {"bpm", "f", {"100"}},         {"transport", "s", {"Stopped"}}, {"quantize", "s", {"Bar"}},
        {"clock", "s", {"Internal"}},  {"beat", "ii", {"0", "0"}},
    };
    for (const Asked& a : asked) {
        size_t from = client.received.size();
        ASSERT_TRUE(osc_client_send(&client, "/ostinel/get", "s", a.what));
        // The answer's path is /ostinel/ followed by the name asked for, so `what` serves as both
        // the question and the path to wait for.
        int at = osc_client_wait(&client, std::string("/ostinel/") + a.what, ANSWER_MS, from);
        ASSERT_GE(at, 0) << a.what;
        EXPECT_EQ(client.received[static_cast<size_t>(at)].types, a.types) << a.what;
        EXPECT_EQ(client.received[static_cast<size_t>(at)].args, a.args) << a.what;
    }
    size_t from = client.received.size();
    // The second argument names where to answer. Here it is the client's own address, so the reply
    // arrives on the same socket.
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/get", "ss", "clips", osc_client_url(&client).c_str()));
    int at = osc_client_wait(&client, "/ostinel/clips", ANSWER_MS, from);
    ASSERT_GE(at, 0);
    const OscReceived& clips = client.received[static_cast<size_t>(at)];
    // One integer per clip, in clip order. This is asserted before the arguments are indexed, so a
    // short answer ends the test instead of reading past the end.
    ASSERT_EQ(clips.types, std::string(NUM_CLIPS, 'i'));
    EXPECT_EQ(clips.args[5], std::to_string(CLIP_LOOPING));
    // Clip 16 is the first of scene 2, which has been recording since its trigger; clip 0 was
    // never used.
    EXPECT_EQ(clips.args[16], std::to_string(CLIP_RECORDING));
    EXPECT_EQ(clips.args[0], std::to_string(CLIP_EMPTY));
    from = client.received.size();
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/get", "s", "version"));
    at = osc_client_wait(&client, "/ostinel/version", ANSWER_MS, from);
    ASSERT_GE(at, 0);
    EXPECT_EQ(client.received[static_cast<size_t>(at)].args[0].rfind("0.", 0), 0u);
    // No method answered with an error.
    osc_client_pump(&client, 50);
    for (const OscReceived& r : client.received) EXPECT_NE(r.path, "/ostinel/error") << r.args[0] << ": " << r.args[1];
}

// Each bad message is answered with its path and the message, and nothing is queued for it.
TEST_F(OscServer, BadMessagesAreAnsweredAndNeverActedOn) {
    // Each case is sent as a raw message. The test then waits for the error and checks that
    // neither the command queue nor the save and load queue moved. At the end the engine must
    // still be in its starting state.
    Engine* e = engine.get();
    struct Bad {
        // `types` has one letter for each entry of `args`, and `answer` is the message without the
        // path that precedes it in the error.
        const char* path;
        const char* types;
        std::vector<std::string> args;  // i: a number, s: text, f: a number
        std::string answer;
    };
    const std::string long_name(300, 'a');
    const std::string me = osc_client_url(&client);
    const Bad cases[] = {
        {"/ostinel/nothing", "", {}, "Unknown command: /ostinel/nothing"},
        {"/ostinel/clip/trigge\x1b", "", {}, "Unknown command: /ostinel/clip/trigge\\e"},
        {"/ostinel/clip/trigger", "", {}, "Usage: /ostinel/clip/trigger <clip 0-63> [<wait 0|1>]"},
        {"/ostinel/clip/trigger", "s", {"5"}, "Usage: /ostinel/clip/trigger <clip 0-63> [<wait 0|1>]"},
        {"/ostinel/clip/trigger", "f", {"5"}, "Usage: /ostinel/clip/trigger <clip 0-63> [<wait 0|1>]"},
        {"/ostinel/clip/trigger", "iii", {"5", "1", "1"}, "Usage: /ostinel/clip/trigger <clip 0-63> [<wait 0|1>]"},
        {"/ostinel/clip/trigger", "i", {"64"}, "Clip index must be 0-63"},
        {"/ostinel/clip/trigger", "i", {"-1"}, "Clip index must be 0-63"},
        {"/ostinel/clip/trigger", "ii", {"5", "2"}, "Wait must be 0 or 1"},
        {"/ostinel/clip/reset", "i", {"99"}, "Clip index must be 0-63"},
        {"/ostinel/clip/overdub", "i", {"64"}, "Clip index must be 0-63"},
        {"/ostinel/clip/overdub", "i", {"7"}, "Clip 7 is not looping, cannot overdub"},
        {"/ostinel/scene/trigger", "i", {"8"}, "Scene index must be 0-7"},
        {"/ostinel/scene/trigger", "ii", {"1", "-1"}, "Wait must be 0 or 1"},
        {"/ostinel/transport/play", "i", {"1"}, "Usage: /ostinel/transport/play (no arguments)"},
        {"/ostinel/bpm", "f", {"0.5"}, "BPM must be between 1.0 and 999.0"},
        {"/ostinel/bpm", "f", {"1000"}, "BPM must be between 1.0 and 999.0"},
        {"/ostinel/bpm", "f", {"nan"}, "BPM must be between 1.0 and 999.0"},
        {"/ostinel/bpm", "s", {"120"}, "Usage: /ostinel/bpm <bpm 1.0-999.0>"},
        {"/ostinel/quantize", "s", {"bars"}, "Usage: quantize off|beat|bar"},
        {"/ostinel/length", "s", {"4x"}, "Usage: length <bars>|<beats>b|off"},
        {"/ostinel/length", "s", {"0"}, "Usage: length <bars>|<beats>b|off"},
        {"/ostinel/length", "s", {"9999"}, "A take of that length does not fit in a clip at this tempo"},
        {"/ostinel/clock", "s", {"word\x07"}, "Unknown clock source: word\\x07"},
        {"/ostinel/save", "i", {"64"}, "Clip index must be 0-63"},
        {"/ostinel/gain", "if", {"8", "0"}, "Column must be 0-7"},
        {"/ostinel/gain", "if", {"1", "6.5"}, "Gain must be -60.0 to 6.0 dB or -inf"},
        {"/ostinel/gain", "i", {"1"}, "Usage: /ostinel/gain <column 0-7> <dB -60.0-6.0 or -inf>"},
        {"/ostinel/master/gain", "f", {"-61"}, "Gain must be -60.0 to 6.0 dB or -inf"},
        {"/ostinel/mute", "ii", {"1", "2"}, "Mute must be 0 or 1"},
        {"/ostinel/solo", "ii", {"-1", "1"}, "Column must be 0-7"},
        {"/ostinel/pan", "if", {"1", "1.5"}, "Pan must be -1.0 to 1.0"},
        {"/ostinel/load", "is", {"3", ""}, "Usage: load <clip_index> <filename>"},
        {"/ostinel/load", "is", {"3", long_name}, "File name too long (at most 255 bytes)"},
        {"/ostinel/load", "i", {"3"}, "Usage: /ostinel/load <clip 0-63> <file>"},
        {"/ostinel/import", "is", {"64", "x.flac"}, "Clip index must be 0-63"},
        {"/ostinel/import", "is", {"3", ""}, "Usage: import <clip_index> <filename>"},
        {"/ostinel/get", "s", {"everything"},
         "Unknown value: everything (clips, waiting, beat, transport, bpm, quantize, clock, version)"},
        {"/ostinel/get", "ss", {"bpm", "osc.udp://192.0.2.1:9000/"},
         "Reply address must be the sender's own: osc.udp://192.0.2.1:9000/"},
        {"/ostinel/subscribe", "s", {"osc.udp://127.0.0.2:9000/"},
         "Reply address must be the sender's own: osc.udp://127.0.0.2:9000/"},
        {"/ostinel/subscribe", "s", {"osc.tcp://127.0.0.1:9000/"}, "Not an osc.udp:// address: osc.tcp://127.0.0.1:9000/"},
        {"/ostinel/subscribe", "s", {"osc.udp://example.org:9000/"},
         "Not an osc.udp://host:port/ address with a numeric host: osc.udp://example.org:9000/"},
        {"/ostinel/unsubscribe", "s", {""}, "Not subscribed: " + me},
        {"/ostinel/unsubscribe", "s", {me}, "Not subscribed: " + me},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.path + std::string(" ") + c.types);
        // Built argument by argument because the types are known only at run time. A number stays
        // text under 's', so "5" can be sent as the wrong type, and stof turns "nan" into a real
        // NaN.
        lo_message message = lo_message_new();
        for (size_t k = 0; k < c.args.size(); k++) {
            if (c.types[k] == 'i') lo_message_add_int32(message, std::stoi(c.args[k]));
            if (c.types[k] == 'f') lo_message_add_float(message, std::stof(c.args[k]));
            if (c.types[k] == 's') lo_message_add_string(message, c.args[k].c_str());
        }
        size_t length = 0;
        // With a null target liblo allocates the buffer itself, so it is released with free(),
        // separately from the message.
        void* data = lo_message_serialise(message, c.path, nullptr, &length);
        // Both indexes are read before the send. Read afterwards, they could already include a
        // command wrongly queued for this message.
        uint32_t commands = e->command_queue.write_index.load();
        uint32_t requests = e->save_load_queue.write_index.load();
        size_t from = client.received.size();
        // Sent through the client's own socket, because the server answers to the address a
        // message came from.
        ASSERT_EQ(sendto(client.fd, data, length, 0, reinterpret_cast<sockaddr*>(&client.server),
                         client.server_length),
                  static_cast<ssize_t>(length));
        free(data);
        lo_message_free(message);
        // Waiting for the answer also orders the test: the indexes below are read only after the
        // server has dealt with the message. The path comes back with its bytes unchanged, while
        // the message spells control characters out, as in \e for 0x1b.
        EXPECT_EQ(error_after(from), std::string(c.path) + ": " + c.answer);
        EXPECT_EQ(e->command_queue.write_index.load(), commands);
        EXPECT_EQ(e->save_load_queue.write_index.load(), requests);
    }
    // A last look at the effects themselves: no clip started, the transport never ran, and the
    // tempo is still 120.00 BPM, held as 12000.
    for (int clip = 0; clip < NUM_CLIPS; clip++) EXPECT_EQ(state(clip), CLIP_EMPTY) << clip;
    EXPECT_EQ(transport(), TRANSPORT_STOPPED);
    EXPECT_EQ(e->transport->bpm_atomic_raw.load(), 12000u);
}

// With 1 as its last argument a trigger waits as a MIDI trigger does: a take started and ended
// that way holds exactly the frames between two bar ticks (240 BPM at 48 kHz: 48000).
TEST_F(OscServer, AWaitingTriggerActsOnTheBoundaryFrames) {
    Engine* e = engine.get();
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/bpm", "f", 240.0));
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/quantize", "s", "bar"));
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/transport/play", ""));
    // Both must be in force before the first trigger: the launch is to wait for a bar, which takes
    // a running transport and the bar mode.
    ASSERT_TRUE(wait_for([&] { return transport() == TRANSPORT_PLAYING && e->quantize_mode_atomic.load() == QUANTIZE_BAR; }));
    // The same message does two things: in round 0 it takes the clip from empty to recording, in
    // round 1 from recording to looping.
    for (int round = 0; round < 2; round++) {
        ASSERT_TRUE(osc_client_send(&client, "/ostinel/clip/trigger", "ii", 9, 1));
        // Waiting for the bar, and shown so.
        ASSERT_TRUE(wait_for([&] { return engine_clip_pending(e, 9); }));
        // Taken while the launch is still waiting, so the next change of state is the launch
        // itself. A bar lasts one second here, and the three seconds allowed leave room for it.
        ClipState before = state(9);
        ASSERT_TRUE(wait_for([&] { return state(9) != before; }, 3.0 * WAIT_SCALE));
        // The waiting mark is published at the end of the period the launch fired in.
        EXPECT_TRUE(wait_for([&] { return !engine_clip_pending(e, 9); }));
    }
    ASSERT_EQ(state(9), CLIP_LOOPING);
    // 48000 frames are 187.5 periods, so one end of the take falls inside a period. Launches
    // rounded to whole periods would give 47872 or 48128 frames; only acting on the exact frame
    // gives 48000.
    EXPECT_EQ(e->clips[9].buffer_size.load(), 48000u);
    // Without the wait, the same trigger acts at the next period, between the bars.
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/clip/trigger", "ii", 10, 0));
    // Half a second is shorter than the one-second bar, which separates an immediate start from
    // one that waits.
    EXPECT_TRUE(wait_for([&] { return state(10) == CLIP_RECORDING; }, 0.5 * WAIT_SCALE));
    EXPECT_FALSE(engine_clip_pending(e, 10));
}

// A subscriber hears each clip change, each waiting launch and each beat within 100 ms.
TEST_F(OscServer, SubscribersHearChangesAndBeatsWithin100Ms) {
    // Two records are compared: a thread notes when the engine changes, and this thread notes when
    // the client hears of it. Both describe a change by the same text, such as "beat 1 2", and
    // that text pairs them up afterwards.
    Engine* e = engine.get();
    size_t from = client.received.size();
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/subscribe", "s", osc_client_url(&client).c_str()));
    osc_client_pump(&client, 50);
    EXPECT_EQ(error_after(from), "");

    // The beats as the mirror changes them, watched every millisecond.
    std::atomic<bool> watching{true};
    std::vector<std::pair<std::string, Clock::time_point>> changes;
    std::mutex changes_lock;
    std::thread watcher([&] {
        // These match the engine before play is sent, so the first pass records no change that
        // never happened.
        uint32_t last_bar = 0, last_beat = 0;
        int32_t last_state = CLIP_EMPTY;
        bool last_waiting = false;
        while (watching.load()) {
            uint32_t bar, beat;
            engine_transport_bar_beat(e, &bar, &beat);
            int32_t st = e->clips[3].state.load();
            bool waiting = engine_clip_pending(e, 3);
            std::lock_guard<std::mutex> guard(changes_lock);
            if (bar != last_bar || beat != last_beat)
                changes.push_back({"beat " + std::to_string(bar) + " " + std::to_string(beat), Clock::now()});
            if (st != last_state) changes.push_back({"state 3 " + std::to_string(st), Clock::now()});
            if (waiting != last_waiting) changes.push_back({"waiting 3 " + std::to_string(waiting), Clock::now()});
            last_bar = bar, last_beat = beat, last_state = st, last_waiting = waiting;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/quantize", "s", "beat"));
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/transport/play", ""));
    // More than one beat of 500 ms passes, so the transport is well under way when the waiting
    // trigger is sent.
    osc_client_pump(&client, 700);  // read as they come: the time read is the time heard
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/clip/trigger", "ii", 3, 1));
    osc_client_pump(&client, 1800);
    // The thread is stopped and joined before `changes` is read, so the loops below need no lock.
    watching.store(false);
    watcher.join();
    // Longer than the 100 ms allowed, so a change seen in the last millisecond still has time to
    // arrive.
    osc_client_pump(&client, 150);  // what changed just before the watch ended

    std::map<std::string, Clock::time_point> heard;
    for (size_t k = from; k < client.received.size(); k++) {
        const OscReceived& r = client.received[k];
        std::string key;
        if (r.path == "/ostinel/beat") key = "beat " + r.args[0] + " " + r.args[1];
        if (r.path == "/ostinel/clip/state") key = "state " + r.args[0] + " " + r.args[1];
        if (r.path == "/ostinel/waiting") key = "waiting " + r.args[0] + " " + r.args[1];
        // Only the first arrival counts; a repeat of the same text must not make the delay look
        // longer.
        if (!key.empty() && !heard.count(key)) heard[key] = r.at;
    }
    int beats = 0;
    for (const auto& [change, at] : changes) {
        // Asserted, because heard[change] on a missing key would insert an empty time and the
        // delay after it would mean nothing.
        ASSERT_TRUE(heard.count(change)) << change << " was not pushed";
        // The delay can come out negative when the client hears a change before the polling thread
        // notices it. That passes.
        EXPECT_LE(ms_between(at, heard[change]), 100 * WAIT_SCALE) << change;  // slower under a sanitizer
        if (change.rfind("beat", 0) == 0) beats++;
    }
    EXPECT_GE(beats, 4);  // 2.5 s at 120 BPM
    // Without this the loop would also pass if the launch had never happened, since it checks only
    // the changes that were seen.
    EXPECT_TRUE(heard.count("waiting 3 1") && heard.count("state 3 1")) << "the waiting launch and its take";
}

// Sixty-four clips changing at once are pushed at no more than 25 messages a second, the latest
// state of each arriving in the end; a subscriber that stops answering is dropped after 10 s.
TEST_F(OscServer, PushesKeepTheRateAndAQuietSubscriberIsDropped) {
    // Held from before the subscription so that the line about the drop can be picked up below
    // with engine_take_message. The release follows once that wait is over.
    engine_hold_messages();
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/subscribe", "s", ""));
    osc_client_pump(&client, 50);
    // Taken after the pause, so whatever the subscription itself brought is left out of the states
    // and of the rate.
    size_t from = client.received.size();
    for (int scene = 0; scene < GRID_ROWS; scene++)
        ASSERT_TRUE(osc_client_send(&client, "/ostinel/scene/trigger", "i", scene));
    auto sent = Clock::now();
    // Each pass reads the messages again from `from`, and later ones overwrite earlier ones, so
    // the last state heard of each clip remains. At 25 a second, 64 messages take about 2.6 s,
    // well inside the limit.
    std::map<int, std::string> latest;
    while (latest.size() < NUM_CLIPS && ms_between(sent, Clock::now()) < 6000 * WAIT_SCALE) {
        osc_client_pump(&client, 50);
        for (size_t k = from; k < client.received.size(); k++)
            if (client.received[k].path == "/ostinel/clip/state")
                latest[std::stoi(client.received[k].args[0])] = client.received[k].args[1];
    }
    ASSERT_EQ(latest.size(), static_cast<size_t>(NUM_CLIPS));
    for (const auto& [clip, st] : latest) EXPECT_EQ(st, std::to_string(CLIP_RECORDING)) << clip;
    // No second holds more than 25 of them.
    std::vector<Clock::time_point> times;
    for (size_t k = from; k < client.received.size(); k++) times.push_back(client.received[k].at);
    // Compares each message with the one 25 places later: 26 messages must span about a second.
    // The limit of 950 ms leaves 50 ms for uneven delivery, and every kind of message since `from`
    // is counted.
    for (size_t k = 0; k + OSC_PUSH_RATE < times.size(); k++)
        EXPECT_GE(ms_between(times[k], times[k + OSC_PUSH_RATE]), 950) << k;

    // The subscriber goes away while the beats go on; its sends fail until it is dropped.
    ASSERT_TRUE(osc_client_send(&client, "/ostinel/transport/play", ""));
    // Read while the socket is still open, because the expected line names this address.
    const std::string url = osc_client_url(&client);
    osc_client_close(&client);
    auto gone = Clock::now();
    std::string dropped;
    while (dropped.empty() && ms_between(gone, Clock::now()) < 15000 * WAIT_SCALE) {
        char line[ENGINE_MESSAGE_SIZE];
        bool is_error;
        while (engine_take_message(line, sizeof line, &is_error))
            if (strstr(line, "OSC subscriber")) dropped = line;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    engine_release_messages();
    EXPECT_EQ(dropped, "OSC subscriber " + url + " dropped: it stopped answering");
    int64_t after = ms_between(gone, Clock::now());
    // The early side has a fixed second of slack, while the late side grows with WAIT_SCALE: a
    // slow machine can delay the drop but not bring it forward.
    EXPECT_GE(after, OSC_SUBSCRIBER_DROP_MS - 1000);
    EXPECT_LE(after, OSC_SUBSCRIBER_DROP_MS + 3000 * WAIT_SCALE);
}

// 10000 messages in bursts of 100, faster than the period takes them: each is acted on (queued
// once) or answered with the queue's refusal, never both and never neither.
TEST_F(OscServer, ABurstOf10000IsEachQueuedOrRefused) {
    Engine* e = engine.get();
    constexpr int TOTAL = 10000, BURST = 100;
    // The index moves on by one for each queued command, so the difference at the end is the
    // number accepted. Unsigned subtraction keeps it right even if the counter wraps.
    uint32_t claimed_before = e->command_queue.write_index.load();
    SocketCounts server_before = udp_socket_counts(port);
    // Without a row for the port, the wait for an empty queue below would succeed at once and
    // prove nothing.
    ASSERT_TRUE(server_before.found);
    size_t from = client.received.size();
    for (int sent = 0; sent < TOTAL; sent += BURST) {
        // The values run from 100 to 149, all valid tempos: message 107 sends 107. The only
        // refusal left is that of a full queue.
        for (int k = 0; k < BURST; k++)
            ASSERT_TRUE(osc_client_send(&client, "/ostinel/bpm", "f", 100.0 + (sent + k) % 50));
        // The server has read them all before the next burst, and we have its answers.
        ASSERT_TRUE(wait_for([&] { return udp_socket_counts(port).queued == 0; }, 5.0 * WAIT_SCALE));
        // Takes in the answers so that the client's own buffer does not overflow. Two milliseconds
        // are less than the 5.3 ms period, so the next burst can arrive before the engine has
        // emptied its queue.
        osc_client_pump(&client, 2);
    }
    osc_client_pump(&client, 200);
    int refused = 0, other = 0;
    for (size_t k = from; k < client.received.size(); k++) {
        const OscReceived& r = client.received[k];
        if (r.path == "/ostinel/error" && r.args.size() == 2 && r.args[1] == "Command queue full, dropping command")
            refused++;
        else
            other++;
    }
    // Once the read index has caught up, the engine has taken every command that was accepted.
    ASSERT_TRUE(wait_for([&] { return e->command_queue.read_index.load() == e->command_queue.write_index.load(); }));
    int queued = static_cast<int>(e->command_queue.write_index.load() - claimed_before);
    // Checked on both sockets because a lost message or a lost answer would also upset the sum
    // below; these two lines tell which it was.
    EXPECT_EQ(udp_socket_counts(port).drops, server_before.drops) << "the kernel dropped datagrams";
    EXPECT_EQ(udp_socket_counts(client.port).drops, 0u) << "answers were dropped before we read them";
    EXPECT_EQ(other, 0);
    EXPECT_GT(refused, 0) << "the bursts never filled the queue";
    EXPECT_GT(queued, 0);
    EXPECT_EQ(queued + refused, TOTAL) << queued << " queued, " << refused << " refused";
}

// By default only 127.0.0.1 is served: the same message to 127.0.0.2 (also this machine's
// loopback) is refused by the kernel and does nothing; bound to every address, both are served.
TEST_F(OscServer, ListensOn127001UnlessTheHostIsWidened) {
    OscClient other;
    ASSERT_TRUE(osc_client_open(&other, "127.0.0.2"));
    struct Case {
        const char* host;
        bool served;
    };
    for (const Case& c : {Case{nullptr, false}, Case{"0.0.0.0", true}}) {
        SCOPED_TRACE(c.host ? c.host : "default");
        ASSERT_NO_FATAL_FAILURE(open_server(c.host));
        ASSERT_TRUE(osc_client_target(&other, "127.0.0.2", port));
        // Stopped through the engine and not over OSC, so that a later start can come only from
        // the message being tested.
        engine_transport_stop(engine.get());
        ASSERT_TRUE(wait_for([&] { return transport() == TRANSPORT_STOPPED; }));
        // The wait below passes no starting index, so an answer left from the previous round has
        // to be cleared away.
        other.received.clear();
        ASSERT_TRUE(osc_client_send(&other, "/ostinel/transport/play", ""));
        ASSERT_TRUE(osc_client_send(&other, "/ostinel/get", "s", "transport"));
        // Shorter than ANSWER_MS because the unserved case has to sit the whole time out.
        int answered = osc_client_wait(&other, "/ostinel/transport", 500 * WAIT_SCALE);
        EXPECT_EQ(answered >= 0, c.served);
        // The missing answer is not enough: an unserved message must also leave the transport
        // stopped.
        EXPECT_EQ(wait_for([&] { return transport() == TRANSPORT_PLAYING; }, 0.3), c.served);
        // 127.0.0.1 is served either way.
        ASSERT_TRUE(osc_client_target(&client, "127.0.0.1", port));
        size_t from = client.received.size();
        ASSERT_TRUE(osc_client_send(&client, "/ostinel/get", "s", "bpm"));
        EXPECT_GE(osc_client_wait(&client, "/ostinel/bpm", ANSWER_MS, from), 0);
    }
    osc_client_close(&other);
}

// The program's own checks of --osc, before anything else is touched.
TEST(OscOptions, PortsOutOfRangeBusyOrRefusedEndWithStatus1) {
    // Stays open until all cases have run; the busy-port cases depend on it. There is no fixture
    // here, since the program is expected to end before it needs a JACK server.
    OscClient holder;
    ASSERT_TRUE(osc_client_open(&holder));  // holds a port on 127.0.0.1
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::string busy = std::to_string(holder.port);
    const Case cases[] = {
        {{"--osc", "0"}, "OSC port must be 1-65535\n"},
        {{"--osc", "65536"}, "OSC port must be 1-65535\n"},
        {{"--osc", "9000x"}, "OSC port must be 1-65535\n"},
        {{"--osc", "-5"}, "OSC port must be 1-65535\n"},
        {{"--osc-host", "127.0.0.1"}, "--osc-host needs --osc PORT\n"},
        {{"-i", "--osc", busy}, "Cannot open OSC port " + busy + ": Address already in use\n"},
        {{"-i", "--osc", busy, "--osc-host", "192.0.2.1"},
         "Cannot open OSC port " + busy + ": Cannot assign requested address\n"},
    };
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char dir[] = "/tmp/ostinel-osc-options-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        ChildProcess child;
        // JACK_NO_START_SERVER keeps the JACK library from starting a server by itself if a run
        // gets that far.
        ASSERT_TRUE(process_run(&child, OSTINEL_BINARY, c.args, 10000 * WAIT_SCALE,
                                {dir, {"JACK_NO_START_SERVER=1"}}));
        // The exit code, the exact error text and the missing start message together show that the
        // program gave up with the right reason before it began.
        EXPECT_EQ(child.exit_code, 1);
        EXPECT_EQ(child.err, c.error);
        EXPECT_EQ(child.out.find("Ostinel started"), std::string::npos);
    }
    std::filesystem::remove_all(dir);
    osc_client_close(&holder);
}

}  // namespace

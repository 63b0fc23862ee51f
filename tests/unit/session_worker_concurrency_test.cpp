// Sessions without a server: the worker writing a set and restoring it into a new engine, while
// the test thread plays the engine's other threads. Also run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "save_load_support.h"
#include "session.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class SessionWorkerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }

    // A new engine at `rate` with the session in "set" opened and attached.
    void open(int rate = 48000, size_t capacity = CLIP_CAPACITY) {
        engine = EnginePtr(new Engine());
        ASSERT_EQ(engine_init_state_with_capacity(engine.get(), static_cast<jack_nframes_t>(rate), capacity), 0);
        session = std::make_unique<Session>();
        ASSERT_EQ(session_open(session.get(), "set"), 0);
        session_attach(session.get(), engine.get());
    }

    void start() { ASSERT_EQ(engine_start_save_load_thread(engine.get()), 0); }
    void stop() { engine_stop_save_load_thread(engine.get()); }

    void fill(int clip, ClipState state, size_t length, float seed) {
        Clip& c = engine->clips[clip];
        for (size_t i = 0; i < length; i++) c.buffer[i] = seed + 0.0001f * static_cast<float>(i % 9973);
        c.buffer_size.store(length);
        c.write_position = length;
        c.state.store(state);
        c.take_count.fetch_add(1);
    }

    ScopedWorkDir dir;
    EnginePtr engine;
    std::unique_ptr<Session> session;
};

// A set written by the worker comes back into a new engine: every clip sample for sample in its
// state, and the settings; nothing of an empty or recording clip is kept.
TEST_F(SessionWorkerTest, WrittenSetIsRestoredSampleForSample) {
    ASSERT_NO_FATAL_FAILURE(open());
    fill(0, CLIP_LOOPING, 1000, 0.1f);
    fill(9, CLIP_STOPPED, CLIP_CAPACITY, -0.2f);
    fill(63, CLIP_LOOPING, 1, 0.7f);
    fill(20, CLIP_RECORDING, 500, 0.3f);
    transport_set_bpm(engine->transport, 133.25);
    engine->quantize_mode_atomic.store(QUANTIZE_BEAT);
    engine->quantize_threshold_atomic.store(300);
    transport_set_clock_source(engine->transport, CLOCK_SOURCE_MIDI);
    std::vector<float> clip9(engine->clips[9].buffer, engine->clips[9].buffer + CLIP_CAPACITY);
    CaptureStdout();
    CaptureStderr();
    start();
    // The worker notices the change by itself.
    EXPECT_TRUE(wait_for([] { return read_text("set/session.ini").find("[clip 63]") != std::string::npos; }));
    stop();
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(GetCapturedStdout(), "");  // rewrites are silent
    EXPECT_EQ(read_text("set/session.ini"),
              "# Ostinel session. Clip audio is in clips/clip_<N>.wav beside this file.\n"
              "version = 1\nbpm = 133.25\nquantize = beat\nthreshold = 300\nclock = midi\n"
              "\n[clip 0]\nstate = looping\nlength = 1000\n"
              "\n[clip 9]\nstate = stopped\nlength = 441000\n"
              "\n[clip 63]\nstate = looping\nlength = 1\n");
    EXPECT_FALSE(file_exists("set/clips/clip_20.wav"));

    ASSERT_NO_FATAL_FAILURE(open());
    CaptureStdout();
    CaptureStderr();
    start();
    EXPECT_TRUE(wait_for([&] { return engine->clips[63].buffer_size.load() == 1; }));
    stop();
    EXPECT_EQ(GetCapturedStdout(), "Restored session from set (3 clips)\n");
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(engine->transport->bpm_atomic_raw.load(), 13325u);
    EXPECT_EQ(engine->quantize_mode_atomic.load(), QUANTIZE_BEAT);
    EXPECT_EQ(engine->quantize_mode, QUANTIZE_BEAT);
    EXPECT_EQ(engine->quantize_threshold, 300u);
    EXPECT_EQ(engine->transport->clock_source_atomic.load(), CLOCK_SOURCE_MIDI);
    EXPECT_EQ(engine->transport->state_atomic.load(), TRANSPORT_STOPPED);
    const Clip& c0 = engine->clips[0];
    EXPECT_EQ(c0.state.load(), CLIP_LOOPING);
    EXPECT_EQ(c0.buffer_size.load(), 1000u);
    EXPECT_EQ(c0.read_position, 0u);
    for (size_t i = 0; i < 1000; i++)
        ASSERT_EQ(c0.buffer[i], 0.1f + 0.0001f * static_cast<float>(i % 9973)) << i;
    EXPECT_EQ(engine->clips[9].state.load(), CLIP_STOPPED);
    ASSERT_EQ(engine->clips[9].buffer_size.load(), CLIP_CAPACITY);
    EXPECT_EQ(0, memcmp(engine->clips[9].buffer, clip9.data(), CLIP_CAPACITY * sizeof(float)));
    EXPECT_EQ(engine->clips[63].buffer[0], 0.7f);
    EXPECT_EQ(engine->clips[20].state.load(), CLIP_EMPTY);
}

// A set made with a larger clip capacity says so in its file and keeps its long take whole; an
// engine of the default capacity leaves that take on disk, unrestored, and names it, instead of
// cutting it; the set's other clips come back, and the file of the default has no capacity line.
TEST_F(SessionWorkerTest, CapacityIsKeptAndALongerTakeIsNotCut) {
    const size_t large = 20 * 48000;
    const size_t take = 36 * 24000;  // 18 s
    ASSERT_NO_FATAL_FAILURE(open(48000, large));
    fill(3, CLIP_LOOPING, take, 0.2f);
    fill(4, CLIP_STOPPED, 1000, -0.3f);
    CaptureStdout();
    start();
    session_close(engine.get(), true);
    stop();
    EXPECT_EQ(GetCapturedStdout(), "Session saved to set\n");
    std::string text = read_text("set/session.ini");
    EXPECT_NE(text.find("clock = internal\ncapacity = 960000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[clip 3]\nstate = looping\nlength = 864000\n"), std::string::npos) << text;

    ASSERT_NO_FATAL_FAILURE(open(48000, large));
    CaptureStdout();
    start();
    EXPECT_TRUE(wait_for([&] { return engine->clips[4].buffer_size.load() == 1000; }));
    stop();
    EXPECT_EQ(GetCapturedStdout(), "Restored session from set (2 clips)\n");
    ASSERT_EQ(engine->clips[3].buffer_size.load(), take);
    for (size_t i = 0; i < take; i += 4999)
        ASSERT_EQ(engine->clips[3].buffer[i], 0.2f + 0.0001f * static_cast<float>(i % 9973)) << i;

    ASSERT_NO_FATAL_FAILURE(open());
    CaptureStdout();
    CaptureStderr();
    start();
    EXPECT_TRUE(wait_for([&] { return engine->clips[4].buffer_size.load() == 1000; }));
    stop();
    EXPECT_EQ(GetCapturedStdout(), "Restored session from set (1 clips)\n");
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("set/session.ini:"), std::string::npos) << err;
    EXPECT_NE(err.find(": clip 3 not restored: its 864000 samples are more than a clip holds (441000)"),
              std::string::npos)
        << err;
    EXPECT_EQ(engine->clips[3].state.load(), CLIP_EMPTY);
    // Rewritten after a change, the file still lists the take it could not restore, and the
    // capacity it needs to be read back; a new take of that clip replaces it.
    CaptureStdout();
    start();
    engine->clips[4].state.store(CLIP_LOOPING);
    EXPECT_TRUE(wait_for(
        [] { return read_text("set/session.ini").find("[clip 4]\nstate = looping") != std::string::npos; }));
    text = read_text("set/session.ini");
    EXPECT_NE(text.find("capacity = 960000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[clip 3]\nstate = looping\nlength = 864000\n"), std::string::npos) << text;
    fill(3, CLIP_LOOPING, 500, 0.4f);
    session_close(engine.get(), true);
    stop();
    GetCapturedStdout();
    text = read_text("set/session.ini");
    EXPECT_EQ(text.find("capacity"), std::string::npos) << text;
    EXPECT_NE(text.find("[clip 3]\nstate = looping\nlength = 500\n"), std::string::npos) << text;
}

// A missing clip file and a bad line are reported with their place; the rest comes back.
TEST_F(SessionWorkerTest, MissingClipFileAndBadLineLeaveTheRestRestored) {
    ASSERT_NO_FATAL_FAILURE(open());
    fill(1, CLIP_LOOPING, 200, 0.5f);
    fill(2, CLIP_STOPPED, 300, -0.5f);
    CaptureStdout();
    start();
    session_close(engine.get(), true);
    stop();
    EXPECT_EQ(GetCapturedStdout(), "Session saved to set\n");
    std::string text = read_text("set/session.ini");
    text.replace(text.find("bpm = 120.00"), 12, "bpm = lots");
    { std::ofstream("set/session.ini") << text; }
    ASSERT_EQ(unlink("set/clips/clip_1.wav"), 0);

    CaptureStderr();
    ASSERT_NO_FATAL_FAILURE(open());
    std::string open_err = GetCapturedStderr();
    CaptureStdout();
    CaptureStderr();
    start();
    EXPECT_TRUE(wait_for([&] { return engine->clips[2].buffer_size.load() == 300; }));
    stop();
    EXPECT_EQ(open_err, "set/session.ini:3: bad tempo: bpm = lots\n");
    EXPECT_EQ(GetCapturedStderr(),
              "set/session.ini:8: clip 1 not restored: cannot load set/clips/clip_1.wav\n");
    EXPECT_EQ(GetCapturedStdout(), "Restored session from set (1 clips)\n");
    EXPECT_EQ(engine->clips[1].state.load(), CLIP_EMPTY);
    EXPECT_EQ(engine->clips[2].state.load(), CLIP_STOPPED);
    EXPECT_EQ(engine->transport->bpm_atomic_raw.load(), 12000u);
}

// A set saved at 48 kHz opened under 44.1 kHz: each clip is converted on the way in and its file
// written again at the new rate, so that the next start takes it as it is.
TEST_F(SessionWorkerTest, SetFromAnotherRateIsConvertedAndRewritten) {
    ASSERT_NO_FATAL_FAILURE(open(48000));
    fill(4, CLIP_LOOPING, 48000, 0.25f);
    start();
    session_close(engine.get(), true);
    stop();

    ASSERT_NO_FATAL_FAILURE(open(44100));
    CaptureStdout();
    start();
    EXPECT_TRUE(wait_for([&] { return read_wav("set/clips/clip_4.wav").rate == 44100; }));
    stop();
    GetCapturedStdout();
    EXPECT_EQ(engine->clips[4].buffer_size.load(), 44100u);
    WavContents file = read_wav("set/clips/clip_4.wav");
    EXPECT_EQ(file.samples.size(), 44100u);
    EXPECT_NE(read_text("set/session.ini").find("length = 44100\n"), std::string::npos);
}

// A restored set that nobody changes is not written again (a read-only set stays usable); the
// first change is.
TEST_F(SessionWorkerTest, UnchangedRestoredSetIsNotRewritten) {
    ASSERT_NO_FATAL_FAILURE(open());
    fill(6, CLIP_LOOPING, 700, 0.5f);
    start();
    session_close(engine.get(), true);
    stop();
    std::string text = "# kept by hand\n" + read_text("set/session.ini");
    { std::ofstream("set/session.ini") << text; }

    ASSERT_NO_FATAL_FAILURE(open());
    CaptureStdout();
    start();
    sleep_ms(400);  // four checks of the worker
    EXPECT_EQ(read_text("set/session.ini"), text);
    engine->quantize_threshold_atomic.store(9);
    EXPECT_TRUE(
        wait_for([] { return read_text("set/session.ini").find("threshold = 9\n") != std::string::npos; }));
    stop();
    EXPECT_EQ(GetCapturedStdout(), "Restored session from set (1 clips)\n");
    EXPECT_EQ(read_text("set/session.ini").find("# kept by hand"), std::string::npos);
}

// A directory named with a trailing slash holds the same files.
TEST_F(SessionWorkerTest, TrailingSlashNamesTheSameDirectory) {
    Session s;
    ASSERT_EQ(session_open(&s, "set//"), 0);
    EXPECT_EQ(s.file_path, "set/session.ini");
    EXPECT_EQ(s.clips_dir, "set/clips");
    EXPECT_EQ(s.dir, "set//");  // messages name it as given
    char path[SESSION_PATH_SIZE];
    session_take_path(&s, 2, path, sizeof path);
    EXPECT_STREQ(path, "set/clips/clip_2.wav");
}

// Temporary files that killed saves left are removed when the session opens; a live process's,
// and files that are not the session's, stay.
TEST_F(SessionWorkerTest, DeadSavesTemporaryFilesAreRemoved) {
    std::filesystem::create_directories("set/clips");
    const std::string dead = "4194305";  // above the largest pid Linux gives
    const std::string alive = std::to_string(getpid());
    const std::vector<std::string> removed = {"set/session.ini.tmp." + dead,
                                              "set/clips/clip_3.wav.tmp." + dead + ".0",
                                              "set/clips/clip_63.wav.tmp." + dead + ".17"};
    const std::vector<std::string> kept = {
        "set/session.ini.tmp." + alive,      "set/clips/clip_3.wav.tmp." + alive + ".0",
        "set/notes.txt.tmp." + dead,         "set/clips/clip_64.wav.tmp." + dead + ".0",
        "set/clips/clip_3.wav.tmp.x",        "set/clips/clip_3.wav.tmp." + dead + ".0x",
        "set/clips/clip_03.wav.tmp." + dead, "set/session.ini.tmp."};
    for (const std::string& name : removed) std::ofstream(name) << "half";
    for (const std::string& name : kept) std::ofstream(name) << "keep";
    Session s;
    ASSERT_EQ(session_open(&s, "set"), 0);
    for (const std::string& name : removed) EXPECT_FALSE(file_exists(name.c_str())) << name;
    for (const std::string& name : kept) EXPECT_TRUE(file_exists(name.c_str())) << name;
}

// A directory that cannot be made, and a session file of an unknown version, refuse the session.
TEST_F(SessionWorkerTest, SessionThatCannotBeOpenedIsRefused) {
    { std::ofstream("file") << "in the way\n"; }
    Session a;
    CaptureStderr();
    EXPECT_EQ(session_open(&a, "file/set"), -1);
    EXPECT_NE(GetCapturedStderr().find("Failed to open session file/set"), std::string::npos);

    std::filesystem::create_directories("newer");
    { std::ofstream("newer/session.ini") << "version = 7\n"; }
    Session b;
    CaptureStderr();
    EXPECT_EQ(session_open(&b, "newer"), -2);
    EXPECT_EQ(GetCapturedStderr(),
              "newer/session.ini:1: unsupported session file version: 7\nFailed to open session newer\n");
    EXPECT_EQ(read_text("newer/session.ini"), "version = 7\n");
}

}  // namespace

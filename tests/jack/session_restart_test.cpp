// `ostinel -i --session DIR` against a private JACK server: a set of takes, a load and settings
// survives SIGKILL and comes back at the next start; a damaged session file, a read-only and a full
// session directory are reported and lose nothing that was saved before.

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jack_peer.h"
#include "line_session.h"
#include "text_lines.h"
#include "wait.h"
#include "wav_files.h"
#include "wav_io.h"

namespace {

constexpr int LISTENED = 4;  // columns 0 to 3

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Plays a distinct value per frame into the program's inputs (so every take is unlike any other
// stretch of audio) and keeps the loudest sample heard on each of its first outputs.
struct Peer {
    jack_client_t* client = nullptr;
    jack_port_t* send = nullptr;
    jack_port_t* listen[LISTENED] = {};
    std::atomic<uint64_t> frames{0};
    std::atomic<float> peak[LISTENED] = {};

    void process(jack_nframes_t nframes) {
        uint64_t base = frames.load();
        float* out = static_cast<float*>(jack_port_get_buffer(send, nframes));
        for (jack_nframes_t i = 0; i < nframes; i++)
            out[i] = static_cast<float>((base + i) % 100000 + 1) / 131072.0f;
        for (int c = 0; c < LISTENED; c++) {
            const float* in = static_cast<const float*>(jack_port_get_buffer(listen[c], nframes));
            float loudest = peak[c].load();
            for (jack_nframes_t i = 0; i < nframes; i++) loudest = std::max(loudest, std::fabs(in[i]));
            peak[c].store(loudest);
        }
        frames.store(base + nframes);
    }

    bool open() {
        client = jack_client_open(jack_client_name("session-peer").c_str(), JackNoStartServer, nullptr);
        if (!client) return false;
        send = jack_port_register(client, "send", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        for (int c = 0; c < LISTENED; c++) {
            std::string name = "listen_" + std::to_string(c);
            listen[c] = jack_port_register(client, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        }
        return jack_peer_activate(client, jack_peer_process<Peer, &Peer::process>, this, nullptr);
    }

    bool connect(const std::string& program) {
        for (int c = 0; c < LISTENED; c++) {
            std::string in = program + ":audio_in_" + std::to_string(c);
            std::string out = program + ":audio_out_" + std::to_string(c);
            std::string listen_port = jack_peer_port(client, ("listen_" + std::to_string(c)).c_str());
            if (jack_connect(client, jack_peer_port(client, "send").c_str(), in.c_str()) != 0) return false;
            if (jack_connect(client, out.c_str(), listen_port.c_str()) != 0) return false;
        }
        return true;
    }

    // The loudest sample of each listened column over the next `ms` milliseconds.
    std::vector<float> listen_for(int ms) {
        for (auto& p : peak) p.store(0.0f);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        std::vector<float> heard;
        for (auto& p : peak) heard.push_back(p.load());
        return heard;
    }
};

class SessionRestart : public LineSessionTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(LineSessionTest::SetUp());
        set_dir = path("set");
    }

    void TearDown() override {
        process_cleanup(&child);
        jack_peer_close(peer.client);
        if (!mounted.empty()) umount2(mounted.c_str(), MNT_DETACH);
        LineSessionTest::TearDown();
    }

    void start_program() {
        ASSERT_TRUE(
            process_start_ostinel(&child, {"-i", "-n", CLIENT, "--session", set_dir}, {work_dir, {}}));
        ASSERT_NO_FATAL_FAILURE(wait_for_first_prompt());
    }

    void restart_program() {
        process_cleanup(&child);
        child = ChildProcess();
        ASSERT_NO_FATAL_FAILURE(start_program());
    }

    bool said(const std::string& text, int timeout_ms = 5000) {
        return process_wait_for_output(&child, text, timeout_ms);
    }
    bool complained(const std::string& text, int timeout_ms = 5000) {
        return process_wait_for_error(&child, text, timeout_ms);
    }

    void send(const std::string& line) { ASSERT_TRUE(process_send_line(&child, line)); }

    // A take of about `ms` milliseconds on `clip`, ended into a loop; waits for its automatic save.
    void record(int clip, int ms) {
        size_t from = child.out.size();
        send("trigger clip " + std::to_string(clip));
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        send("trigger clip " + std::to_string(clip));
        std::string saved = "Saved clip " + std::to_string(clip) + " to " + clip_path(clip) + " (";
        ASSERT_TRUE(process_wait_for_output(&child, saved, 5000, from)) << child.out << child.err;
    }

    std::string clip_path(int clip) const { return set_dir + "/clips/clip_" + std::to_string(clip) + ".wav"; }

    void quit() {
        send("quit");
        ASSERT_TRUE(process_wait_exit(&child, 20000));
        EXPECT_EQ(child.exit_code, 0) << child.err;
    }

    // Mounts a tmpfs of `size` at the session directory, for the faults a disk can have.
    bool mount_small_disk(const char* size) {
        std::filesystem::create_directories(set_dir);
        std::string options = std::string("size=") + size;
        if (mount("tmpfs", set_dir.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
        mounted = set_dir;
        return true;
    }

    const std::string CLIENT = jack_client_name("ostinel-set");
    Peer peer;
    std::string set_dir;
    std::string mounted;
};

// A set of takes (looping and stopped), a load (stopped) and settings; the program killed a
// second after the last change; restarted with the same directory: every clip comes back sample
// for sample in its state, the settings with them, and the transport stopped.
TEST_F(SessionRestart, KilledProgramComesBackWithItsWholeSet) {
    std::vector<float> loaded(30000);
    for (size_t i = 0; i < loaded.size(); i++) loaded[i] = 0.5f * std::sin(static_cast<float>(i) * 0.01f);
    ASSERT_EQ(save_wav_float(path("loop.wav").c_str(), loaded.data(), loaded.size(), 48000), 0);

    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_TRUE(peer.open());
    ASSERT_TRUE(peer.connect(CLIENT));
    for (const char* line : {"bpm 97.5", "quantize bar", "threshold 64", "clock midi"}) send(line);
    ASSERT_NO_FATAL_FAILURE(record(0, 300));  // looping, column 0
    ASSERT_NO_FATAL_FAILURE(record(1, 200));  // stopped below, column 1
    send("trigger clip 1");
    send("load 10 loop.wav");  // looping, column 2
    ASSERT_TRUE(said("Loaded clip 10 from loop.wav (30000 samples, 48000 Hz)\n"));
    send("load 11 loop.wav");  // stopped below, column 3
    ASSERT_TRUE(said("Loaded clip 11 from loop.wav (30000 samples, 48000 Hz)\n"));
    send("trigger clip 11");
    ASSERT_TRUE(said("Quantize mode set to: Bar\n"));
    std::this_thread::sleep_for(std::chrono::seconds(1));

    ASSERT_TRUE(process_signal(&child, SIGKILL));
    ASSERT_TRUE(process_wait_exit(&child, 5000));
    EXPECT_EQ(child.term_signal, SIGKILL);
    EXPECT_EQ(child.err, "");
    std::map<int, std::vector<float>> audio;
    for (int clip : {0, 1, 10, 11}) {
        audio[clip] = read_wav(clip_path(clip)).samples;
        EXPECT_FALSE(audio[clip].empty()) << clip;
    }
    EXPECT_EQ(audio[10], loaded);
    std::string ini = read_bytes(set_dir + "/session.ini");
    const std::string settings = "bpm = 97.50\nquantize = bar\nthreshold = 64\nclock = midi\n";
    EXPECT_NE(ini.find(settings), std::string::npos) << ini;
    EXPECT_NE(ini.find("[clip 1]\nstate = stopped\nlength = " + std::to_string(audio[1].size()) + "\n"),
              std::string::npos)
        << ini;
    EXPECT_NE(ini.find("[clip 10]\nstate = looping\nlength = 30000\n"), std::string::npos) << ini;

    ASSERT_NO_FATAL_FAILURE(restart_program());
    ASSERT_TRUE(said("Restored session from " + set_dir + " (4 clips)\n")) << child.out << child.err;
    ASSERT_TRUE(peer.connect(CLIENT));
    // Looping clips play at once, stopped ones stay silent.
    std::vector<float> heard = peer.listen_for(500);
    EXPECT_GT(heard[0], 0.0f);
    EXPECT_EQ(heard[1], 0.0f);
    EXPECT_GT(heard[2], 0.0f);
    EXPECT_EQ(heard[3], 0.0f);
    // Each clip's buffer, saved again, is the audio it had.
    for (int clip : {0, 1, 10, 11}) {
        SCOPED_TRACE(clip);
        size_t from = child.out.size();
        send("save " + std::to_string(clip));
        std::string saved = "Saved clip " + std::to_string(clip) + " to " + clip_path(clip) + " (" +
                            std::to_string(audio[clip].size()) + " samples)\n";
        ASSERT_TRUE(process_wait_for_output(&child, saved, 5000, from))
            << child.out.substr(from) << child.err;
        EXPECT_EQ(read_wav(clip_path(clip)).samples, audio[clip]);
    }
    // The settings came back too: the file written at quit is the one from before the kill.
    size_t from = child.out.size();
    ASSERT_NO_FATAL_FAILURE(quit());
    EXPECT_NE(child.out.find("Session saved to " + set_dir + "\n", from), std::string::npos);
    EXPECT_EQ(read_bytes(set_dir + "/session.ini"), ini);
    EXPECT_EQ(child.err, "");
}

// The mixer's settings are part of the set: changed on the line, written within a second, killed,
// and after the restart the table shows them all and the loops sound with them.
TEST_F(SessionRestart, MixerSettingsComeBackAfterARestart) {
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_TRUE(peer.open());
    ASSERT_TRUE(peer.connect(CLIENT));
    ASSERT_NO_FATAL_FAILURE(record(0, 300));  // column 0
    ASSERT_NO_FATAL_FAILURE(record(9, 300));  // column 1
    for (const char* line : {"gain 0 -6.02", "pan 0 -0.5", "mute 1 on", "solo 5 on", "solo 5 off",
                             "monitor 3 auto", "gain 7 -inf", "pan 7 1", "master -3"})
        send(line);
    ASSERT_TRUE(said("Master gain: -3.0 dB\n"));
    const std::string table =
        "Column  Gain      Mute  Solo  Pan    Monitor\n"
        "0       -6.0 dB   off   off   -0.50  off\n"
        "1       0.0 dB    on    off    0.00  off\n"
        "2       0.0 dB    off   off    0.00  off\n"
        "3       0.0 dB    off   off    0.00  auto\n"
        "4       0.0 dB    off   off    0.00  off\n"
        "5       0.0 dB    off   off    0.00  off\n"
        "6       0.0 dB    off   off    0.00  off\n"
        "7       -inf dB   off   off    1.00  off\n"
        "Master  -3.0 dB\n";
    std::vector<float> before = peer.listen_for(500);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(process_signal(&child, SIGKILL));
    ASSERT_TRUE(process_wait_exit(&child, 5000));
    std::string ini = read_bytes(set_dir + "/session.ini");
    EXPECT_NE(ini.find("master = -3\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("[column 0]\ngain = -6.02\nmute = off\nsolo = off\npan = -0.5\nmonitor = off\n"),
              std::string::npos)
        << ini;
    EXPECT_EQ(ini.find("[column 5]"), std::string::npos) << "a column back at its defaults: " << ini;

    ASSERT_NO_FATAL_FAILURE(restart_program());
    ASSERT_TRUE(said("Restored session from " + set_dir + " (2 clips)\n")) << child.out << child.err;
    ASSERT_TRUE(peer.connect(CLIENT));
    size_t from = child.out.size();
    send("mixer");
    ASSERT_TRUE(process_wait_for_output(&child, table, 5000, from)) << child.out.substr(from);
    // Column 0 plays at half its take's level, as before the kill; column 1 stays muted.
    std::vector<float> take = read_wav(clip_path(0)).samples;
    ASSERT_FALSE(take.empty());
    float loudest = *std::max_element(take.begin(), take.end());
    std::vector<float> heard = peer.listen_for(500);
    EXPECT_NEAR(heard[0], 0.5f * loudest, 1e-3f);
    EXPECT_NEAR(before[0], 0.5f * loudest, 1e-3f);
    EXPECT_EQ(heard[1], 0.0f);
    ASSERT_NO_FATAL_FAILURE(quit());
    EXPECT_EQ(child.err, "");
}

// Gain lines one after another, as a script or a fader moved by hand sends them, are written once
// the mixer stands still, not at every look of the worker: the file goes from the set before them
// straight to the last gain. A quit, or a signal, right after a change writes it all the same.
TEST_F(SessionRestart, MixerChangesAreWrittenOnceTheySettleAndAtOnceAtTheEnd) {
    const std::string ini = set_dir + "/session.ini";
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(ini); }, 5.0 * WAIT_SCALE));
    const std::string before = read_bytes(ini);
    // Every version of the file, in the order seen (a save replaces the file whole).
    std::vector<std::string> versions{before};
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
        while (watching.load()) {
            std::string now = read_bytes(ini);
            if (now != versions.back()) versions.push_back(now);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // About 300 ms of lines: three looks of the worker, each of which wrote the set before.
    for (int step = 1; step <= 30; step++) {
        send("gain 0 -" + std::to_string(step) + ".5");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool answered = said("Column 0 gain: -30.5 dB\n");
    bool written = wait_for([&] { return read_bytes(ini).find("gain = -30.5\n") != std::string::npos; },
                            5.0 * WAIT_SCALE);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time for a write more to show
    watching.store(false);
    watcher.join();
    ASSERT_TRUE(answered) << child.out << child.err;
    ASSERT_TRUE(written) << read_bytes(ini);
    std::string all;
    for (const std::string& version : versions) all += "----\n" + version;
    ASSERT_EQ(versions.size(), 2u) << all;
    EXPECT_NE(versions[1].find("[column 0]\ngain = -30.5\n"), std::string::npos) << all;

    // Ended at once after a change, by a line and by a signal: the change is in the file.
    send("gain 1 -7.5");
    ASSERT_NO_FATAL_FAILURE(quit());
    EXPECT_NE(read_bytes(ini).find("[column 1]\ngain = -7.5\n"), std::string::npos) << read_bytes(ini);
    ASSERT_NO_FATAL_FAILURE(restart_program());
    send("mute 2 on");
    ASSERT_TRUE(said("Column 2 muted\n"));
    ASSERT_TRUE(process_signal(&child, SIGTERM));
    ASSERT_TRUE(process_wait_exit(&child, 20000));
    EXPECT_EQ(child.exit_code, 0) << child.err;
    std::string last = read_bytes(ini);
    EXPECT_NE(last.find("[column 0]\ngain = -30.5\n"), std::string::npos) << last;
    EXPECT_NE(last.find("[column 1]\ngain = -7.5\n"), std::string::npos) << last;
    EXPECT_NE(last.find("[column 2]\ngain = 0\nmute = on\n"), std::string::npos) << last;
}

// A session file with a bad line and a clip whose file is missing: both are reported with the
// file's path and the line, and everything else is restored.
TEST_F(SessionRestart, BadLineAndMissingClipFileAreReportedAndTheRestRestored) {
    std::filesystem::create_directories(set_dir + "/clips");
    std::vector<float> take(12345, 0.25f);
    ASSERT_EQ(save_wav_float(clip_path(5).c_str(), take.data(), take.size(), 48000), 0);
    {
        std::ofstream ini(set_dir + "/session.ini");
        ini << "version = 1\nbpm = 140\nswing = lots\n\n[clip 5]\nstate = looping\nlength = 12345\n"
               "\n[clip 6]\nstate = stopped\nlength = 100\n";
    }
    ASSERT_NO_FATAL_FAILURE(start_program());
    EXPECT_TRUE(said("Restored session from " + set_dir + " (1 clips)\n")) << child.out << child.err;
    std::string ini_path = set_dir + "/session.ini";
    EXPECT_TRUE(complained(ini_path + ":3: unknown setting: swing = lots\n" + ini_path +
                           ":9: clip 6 not restored: cannot load " + clip_path(6) + "\n"))
        << child.err;
    send("save 5");
    EXPECT_TRUE(said("Saved clip 5 to " + clip_path(5) + " (12345 samples)\n")) << child.out << child.err;
    ASSERT_NO_FATAL_FAILURE(quit());
    std::string rewritten = read_bytes(ini_path);
    EXPECT_NE(rewritten.find("bpm = 140.00\n"), std::string::npos) << rewritten;
    EXPECT_NE(rewritten.find("[clip 5]\nstate = looping\nlength = 12345\n"), std::string::npos) << rewritten;
}

// A session directory that turned read-only: the set is restored, every save reports its failure,
// and the files from before stay as they were.
TEST_F(SessionRestart, ReadOnlySessionDirectoryKeepsItsFiles) {
    if (!mount_small_disk("4m")) GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(record(2, 200));
    ASSERT_NO_FATAL_FAILURE(quit());
    std::string ini = read_bytes(set_dir + "/session.ini");
    std::string take = read_bytes(clip_path(2));
    ASSERT_EQ(mount(nullptr, set_dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << strerror(errno);

    ASSERT_NO_FATAL_FAILURE(restart_program());
    EXPECT_TRUE(said("Restored session from " + set_dir + " (1 clips)\n")) << child.out << child.err;
    // Unchanged, the set is not written again: nothing fails yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    process_read(&child, 10);
    EXPECT_EQ(child.err, "");
    send("reset clip 2");
    send("trigger clip 2");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    send("trigger clip 2");
    EXPECT_TRUE(complained("Failed to save clip 2 to " + clip_path(2) + "\n")) << child.err;
    EXPECT_TRUE(complained("Failed to save session to " + set_dir + "\n")) << child.err;
    send("save session");
    ASSERT_NO_FATAL_FAILURE(quit());
    EXPECT_EQ(child.out.find("Session saved to"), std::string::npos);
    EXPECT_EQ(read_bytes(set_dir + "/session.ini"), ini);
    EXPECT_EQ(read_bytes(clip_path(2)), take);
    EXPECT_EQ(list_dir(set_dir), (std::vector<std::string>{".ostinel.lock", "clips", "session.ini"}));
    EXPECT_EQ(list_dir(set_dir + "/clips"), (std::vector<std::string>{"clip_2.wav"}));
}

// A disk that fills: a long new take of a clip cannot be saved. The failure is reported, the clip's
// earlier file stays and the session file keeps describing it, so the next start restores the
// earlier take; no partial file is left.
TEST_F(SessionRestart, FullDiskKeepsTheEarlierTake) {
    if (!mount_small_disk("1m")) GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(record(1, 200));
    send("save session");
    ASSERT_TRUE(said("Session saved to " + set_dir + "\n"));
    std::vector<float> first = read_wav(clip_path(1)).samples;
    ASSERT_FALSE(first.empty());

    // Six seconds: 1 152 000 bytes of samples, more than the disk holds.
    send("reset clip 1");
    send("trigger clip 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(6000));
    send("trigger clip 1");
    const std::string failed = "Failed to save clip 1 to " + clip_path(1) + "\n";
    EXPECT_TRUE(complained(failed)) << child.err;
    // The rewrites after later changes keep the earlier take's entry without trying the new take
    // again; the save at quit tries it once more.
    send("bpm 100");
    EXPECT_TRUE(wait_for(
        [&] { return read_bytes(set_dir + "/session.ini").find("bpm = 100.00\n") != std::string::npos; }));
    process_read(&child, 10);
    EXPECT_EQ(count_lines(child.err, failed), 1u) << child.err;
    ASSERT_NO_FATAL_FAILURE(quit());
    EXPECT_EQ(count_lines(child.err, failed), 2u) << child.err;
    EXPECT_EQ(read_wav(clip_path(1)).samples, first);
    std::string ini = read_bytes(set_dir + "/session.ini");
    EXPECT_NE(ini.find("[clip 1]\nstate = looping\nlength = " + std::to_string(first.size()) + "\n"),
              std::string::npos)
        << ini;
    EXPECT_EQ(list_dir(set_dir + "/clips"), (std::vector<std::string>{"clip_1.wav"}));

    ASSERT_NO_FATAL_FAILURE(restart_program());
    EXPECT_TRUE(said("Restored session from " + set_dir + " (1 clips)\n")) << child.out << child.err;
    send("save 1");
    EXPECT_TRUE(said("Saved clip 1 to " + clip_path(1) + " (" + std::to_string(first.size()) + " samples)\n"))
        << child.out << child.err;
    ASSERT_NO_FATAL_FAILURE(quit());
}

// A second program on a set another one runs is refused before it touches anything, with the
// holder named; the first one's set is as it left it.
TEST_F(SessionRestart, SecondProgramOnTheSameSetIsRefused) {
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(record(0, 200));
    ASSERT_NO_FATAL_FAILURE(record(1, 200));
    send("save session");
    ASSERT_TRUE(said("Session saved to " + set_dir + "\n"));
    std::string ini = read_bytes(set_dir + "/session.ini");

    ChildProcess second;
    ASSERT_TRUE(process_start_ostinel(&second, {"-i", "-n", jack_client_name("ostinel-set2"), "--session", set_dir},
                                      {work_dir, {}}));
    ASSERT_TRUE(process_wait_exit(&second, 10000));
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_NE(second.err.find("Session directory " + set_dir + " is in use by another Ostinel (pid " +
                              std::to_string(child.pid) + ")\n"),
              std::string::npos)
        << second.err;
    EXPECT_EQ(read_bytes(set_dir + "/session.ini"), ini);

    send("trigger clip 0");  // stopped: the first program still owns and rewrites the set
    ASSERT_NO_FATAL_FAILURE(quit());
    std::string after = read_bytes(set_dir + "/session.ini");
    EXPECT_NE(after.find("[clip 0]\nstate = stopped\n"), std::string::npos) << after;
    EXPECT_NE(after.find("[clip 1]\nstate = looping\n"), std::string::npos) << after;
}

// A session file cut short by a crash (a run of NUL bytes where its end was): what comes before
// the damage is restored, the damage reported with its line, and the damaged file kept beside the
// rewritten one.
TEST_F(SessionRestart, DamagedSessionFileIsReadUpToTheDamageAndKept) {
    std::filesystem::create_directories(set_dir + "/clips");
    std::vector<float> take(12345, 0.25f);
    ASSERT_EQ(save_wav_float(clip_path(5).c_str(), take.data(), take.size(), 48000), 0);
    ASSERT_EQ(save_wav_float(clip_path(6).c_str(), take.data(), take.size(), 48000), 0);
    std::string damaged = "version = 1\nbpm = 140\n\n[clip 5]\nstate = looping\nlength = 12345\n\n[clip 6]\nst";
    damaged += std::string(40, '\0');
    damaged += "ate = looping\nlength = 12345\n";
    { std::ofstream(set_dir + "/session.ini", std::ios::binary) << damaged; }

    ASSERT_NO_FATAL_FAILURE(start_program());
    // Clip 6's section was cut in its state line: its file is restored, stopped.
    EXPECT_TRUE(said("Restored session from " + set_dir + " (2 clips)\n")) << child.out << child.err;
    std::string ini_path = set_dir + "/session.ini";
    EXPECT_TRUE(complained(ini_path + ":9: damaged (a NUL byte): this line and the rest of the file are not read\n"
                           "Keeping the damaged session file as " + ini_path + ".damaged\n"))
        << child.err;
    ASSERT_NO_FATAL_FAILURE(quit());
    EXPECT_EQ(read_bytes(ini_path + ".damaged"), damaged);
    std::string rewritten = read_bytes(ini_path);
    EXPECT_NE(rewritten.find("bpm = 140.00\n"), std::string::npos) << rewritten;
    EXPECT_NE(rewritten.find("[clip 5]\nstate = looping\nlength = 12345\n"), std::string::npos) << rewritten;
    EXPECT_NE(rewritten.find("[clip 6]\nstate = stopped\nlength = 12345\n"), std::string::npos) << rewritten;
    EXPECT_EQ(rewritten.find('\0'), std::string::npos);
}

// What is no session file is refused with its name and why, at once (a FIFO nobody writes, a
// device that never ends, a huge sparse file), and nothing it points to is touched; neither is a
// planted clips link followed.
TEST_F(SessionRestart, SessionFileOrClipsThatAreNoFileOrDirectoryAreRefused) {
    const std::string outside = path("outside");
    std::filesystem::create_directories(outside);
    { std::ofstream(outside + "/secret.ini") << "version = 1\n"; }
    chmod((outside + "/secret.ini").c_str(), 0600);
    const std::string ini = set_dir + "/session.ini";
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string complaint;
    };
    const std::vector<Case> cases = {
        {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", ini); },
         "Failed to open session " + set_dir + ": cannot read " + ini + ": it is a symbolic link\n"},
        {"link to a file outside", [&] { std::filesystem::create_symlink(outside + "/secret.ini", ini); },
         "Failed to open session " + set_dir + ": cannot read " + ini + ": it is a symbolic link\n"},
        {"FIFO", [&] { ASSERT_EQ(mkfifo(ini.c_str(), 0644), 0); },
         "Failed to open session " + set_dir + ": cannot read " + ini + ": it is not a regular file\n"},
        {"directory", [&] { std::filesystem::create_directories(ini); },
         "Failed to open session " + set_dir + ": cannot read " + ini + ": it is not a regular file\n"},
        {"2 GiB sparse file",
         [&] {
             { std::ofstream(ini) << "version = 1\n"; }
             std::filesystem::resize_file(ini, 2ull << 30);
         },
         "Failed to open session " + set_dir + ": cannot read " + ini + ": it is larger than 1 MiB\n"},
        {"clips link", [&] { std::filesystem::create_directory_symlink(outside, set_dir + "/clips"); },
         "Session directory " + set_dir + ": clips is not a directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(set_dir);
        std::filesystem::create_directories(set_dir);
        c.plant();
        child = ChildProcess();
        ASSERT_TRUE(process_start_ostinel(&child, {"-i", "-n", CLIENT, "--session", set_dir}, {work_dir, {}}));
        ASSERT_TRUE(process_wait_exit(&child, 10000)) << child.out << child.err;
        EXPECT_EQ(child.exit_code, 1);
        EXPECT_NE(child.err.find(c.complaint), std::string::npos) << child.err;
        EXPECT_EQ(read_bytes(outside + "/secret.ini"), "version = 1\n");
        EXPECT_FALSE(std::filesystem::exists(outside + "/clips"));
        EXPECT_EQ(list_dir(outside), (std::vector<std::string>{"secret.ini"}));
    }
    std::filesystem::remove_all(set_dir);
}

}  // namespace

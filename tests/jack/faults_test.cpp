// Faults around a running `ostinel -i`: the JACK server killed under it, and a working directory
// where `samples/` cannot be made. The program reports each, keeps taking commands and loses no
// file it wrote before.

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "jack_server.h"
#include "line_session.h"
#include "process.h"
#include "text_lines.h"
#include "wait.h"
#include "wav_files.h"

namespace {

class ProgramFault : public LineSessionTest {
protected:
    long record_take(int clip) { return line_session_record_take(&child, clip); }
};

// The server dies (SIGKILL) under a session with a looping clip: the program says so, goes on
// answering, still saves, and ends in order with status 0 without hanging.
TEST_F(ProgramFault, ServerKilledWhileRunningTheLineFrontEnd) {
    start_program("ostinel-faults-kill");
    long take = record_take(0);
    ASSERT_GT(take, 0) << child.out << child.err;

    ASSERT_EQ(kill(server.pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(server.pid, &status, 0), server.pid);
    server.pid = -1;
    EXPECT_TRUE(process_wait_for_error(&child, "JACK shutdown\n", 10000)) << child.err;
    // The watcher reports the loss on its own thread; a line sent before it would get the report
    // between its answer and the prompt.
    EXPECT_TRUE(process_wait_for_output(&child, "JACK server gone; waiting for it to come back\n", 10000))
        << child.out;

    size_t from = child.out.size();
    process_send_line(&child, "bpm 90");
    EXPECT_TRUE(process_wait_for_output(&child, "BPM set to: 90.0\n> ", 5000, from))
        << child.out.substr(from);
    from = child.out.size();
    process_send_line(&child, "save 0");
    ASSERT_TRUE(process_wait_for_output(&child, " samples)\n", 10000, from))
        << child.out.substr(from) << child.err;
    EXPECT_EQ(line_session_saved_count(child.out, 0, from), take);
    WavContents saved = read_wav(path("samples/clip_0.wav"));
    EXPECT_TRUE(saved.ok);
    EXPECT_EQ(saved.samples.size(), static_cast<size_t>(take));

    auto asked = std::chrono::steady_clock::now();
    process_send_line(&child, "quit");
    ASSERT_TRUE(process_wait_exit(&child, 10000)) << "hangs at exit after the server died";
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_LT(seconds, 5.0);
    EXPECT_EQ(child.term_signal, 0);
    EXPECT_EQ(child.exit_code, 0) << child.err;  // under ASan also: nothing leaked
    EXPECT_NE(child.out.find("\nShutting down...\n"), std::string::npos);

    // The killed server's slot is reclaimed by a clean run under the same name.
    ASSERT_TRUE(jack_server_start(&server, 48000, 256));
    // The killed server left its client's semaphore file in /dev/shm. The client's name is this
    // process's own, so no later run would reuse the file: remove it.
    std::string semaphore = "/dev/shm/jack_sem." + std::to_string(getuid()) + "_" + server.name + "_" +
                            jack_client_name("ostinel-faults-kill");
    unlink(semaphore.c_str());
}

// The jackd log lines the server wrote so far that hold `text` (its log beside the test).
size_t server_log_lines(const JackServer& server, const std::string& text) {
    std::ifstream log("jackd-" + server.name + ".log");
    size_t count = 0;
    for (std::string line; std::getline(log, line);) count += line.find(text) != std::string::npos;
    return count;
}

// While the server is away, the program says so once in a line of its own and nothing of libjack
// reaches the terminal after "JACK shutdown", however often it asks for the server; back, it says
// so. A peer that went
// is not asked for once a second (the server would log each refused connection): its connection
// comes back when it registers again.
TEST_F(ProgramFault, ServerAndPeersAwayAreWaitedForQuietly) {
    start_program("ostinel-faults-quiet");
    const std::string ours = jack_client_name("ostinel-faults-quiet") + ":audio_in_2";
    // The peer: jackd2's latency client, a process of its own, as any peer in a studio is.
    auto start_peer = [&](ChildProcess* peer) {
        ASSERT_TRUE(process_start(peer, "jack_latent_client", {"100"}));
        ASSERT_TRUE(wait_for([] { return jack_server_has_port("latent:output"); })) << peer->err;
    };
    ChildProcess peer;
    ASSERT_NO_FATAL_FAILURE(start_peer(&peer));
    ChildProcess connect;
    ASSERT_TRUE(process_start(&connect, "jack_connect", {"latent:output", ours}));
    ASSERT_TRUE(process_wait_exit(&connect, 5000));
    ASSERT_TRUE(wait_for([&] { return jack_server_ports_connected("latent:output", ours); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the program records it

    size_t refused = server_log_lines(server, "in attempted (dis)connection");
    process_cleanup(&peer);
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_EQ(server_log_lines(server, "in attempted (dis)connection"), refused);
    peer = ChildProcess();
    ASSERT_NO_FATAL_FAILURE(start_peer(&peer));
    bool restored = wait_for([&] { return jack_server_ports_connected("latent:output", ours); });
    process_read(&child, 10);
    EXPECT_TRUE(restored) << child.err;
    process_cleanup(&peer);

    size_t err_from = child.err.size();
    size_t out_from = child.out.size();
    ASSERT_EQ(kill(server.pid, SIGKILL), 0);
    ASSERT_EQ(waitpid(server.pid, nullptr, 0), server.pid);
    server.pid = -1;
    EXPECT_TRUE(process_wait_for_output(&child, "JACK server gone; waiting for it to come back\n", 10000, out_from))
        << child.out.substr(out_from);
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // three attempts or more
    process_read(&child, 10);
    // libjack's own lines as it finds its socket closed may come first; none after ours.
    size_t shutdown = child.err.find("JACK shutdown\n", err_from);
    ASSERT_NE(shutdown, std::string::npos) << child.err.substr(err_from);
    err_from = shutdown + strlen("JACK shutdown\n");
    EXPECT_EQ(child.err.substr(err_from), "");
    EXPECT_EQ(count_lines(child.out.substr(out_from), "JACK server gone; waiting for it to come back\n"), 1u);

    ASSERT_TRUE(jack_server_start(&server, 48000, 256));
    EXPECT_TRUE(process_wait_for_output(&child, "JACK server back; reconnected\n", 10000, out_from))
        << child.out.substr(out_from) << child.err.substr(err_from);
    EXPECT_EQ(child.err.substr(err_from), "");
    process_send_line(&child, "quit");
    ASSERT_TRUE(process_wait_exit(&child, 10000));
    EXPECT_EQ(child.exit_code, 0);
}

// `samples` is a regular file, so no take can be saved: each save reports its failure, the
// session's clips, commands and the file itself are untouched.
TEST_F(ProgramFault, SamplesDirectoryCannotBeMade) {
    { std::ofstream(path("samples")) << "not a directory\n"; }
    start_program("ostinel-faults-samples");

    size_t from = child.out.size();
    size_t err_from = child.err.size();
    process_send_line(&child, "trigger clip 3");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    process_send_line(&child, "trigger clip 3");
    ASSERT_TRUE(
        process_wait_for_error(&child, "Failed to save clip 3 to samples/clip_3.wav\n", 5000, err_from))
        << child.err;
    process_send_line(&child, "save 3");
    ASSERT_TRUE(process_wait_for_output(&child, "Saving clip 3...\n", 5000, from));
    EXPECT_TRUE(process_wait_for_error(&child,
                                       "Failed to save clip 3 to samples/clip_3.wav\n"
                                       "Failed to save clip 3 to samples/clip_3.wav\n",
                                       5000, err_from))
        << child.err;
    process_send_line(&child, "play");
    EXPECT_TRUE(process_wait_for_output(&child, "Transport: Playing\n", 5000, from));

    process_send_line(&child, "quit");
    ASSERT_TRUE(process_wait_exit(&child, 10000));
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.err.substr(err_from),
              "Failed to save clip 3 to samples/clip_3.wav\n"
              "Failed to save clip 3 to samples/clip_3.wav\n");
    EXPECT_EQ(child.out.find("Saved clip"), std::string::npos);
    std::ifstream kept(path("samples"));
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "not a directory");
}

// A save that runs out of room: the program runs under a file size limit (with SIGXFSZ ignored,
// so a write past it fails with EFBIG, as a write to a full disk fails with ENOSPC). Short takes
// fit, a long one does not: its save reports the failure and leaves the clip's earlier file and
// the other clips' files as they were, with no partial file beside them.
TEST_F(ProgramFault, SaveOnAFullDiskKeepsEarlierFiles) {
    signal(SIGXFSZ, SIG_IGN);  // inherited through exec
    ASSERT_TRUE(process_start(
        &child, "prlimit",
        {"--fsize=1048576", OSTINEL_BINARY, "-i", "-n", jack_client_name("ostinel-faults-full")},
        {work_dir, {}}));
    wait_for_first_prompt();
    if (HasFatalFailure()) return;
    signal(SIGXFSZ, SIG_DFL);
    long first = record_take(1);
    long second = record_take(2);
    ASSERT_GT(first, 0) << child.err;
    ASSERT_GT(second, 0) << child.err;

    // Six seconds of audio, 1 152 000 bytes of samples, past the limit. (The limit stays above
    // the JACK library's own files: its metadata database in /dev/shm/jack_db-<uid>, shared by
    // every JACK process of the user, has files of 416 KiB; under a smaller limit the client's
    // database set-up failed, leaked inside libdb, and other tests' clients leaked with it.)
    size_t err_from = child.err.size();
    process_send_line(&child, "reset clip 1");
    process_send_line(&child, "trigger clip 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(6000));
    process_send_line(&child, "trigger clip 1");
    EXPECT_TRUE(
        process_wait_for_error(&child, "Failed to save clip 1 to samples/clip_1.wav\n", 5000, err_from))
        << child.err;
    size_t from = child.out.size();
    process_send_line(&child, "play");
    EXPECT_TRUE(process_wait_for_output(&child, "Transport: Playing\n", 5000, from));
    process_send_line(&child, "quit");
    ASSERT_TRUE(process_wait_exit(&child, 10000));
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.err.substr(err_from), "Failed to save clip 1 to samples/clip_1.wav\n");

    WavContents one = read_wav(path("samples/clip_1.wav"));
    WavContents two = read_wav(path("samples/clip_2.wav"));
    EXPECT_TRUE(one.ok);
    EXPECT_EQ(one.samples.size(), static_cast<size_t>(first));
    EXPECT_TRUE(two.ok);
    EXPECT_EQ(two.samples.size(), static_cast<size_t>(second));
    for (const auto& entry : std::filesystem::directory_iterator(path("samples")))
        EXPECT_TRUE(entry.path().filename() == "clip_1.wav" || entry.path().filename() == "clip_2.wav" ||
                    entry.path().filename() == ".ostinel.lock")
            << "left behind: " << entry.path();
}

}  // namespace

// Bad input to a running `ostinel -i`: a table of files that cannot be loaded and of bad command
// lines, each with exactly what it prints, and then the check that nothing was lost: the take and
// the loaded clip of before are still there, saved with the same length. (Each line's parsing is
// tested in tests/unit/cli_test.cpp, each file's decoding in tests/unit/wav_io_test.cpp, options
// and a missing server in startup_test.cpp; this is the running program's side.)

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "jack_server.h"
#include "line_session.h"
#include "process.h"
#include "wav_files.h"

namespace {

// A WAV header with the given format fields and declared data size, followed by `payload` bytes.
std::string wav_bytes(uint16_t tag, uint16_t channels, uint16_t bits, uint32_t data_size, size_t payload) {
    return wav_header(tag, channels, 48000, bits, data_size) + std::string(payload, '\0');
}

struct BadFile {
    const char* name;
    std::string bytes;  // written as a regular file unless `kind` says otherwise
    enum Kind { FILE, NONE, DIRECTORY, FIFO } kind;
};

// Peak virtual size of a process in KiB (VmPeak), 0 if unknown.
long vm_peak_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmPeak:", 0) == 0) return std::stol(line.substr(7));
    return 0;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;  // the sanitizers reserve their own address space up front
#else
constexpr bool SANITIZED = false;
#endif

class BadInput : public LineSessionTest {
protected:
    void SetUp() override {
        LineSessionTest::SetUp();
        if (HasFatalFailure()) return;
        start_program("ostinel-bad-input");
    }

    void make(const BadFile& f) {
        switch (f.kind) {
            case BadFile::FILE: std::ofstream(path(f.name), std::ios::binary) << f.bytes; break;
            case BadFile::NONE: break;
            case BadFile::DIRECTORY: std::filesystem::create_directory(path(f.name)); break;
            case BadFile::FIFO: ASSERT_EQ(mkfifo(path(f.name).c_str(), 0600), 0); break;
        }
    }

    // Sends a line; returns standard output up to the next prompt, and what came on standard
    // error meanwhile (waiting for `error_line` when one is expected).
    std::pair<std::string, std::string> ask(const std::string& line, const std::string& error_line = "") {
        size_t err_from = child.err.size();
        std::string out = line_session_ask(&child, line);
        if (!error_line.empty()) process_wait_for_error(&child, error_line, 5000, err_from);
        return {out, child.err.substr(err_from)};
    }

    // Sends `save <clip>`; returns the sample count of the "Saved clip <clip> ..." line it brings.
    long save(int clip) {
        size_t from = child.out.size();
        process_send_line(&child, "save " + std::to_string(clip));
        if (!process_wait_for_output(&child, " samples)\n", 5000, from)) return -1;
        return line_session_saved_count(child.out, clip, from);
    }
};

TEST_F(BadInput, EveryBadFileAndLineIsReportedAndNothingIsLost) {
    // Before: a take on clip 0 (auto-saved) and a good file loaded into clip 1.
    size_t from = child.out.size();
    ASSERT_GT(line_session_record_take(&child, 0), 0) << child.out << child.err;
    long take = save(0);
    ASSERT_GT(take, 0);
    std::string good = wav_bytes(3, 1, 32, 4000, 4000);
    std::ofstream(path("good.wav"), std::ios::binary) << good;
    ask("load 1 good.wav");
    process_wait_for_output(&child, "Loaded clip 1 from good.wav (1000 samples, 48000 Hz)\n", 5000, from);
    ASSERT_NE(child.out.find("Loaded clip 1 from good.wav (1000 samples, 48000 Hz)\n"), std::string::npos)
        << child.out << child.err;

    const BadFile files[] = {
        {"missing.wav", "", BadFile::NONE},
        {"folder.wav", "", BadFile::DIRECTORY},
        {"fifo.wav", "", BadFile::FIFO},  // opening it must not wait for a writer
        {"empty.wav", "", BadFile::FILE},
        {"text.wav", "these are not the samples you are looking for\n", BadFile::FILE},
        {"short.wav", wav_bytes(3, 1, 32, 400, 400).substr(0, 20), BadFile::FILE},
        {"huge.wav", wav_bytes(3, 1, 32, 0xFFFFFFF0u, 16), BadFile::FILE},  // declares 4 GiB
        {"cut.wav", wav_bytes(1, 1, 16, 2000, 100), BadFile::FILE},         // data cut short
        {"nodata.wav", wav_bytes(1, 1, 16, 0, 0), BadFile::FILE},
        {"adpcm.wav", wav_bytes(2, 1, 4, 400, 400), BadFile::FILE},
        {"nochannels.wav", wav_bytes(1, 0, 16, 400, 400), BadFile::FILE},
        {"pcm8.wav", wav_bytes(1, 1, 8, 400, 400), BadFile::FILE},
    };
    long peak_before = vm_peak_kib(child.pid);
    for (const BadFile& f : files) {
        make(f);
        for (int clip : {0, 1}) {
            std::string failure =
                std::string("Failed to load ") + f.name + " into clip " + std::to_string(clip) + "\n";
            auto [out, err] = ask("load " + std::to_string(clip) + " " + f.name, failure);
            EXPECT_EQ(out, std::string("Loading ") + f.name + " into clip " + std::to_string(clip) + "...\n");
            EXPECT_EQ(err, failure);
        }
    }
    long peak_after = vm_peak_kib(child.pid);
    if (!SANITIZED && peak_before > 0) {  // a 4 GiB buffer, even untouched, would show here
        EXPECT_LT(peak_after - peak_before, 256 * 1024) << "VmPeak grew from " << peak_before << " KiB";
    }

    struct Line {
        const char* line;
        const char* answer;
        const char* error = "";  // on standard error
    };
    const Line lines[] = {
        {"frobnicate", "Unknown command: frobnicate\n"},
        {"trigger", "Usage: trigger clip|scene <index>\n"},
        {"trigger clip 64", ""},
        {"trigger scene -1", ""},
        {"trigger pad 1", "Unknown trigger type: pad\n"},
        {"reset", "Usage: reset clip|transport\n"},
        {"reset everything", "Unknown reset target: everything\n"},
        {"reset clip 99", ""},
        {"bpm", "Usage: bpm <value>\n"},
        {"bpm abc", "BPM must be between 1.0 and 999.0\n"},
        {"bpm 1e9", "BPM must be between 1.0 and 999.0\n"},
        {"clock external", "Unknown clock source: external\n"},
        {"load 3", "Usage: load <clip_index> <filename>\n"},
        {"save", "Usage: save <clip_index>\n"},
        // No such clip, or nothing in it: the worker says so and writes nothing.
        {"load 99 good.wav", "Loading good.wav into clip 99...\n", "Failed to load good.wav into clip 99\n"},
        {"save -5", "Saving clip -5...\n", "Failed to save clip -5 to samples/clip_-5.wav\n"},
        {"save 40", "Saving clip 40...\n", "Clip 40 is empty, nothing saved\n"},
    };
    for (const Line& l : lines) {
        auto [out, err] = ask(l.line, l.error);
        EXPECT_EQ(out, l.answer) << l.line;
        EXPECT_EQ(err, l.error) << l.line;
    }

    // Nothing was lost: both clips save as before, the earlier files are whole, no stray file.
    EXPECT_EQ(save(0), take);
    EXPECT_EQ(save(1), 1000);
    for (const char* name : {"samples/clip_0.wav", "samples/clip_1.wav"}) {
        WavContents saved = read_wav(path(name));
        EXPECT_TRUE(saved.ok) << name;
        EXPECT_EQ(saved.samples.size(),
                  std::string(name) == "samples/clip_0.wav" ? static_cast<size_t>(take) : 1000u);
    }
    size_t files_saved = 0;
    for (const auto& entry : std::filesystem::directory_iterator(path("samples")))
        if (entry.path().filename() != ".ostinel.lock") files_saved++;
    EXPECT_EQ(files_saved, 2u);
    process_send_line(&child, "quit");
    ASSERT_TRUE(process_wait_exit(&child, 10000));
    EXPECT_EQ(child.exit_code, 0);
}

}  // namespace

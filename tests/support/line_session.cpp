/*
 * Drives the program as a child process through its pipes, with each helper working on the output
 * gathered so far in the child's buffer. A helper notes the buffer's length before it sends a
 * line, so that only output added afterwards counts as the answer. The fixture brings up the
 * server first and ends the program before it.
 */
#include "line_session.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

void LineSessionTest::SetUp() {
    ASSERT_TRUE(jack_server_start(&server, 48000, 256));
    char dir[] = "/tmp/ostinel-line-session-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    work_dir = dir;
}

void LineSessionTest::TearDown() {
    // The program is a client of the server, so it ends first. This also runs after a failed
    // SetUp, when work_dir may still be empty.
    process_cleanup(&child);
    jack_server_stop(&server);
    if (!work_dir.empty()) std::filesystem::remove_all(work_dir);
}

void LineSessionTest::start_program(const char* role) {
    ASSERT_TRUE(process_start_ostinel(&child, {"-i", "-n", jack_client_name(role)}, {work_dir, {}}));
    wait_for_first_prompt();
}

void LineSessionTest::wait_for_first_prompt() {
    ASSERT_TRUE(process_wait_for_output(&child, LINE_SESSION_FIRST_PROMPT, 20000)) << child.out << child.err;
}

std::string line_session_ask(ChildProcess* child, const std::string& line, int timeout_ms) {
    size_t from = child->out.size();
    if (!process_send_line(child, line)) return "<closed>";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        // Tested apart from the search below, which needs a newline: an answer without text starts
        // with the prompt itself.
        if (child->out.compare(from, 2, "> ") == 0) return "";
        size_t prompt = child->out.find("\n> ", from);
        if (prompt != std::string::npos) return child->out.substr(from, prompt + 1 - from);
        if (process_read(child, 20) < 0) break;
    }
    return "<no prompt> " + child->out.substr(from);
}

long line_session_saved_count(const std::string& out, int clip, size_t from) {
    std::string head =
        "Saved clip " + std::to_string(clip) + " to samples/clip_" + std::to_string(clip) + ".wav (";
    size_t at = out.find(head, from);
    if (at == std::string::npos) return -1;
    // stol stops at the first character after the digits: "(12000 samples)" gives 12000.
    return std::stol(out.substr(at + head.size()));
}

long line_session_record_take(ChildProcess* child, int clip) {
    size_t from = child->out.size();
    process_send_line(child, "trigger clip " + std::to_string(clip));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    process_send_line(child, "trigger clip " + std::to_string(clip));
    std::string line = "Saved clip " + std::to_string(clip) + " to ";
    if (!process_wait_for_output(child, line, 5000, from)) return -1;
    // The line may arrive in pieces; without this wait a count cut short, 120 of 12000, would be
    // parsed as whole.
    process_wait_for_output(child, " samples)\n", 1000, from);
    return line_session_saved_count(child->out, clip, from);
}

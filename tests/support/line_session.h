#pragma once
// Talking to a running `ostinel -i` through its pipes: a fixture with a private server and a
// working directory to run it in, one line and the answer before the next prompt, the sample
// count of a "Saved clip ..." line, and a short take recorded by two triggers.

#include <gtest/gtest.h>

#include <string>

#include "jack_server.h"
#include "process.h"

// The end of the line front end's banner: the program is ready for its first line.
const char* const LINE_SESSION_FIRST_PROMPT = "Type 'help' for commands, 'quit' to exit.\n\n> ";

// A private JACK server (48 kHz, 256 frames) and a fresh working directory for each test; the
// program, the server and the directory are gone after it.
class LineSessionTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts `ostinel -i -n <role>-<pid>` (see jack_client_name) in the working directory and waits
    // for its first prompt.
    void start_program(const char* role);
    // Waits for the first prompt of a program started otherwise.
    void wait_for_first_prompt();
    std::string path(const std::string& name) const { return work_dir + "/" + name; }

    JackServer server;
    ChildProcess child;
    std::string work_dir;
};

// Sends `line` and returns what the program answered on standard output before its next prompt,
// which starts the answer or follows its last newline ("> " alone also occurs inside the help text
// and the usage lines). "<closed>" when the line cannot be sent, "<no prompt> " and what came
// when no prompt follows within `timeout_ms`.
std::string line_session_ask(ChildProcess* child, const std::string& line, int timeout_ms = 5000);

// The sample count in the first "Saved clip <clip> to samples/clip_<clip>.wav (<count> samples)"
// of `out` at or after `from`; -1 when there is none.
long line_session_saved_count(const std::string& out, int clip, size_t from);

// Records a take of about a quarter of a second on `clip` (trigger, wait, trigger) and waits for
// its automatic save; returns the printed sample count (-1: no save).
long line_session_record_take(ChildProcess* child, int clip);

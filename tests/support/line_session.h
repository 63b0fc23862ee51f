#pragma once
// Talking to a running `ostinel -i` through its pipes: one line and the answer before the next
// prompt, the sample count of a "Saved clip ..." line, and a short take recorded by two triggers.

#include <string>

#include "process.h"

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

#pragma once
// Line command front end: one command per line on standard input.

#include "engine.h"

void cli_run(Engine* engine);
// Returns 1 to go on reading, 0 to quit.
int cli_process_line(Engine* engine, const char* line);

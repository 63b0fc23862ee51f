// Line command front end.

#include "cli.h"

void cli_run(Engine* engine) { (void)engine; }
int cli_process_line(Engine* engine, const char* line) { (void)engine; (void)line; return 1; }

#pragma once
// Text that comes from the user: numbers read as typed, and text echoed back to a terminal.

#include <cstddef>

// Reads a decimal integer from the start of `text` as atoi does (leading blanks, an optional sign,
// digits up to the first other character; 0 without digits), except that a number that does not
// fit in an int becomes INT_MAX or INT_MIN instead of wrapping: out of range wherever an index or
// channel is checked.
int text_parse_int(const char* text);

// Room for `size` bytes of text once escaped, with the terminating zero.
#define TEXT_ESCAPED_SIZE(size) ((size)*4 + 1)

// Copies `text` to `out` with every control character written as an escape (\e for Esc, \xHH for
// the others and DEL, \xc2\xHH for the UTF-8 form of the C1 controls), so that echoing it cannot
// retitle, blink or otherwise drive the terminal. Cut to fit `out_size`; always terminated.
void text_escape_controls(const char* text, char* out, size_t out_size);

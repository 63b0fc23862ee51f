/*
 * Counts matches by searching on from each one's end: "aaa" holds "aa" once.
 */
#include "text_lines.h"

size_t count_lines(const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) n++;
    return n;
}

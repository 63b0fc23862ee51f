#pragma once
// Counting what a program printed.

#include <cstddef>
#include <string>

// How many times `line` (any text, usually a whole line with its newline) occurs in `text`,
// counting occurrences that do not overlap.
size_t count_lines(const std::string& text, const std::string& line);

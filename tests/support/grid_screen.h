#pragma once
// The grid's screen as text lines, read the same way by the tests that drive the grid in a real
// terminal and by those that drive it in process.

#include <string>
#include <utility>
#include <vector>

using Screen = std::vector<std::string>;

// The state letter of a clip's cell: the middle line of the cell, fifth column.
inline char state_char(const Screen& screen, int clip) {
    int row = clip / 8;
    int col = clip % 8;
    return screen[static_cast<size_t>(3 * row + 2)][static_cast<size_t>(6 * col + 5)];
}

// The mark before the clip number: '>' while a launch of the clip waits for its boundary.
inline char waiting_mark(const Screen& screen, int clip) {
    int row = clip / 8;
    int col = clip % 8;
    return screen[static_cast<size_t>(3 * row + 2)][static_cast<size_t>(6 * col + 1)];
}

inline bool screen_contains(const Screen& screen, const std::string& text) {
    for (const std::string& line : screen) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// The lines without their trailing blanks, for failure messages.
inline std::string screen_dump(const Screen& screen) {
    std::string text;
    for (const std::string& line : screen) {
        size_t end = line.find_last_not_of(' ');
        text += (end == std::string::npos ? std::string() : line.substr(0, end + 1)) + "\n";
    }
    return text;
}

// The start of the selected-clip line for a cursor on `clip`.
inline std::string selected(int clip) { return "Selected: Clip " + std::to_string(clip) + " |"; }

// Clips first to last, each expected with the state letter `state`.
inline std::vector<std::pair<int, char>> cells_with(int first, int last, char state) {
    std::vector<std::pair<int, char>> cells;
    for (int clip = first; clip <= last; clip++) cells.push_back({clip, state});
    return cells;
}

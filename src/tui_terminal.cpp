// The stage view's own output to the terminal. The view draws into curses' window as before, and
// this writer sends the cells of the window that differ from what it last sent, in one write.
// Curses did the same comparison, but formatted each cursor move and each change of colours from
// the terminal's description anew (a parse of the capability string per changed cell): with 64
// loops and sounding meters that formatting was four fifths of the view's CPU time. Here each
// cursor position and each look (colour pair, bold, reverse) is formatted once, on first use,
// and copied after that.
//
// Curses keeps the input (keys, mouse, resize) and the terminal's modes; it is never asked to
// refresh the window while this writer serves it, so its own picture of the terminal is left
// aside (wnoutrefresh after each send keeps its window untouched, and wgetch does not refresh).

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "tui_internal.h"

// After the other headers: term.h defines a macro for every capability's name.
#include <term.h>

namespace tui {

namespace {

// What the writer believes one cell of the terminal shows.
struct Cell {
    cchar_t shown;
    bool operator==(const Cell& other) const { return memcmp(&shown, &other.shown, sizeof shown) == 0; }
};

int output_fd = -1;
bool usable = false;
bool auto_margins = false;
const char* move_capability = nullptr;
const char* reset_capability = nullptr;
const char* clear_capability = nullptr;
const char* bold_capability = nullptr;
const char* reverse_capability = nullptr;
const char* foreground_capability = nullptr;
const char* background_capability = nullptr;

std::vector<Cell> sent;  // rows * cols; empty while the terminal's content is unknown
int sent_rows = 0, sent_cols = 0;
std::vector<std::string> moves;  // the cursor address of each cell, formatted on first use
constexpr int LOOK_PAIRS = 64;
std::string looks[LOOK_PAIRS * 4];  // by colour pair, bold and reverse; formatted on first use
std::string out;
std::vector<cchar_t> row_cells;
size_t bytes_sent = 0;

const char* capability(const char* name) {
    char* value = tigetstr(name);
    return value == nullptr || value == reinterpret_cast<char*>(-1) ? nullptr : value;
}

const std::string& move_to(int y, int x) {
    std::string& move = moves[static_cast<size_t>(y * sent_cols + x)];
    if (move.empty()) move = tiparm(move_capability, y, x);
    return move;
}

// Every look starts from the reset, so that what one cell had never carries over to the next.
void add_look(attr_t attributes, int pair) {
    bool bold = attributes & A_BOLD;
    bool reverse = attributes & A_REVERSE;
    std::string* cached = pair >= 0 && pair < LOOK_PAIRS ? &looks[pair * 4 + bold * 2 + reverse] : nullptr;
    if (cached && !cached->empty()) {
        out += *cached;
        return;
    }
    std::string look = reset_capability;
    if (bold && bold_capability) look += bold_capability;
    if (reverse && reverse_capability) look += reverse_capability;
    short foreground = -1, background = -1;
    if (pair > 0 && pair_content(static_cast<short>(pair), &foreground, &background) == OK) {
        if (foreground >= 0 && foreground_capability) look += tiparm(foreground_capability, foreground);
        if (background >= 0 && background_capability) look += tiparm(background_capability, background);
    }
    out += look;
    if (cached) *cached = look;
}

void add_text(const wchar_t* text) {
    for (const wchar_t* c = text; *c; c++) {
        if (*c >= 0x20 && *c < 0x7F) {
            out += static_cast<char>(*c);
            continue;
        }
        char bytes[MB_LEN_MAX];
        mbstate_t state = {};
        size_t length = wcrtomb(bytes, *c, &state);
        if (length == static_cast<size_t>(-1))
            out += '?';
        else
            out.append(bytes, length);
    }
}

// Curses marks the second cell of a wide character in the low bits of its attributes.
bool wide_continuation(const cchar_t& cell) {
    attr_t mark = cell.attr & A_CHARTEXT;
    return mark > 1 && mark < 32;
}

// The look the terminal has: unknown after each send, so that the first cell sends its own.
bool look_known = false;
attr_t look_attributes = 0;
int look_pair = 0;

// One cell's look (when it differs from the one before) and text; returns the columns it took.
int add_cell(const cchar_t& cell) {
    wchar_t text[CCHARW_MAX + 1] = {};
    attr_t attributes = 0;
    short pair = 0;
    if (getcchar(&cell, text, &attributes, &pair, nullptr) == ERR) {
        text[0] = L'?';
        attributes = A_NORMAL;
        pair = 0;
    }
    attributes &= A_BOLD | A_REVERSE;
    if (!look_known || attributes != look_attributes || pair != look_pair) {
        add_look(attributes, pair);
        look_known = true;
        look_attributes = attributes;
        look_pair = pair;
    }
    if (text[0] == 0) text[0] = L' ';
    add_text(text);
    return wcwidth(text[0]) == 2 ? 2 : 1;
}

void write_all(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t written = write(output_fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // a terminal that went away: nothing more to show
        done += static_cast<size_t>(written);
    }
}

}  // namespace

void terminal_writer_start(int fd) {
    output_fd = fd;
    move_capability = capability("cup");
    reset_capability = capability("sgr0");
    clear_capability = capability("clear");
    bold_capability = capability("bold");
    reverse_capability = capability("rev");
    foreground_capability = capability("setaf");
    background_capability = capability("setab");
    auto_margins = tigetflag("am") > 0;
    usable = move_capability && reset_capability && clear_capability;
    sent.clear();
    moves.clear();
    for (std::string& look : looks) look.clear();
}

bool terminal_writer_usable() { return usable; }

void terminal_writer_forget() { sent.clear(); }

void terminal_send(bool full_repaint) {
    int rows = LINES, cols = COLS;
    bool whole = full_repaint || sent.empty() || rows != sent_rows || cols != sent_cols;
    out.clear();
    int cursor_y = -1, cursor_x = -1;
    if (whole) {
        if (cols != sent_cols || rows != sent_rows) {
            moves.assign(static_cast<size_t>(rows) * static_cast<size_t>(cols), std::string());
            sent_rows = rows;
            sent_cols = cols;
        }
        // A cleared terminal shows blanks in the default colours.
        Cell blank = {};
        setcchar(&blank.shown, L" ", A_NORMAL, 0, nullptr);
        sent.assign(static_cast<size_t>(rows) * static_cast<size_t>(cols), blank);
        out += reset_capability;
        out += clear_capability;
    }
    row_cells.resize(static_cast<size_t>(cols) + 1);
    for (int y = 0; y < rows; y++) {
        if (!whole && !is_linetouched(stdscr, y)) continue;
        if (mvwin_wchnstr(stdscr, y, 0, row_cells.data(), cols) == ERR) continue;
        Cell* shown = &sent[static_cast<size_t>(y) * static_cast<size_t>(cols)];
        for (int x = 0; x < cols; x++) {
            Cell cell = {row_cells[static_cast<size_t>(x)]};
            if (cell == shown[x]) continue;
            shown[x] = cell;
            // The second half of a wide character goes out with its first half.
            int from = x;
            if (wide_continuation(cell.shown) && x > 0) from = x - 1;
            // The last cell would scroll a terminal that wraps at the margin.
            if (auto_margins && y == rows - 1 && x == cols - 1) continue;
            if (y != cursor_y || from != cursor_x) out += move_to(y, from);
            cursor_y = y;
            cursor_x = from + add_cell(row_cells[static_cast<size_t>(from)]);
            // A wide character covers the next cell too.
            if (cursor_x > x + 1 && x + 1 < cols) {
                shown[x + 1] = Cell{row_cells[static_cast<size_t>(x) + 1]};
                x++;
            }
        }
    }
    // The terminal is left in the look curses believes it in, so that its own output after the
    // view (the modes it resets at the end) starts from there.
    if (look_known) out += reset_capability;
    look_known = false;
    if (output_fd >= 0 && !out.empty()) write_all(out);
    bytes_sent += out.size();
    // Curses' window untouched: no refresh of its own comes from a key read.
    wnoutrefresh(stdscr);
}

size_t terminal_bytes_sent() { return bytes_sent; }

}  // namespace tui

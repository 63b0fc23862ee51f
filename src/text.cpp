/*
 * Turns typed digits into a clamped int, and control characters into visible escapes. The copy
 * loop asks escape_at for each position's replacement and how many source bytes it covers; other
 * bytes pass through unchanged.
 */
#include "text.h"

#include <cctype>
#include <climits>
#include <cstdio>

int text_parse_int(const char* text) {
    if (!text) return 0;
    while (isspace(static_cast<unsigned char>(*text))) text++;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') text++;
    // Wider than int so a number can pass the limits before clamping: the largest magnitude
    // reached is 21474836489.
    long long value = 0;
    // Past INT_MAX + 1 the result saturates whatever digits follow.
    for (; isdigit(static_cast<unsigned char>(*text)); text++)
        if (value <= static_cast<long long>(INT_MAX) + 1) value = value * 10 + (*text - '0');
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

namespace {

// The escape for the control character at `p` (with the length it covers in *length), or null.
bool escape_at(const unsigned char* p, char* escape, size_t size, size_t* length) {
    if (p[0] == 0x1B) {
        snprintf(escape, size, "\\e");
        *length = 1;
        return true;
    }
    if (p[0] < 0x20 || p[0] == 0x7F) {
        snprintf(escape, size, "\\x%02x", p[0]);
        *length = 1;
        return true;
    }
    // Reading p[1] stays in bounds: p[0] is not the terminator here, and a terminator in p[1]
    // fails the range test.
    if (p[0] == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F) {
        snprintf(escape, size, "\\xc2\\x%02x", p[1]);
        *length = 2;
        return true;
    }
    return false;
}

}  // namespace

void text_escape_controls(const char* text, char* out, size_t out_size) {
    if (!out || out_size == 0) return;
    size_t used = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : "");
    while (*p) {
        char escape[16];
        size_t length = 1;
        const char* piece = escape;
        if (!escape_at(p, escape, sizeof escape, &length)) {
            escape[0] = static_cast<char>(*p);
            escape[1] = '\0';
        }
        size_t piece_length = 0;
        while (piece[piece_length]) piece_length++;
        // A piece goes in whole or not at all, with one byte kept for the terminator: \x07 alone
        // needs out_size 5, and 4 gives an empty string.
        if (used + piece_length >= out_size) break;
        for (size_t i = 0; i < piece_length; i++) out[used++] = piece[i];
        p += length;
    }
    out[used] = '\0';
}

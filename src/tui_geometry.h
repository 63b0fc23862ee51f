#pragma once
// Where the grid's cells sit on the screen, and which cell a screen position falls in. Drawing
// and the mouse both use these, so a click lands on the cell that was drawn there.

#include "engine.h"

// Each cell is a solid block of this many screen rows and columns; cells touch each other.
constexpr int TUI_CELL_HEIGHT = 3;
constexpr int TUI_CELL_WIDTH = 6;
// The grid's top-left corner: below the title row, one column in from the screen edge.
constexpr int TUI_GRID_TOP = 1;
constexpr int TUI_GRID_LEFT = 1;

// The screen row and column of a cell's top-left corner.
constexpr int tui_cell_top(int row) { return TUI_GRID_TOP + TUI_CELL_HEIGHT * row; }
constexpr int tui_cell_left(int col) { return TUI_GRID_LEFT + TUI_CELL_WIDTH * col; }

// The grid row or column at a screen position, by floor division: above or left of the grid this
// is negative (the title row and screen column 0 give -1, not 0), below or right of it
// GRID_ROWS or GRID_COLS or more. The caller checks the range.
constexpr int tui_row_at(int y) { return y >= TUI_GRID_TOP ? (y - TUI_GRID_TOP) / TUI_CELL_HEIGHT : -1; }
constexpr int tui_col_at(int x) { return x >= TUI_GRID_LEFT ? (x - TUI_GRID_LEFT) / TUI_CELL_WIDTH : -1; }

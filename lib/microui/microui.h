/*
 * microui: a small immediate-mode UI kit. The program builds its windows anew every frame between
 * mu_begin and mu_end; the kit turns them into a list of drawing commands (rectangles, texts,
 * icons, clip rectangles) that the program walks with mu_next_command and renders however it likes.
 *
 * Everything lives in fixed-size buffers inside mu_Context: nothing is allocated. When the command
 * list is full, further drawing commands of the frame are dropped; a window that no longer fits (or
 * whose stacks are full) is not opened for that frame.
 *
 * Geometry, in pixels; "/" is C integer division (truncating toward zero).
 *   Window rect R: taken when the window is first begun and kept across frames.
 *     title bar  T = {R.x, R.y, R.w, title_height}
 *     title text at (T.x + padding, T.y + (T.h - text_height) / 2)
 *     close icon   {R.x + R.w - title_height, R.y, title_height, title_height}
 *     body       B = {R.x, R.y + title_height, R.w, R.h - title_height}: the clip rect of the
 * widgets content    C = B shrunk by padding on each side: where the layout places its cells Rows:
 * the first row starts at C.y, each next one at the previous row's y + height + spacing. A row
 * height of 0 means size.y. Cells: the first cell of a row starts at C.x, each next one at the
 * previous cell's x + w + spacing. A width > 0 is taken as it is, 0 means size.x, and a negative
 * width -n makes the cell end n - 1 pixels before the right edge of C (so -1 fills the rest of the
 * row). When a row's cells are used up, the next cell starts a new row with the same widths. Text
 * in a cell: y = cell.y + (cell.h - text_height) / 2; x = cell.x + padding (left aligned: labels),
 *     x = cell.x + (cell.w - text_width) / 2 (MU_OPT_ALIGNCENTER, and the value text of a slider).
 *   Clipping: a rect command is cut to the clip rect and dropped when nothing is left. A text or
 * icon wholly outside is dropped; one partly outside is bracketed by two clip commands (the clip
 * rect, then an unlimited one), since the kit cannot cut it itself.
 *
 * Windows: mu_begin_window_ex returns 0 for a closed window (its close icon was clicked in an
 * earlier frame), for a second begin of the same title in one frame, and when the window stacks or
 * the command list are full. mu_next_command hands out the windows' commands bottom window first;
 * a window comes to the top when it is created and when the left button is pressed over it.
 *
 * Input: mouse calls between frames (mu_input_mouse*); only the topmost window under the mouse
 * takes it. A button is activated when the left button is pressed and then released while over it
 * (both may happen before the same frame); a slider follows the mouse while pressed.
 */
#ifndef MICROUI_H
#define MICROUI_H

#ifdef __cplusplus
extern "C" {
#endif

#define MU_COMMANDLIST_SIZE (64 * 1024)
#define MU_WINDOWSTACK_SIZE 8
#define MU_CONTAINERPOOL_SIZE 16
#define MU_MAX_WIDTHS 16
#define MU_MAX_FMT 127

typedef unsigned mu_Id;
typedef float mu_Real;
typedef void *mu_Font;

typedef struct {
  int x, y;
} mu_Vec2;
typedef struct {
  int x, y, w, h;
} mu_Rect;
typedef struct {
  unsigned char r, g, b, a;
} mu_Color;

enum {
  MU_COMMAND_JUMP = 1,
  MU_COMMAND_CLIP = 2,
  MU_COMMAND_RECT = 3,
  MU_COMMAND_TEXT = 4,
  MU_COMMAND_ICON = 5
};

/* Style colour ids. The frame colours of a control come in threes: normal, hovered, focused. */
enum {
  MU_COLOR_TEXT,
  MU_COLOR_BORDER,
  MU_COLOR_WINDOWBG,
  MU_COLOR_TITLEBG,
  MU_COLOR_TITLETEXT,
  MU_COLOR_BUTTON,
  MU_COLOR_BUTTONHOVER,
  MU_COLOR_BUTTONFOCUS,
  MU_COLOR_BASE,
  MU_COLOR_BASEHOVER,
  MU_COLOR_BASEFOCUS,
  MU_COLOR_MAX
};

enum { MU_ICON_CLOSE = 1 };

enum {
  MU_OPT_ALIGNCENTER = 1 << 0, /* centre the text of a control in its cell */
  MU_OPT_NOFRAME = 1 << 1      /* draw no frame for the control or window */
};

enum { MU_MOUSE_LEFT = 1 << 0, MU_MOUSE_RIGHT = 1 << 1, MU_MOUSE_MIDDLE = 1 << 2 };

typedef struct {
  int type, size;
} mu_BaseCommand;
typedef struct {
  mu_BaseCommand base;
  void *dst;
} mu_JumpCommand;
typedef struct {
  mu_BaseCommand base;
  mu_Rect rect;
} mu_ClipCommand;
typedef struct {
  mu_BaseCommand base;
  mu_Rect rect;
  mu_Color color;
} mu_RectCommand;
typedef struct {
  mu_BaseCommand base;
  mu_Rect rect;
  int id;
  mu_Color color;
} mu_IconCommand;
typedef struct {
  mu_BaseCommand base;
  mu_Font font;
  mu_Vec2 pos;
  mu_Color color;
  char str[]; /* terminated; stored in the command list right after the record */
} mu_TextCommand;

typedef union {
  int type;
  mu_BaseCommand base;
  mu_JumpCommand jump;
  mu_ClipCommand clip;
  mu_RectCommand rect;
  mu_TextCommand text;
  mu_IconCommand icon;
} mu_Command;

typedef struct {
  mu_Font font;
  mu_Vec2 size; /* default cell width and row height */
  int padding;
  int spacing;
  int title_height;
  int thumb_size;
  mu_Color colors[MU_COLOR_MAX];
} mu_Style;

/* A window's state that lasts across frames. */
typedef struct {
  int used;
  mu_Id id;
  int open;
  int zindex;
  int last_frame;
  mu_Rect rect;
  mu_Command *head, *tail; /* the jumps around this frame's commands of the window */
} mu_Container;

typedef struct {
  mu_Rect content;
  int widths[MU_MAX_WIDTHS];
  int items;
  int item_index;
  int height;
  int row_y;    /* relative to content.y */
  int next_row; /* relative to content.y */
  int next_x;   /* relative to content.x */
} mu_Layout;

/* One open window of the current frame. */
typedef struct {
  mu_Container *cnt;
  mu_Rect clip;
  mu_Layout layout;
} mu_Frame;

typedef struct mu_Context mu_Context;
struct mu_Context {
  /* text metrics, to be set by the program after mu_init; the kit always passes the length */
  int (*text_width)(mu_Font font, const char *str, int len);
  int (*text_height)(mu_Font font);
  void (*draw_frame)(mu_Context *ctx, mu_Rect rect, int colorid);
  mu_Style style;
  int frame;
  int last_zindex;
  mu_Id hover;
  mu_Id focus;
  int updated_focus;
  mu_Container *hover_root;
  mu_Vec2 mouse_pos;
  int mouse_down;
  int mouse_pressed;
  struct {
    int idx;
    union {
      char bytes[MU_COMMANDLIST_SIZE];
      void *align;
    } buf;
  } command_list;
  struct {
    int idx;
    mu_Container *items[MU_CONTAINERPOOL_SIZE];
  } root_list;
  struct {
    int idx;
    mu_Frame items[MU_WINDOWSTACK_SIZE];
  } window_stack;
  mu_Container containers[MU_CONTAINERPOOL_SIZE];
};

mu_Vec2 mu_vec2(int x, int y);
mu_Rect mu_rect(int x, int y, int w, int h);
mu_Color mu_color(int r, int g, int b, int a);

void mu_init(mu_Context *ctx);
void mu_begin(mu_Context *ctx);
void mu_end(mu_Context *ctx);
mu_Id mu_get_id(mu_Context *ctx, const void *data, int size);

void mu_input_mousemove(mu_Context *ctx, int x, int y);
void mu_input_mousedown(mu_Context *ctx, int x, int y, int btn);
void mu_input_mouseup(mu_Context *ctx, int x, int y, int btn);

int mu_next_command(mu_Context *ctx, mu_Command **cmd);
void mu_draw_rect(mu_Context *ctx, mu_Rect rect, mu_Color color);
void mu_draw_text(mu_Context *ctx, mu_Font font, const char *str, int len, mu_Vec2 pos,
                  mu_Color color);
void mu_draw_icon(mu_Context *ctx, int id, mu_Rect rect, mu_Color color);
void mu_draw_control_frame(mu_Context *ctx, mu_Id id, mu_Rect rect, int colorid, int opt);

void mu_layout_row(mu_Context *ctx, int items, const int *widths, int height);
mu_Rect mu_layout_next(mu_Context *ctx);

int mu_begin_window_ex(mu_Context *ctx, const char *title, mu_Rect rect, int opt);
void mu_end_window(mu_Context *ctx);
int mu_button_ex(mu_Context *ctx, const char *label, int icon, int opt);
void mu_label(mu_Context *ctx, const char *text);
int mu_slider_ex(mu_Context *ctx, mu_Real *value, mu_Real low, mu_Real high, mu_Real step,
                 const char *fmt, int opt);

#ifdef __cplusplus
}
#endif

#endif

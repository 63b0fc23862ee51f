/* microui: see microui.h for the model, the geometry and the limits. */
#include "microui.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

/* Room is reserved in units of this size. A jump's size is already a multiple of the command
   alignment, so rounding in push_command cannot make it outgrow its reserve. */
#define JUMP_SIZE ((int)sizeof(mu_JumpCommand))
#define ALIGNMENT ((int)_Alignof(mu_Command))

/* Clip results of a rectangle against the current clip rect. */
enum { CLIP_NONE, CLIP_PART, CLIP_ALL };

/* Sent after a partly clipped text or icon to lift the clip again; it reaches 16777216 pixels
   right and down from the origin. */
static const mu_Rect unclipped_rect = {0, 0, 0x1000000, 0x1000000};

static int min_int(int a, int b) { return a < b ? a : b; }
static int max_int(int a, int b) { return a > b ? a : b; }

mu_Vec2 mu_vec2(int x, int y) {
  mu_Vec2 v = {x, y};
  return v;
}

mu_Rect mu_rect(int x, int y, int w, int h) {
  mu_Rect r = {x, y, w, h};
  return r;
}

mu_Color mu_color(int r, int g, int b, int a) {
  /* The casts keep only the low 8 bits, so 255 stays 255 but 256 becomes 0. */
  mu_Color c = {(unsigned char)r, (unsigned char)g, (unsigned char)b, (unsigned char)a};
  return c;
}

/* Computed in 64 bits so that huge rectangles cannot overflow. */
static mu_Rect intersect_rects(mu_Rect a, mu_Rect b) {
  /* {0, 0, 10, 10} and {6, 4, 10, 10} give {6, 4, 4, 6}. Rectangles that do not meet give a zero
     width or height, never a negative one, which callers test for. */
  long long x1 = a.x > b.x ? a.x : b.x;
  long long y1 = a.y > b.y ? a.y : b.y;
  long long ax2 = (long long)a.x + a.w, bx2 = (long long)b.x + b.w;
  long long ay2 = (long long)a.y + a.h, by2 = (long long)b.y + b.h;
  long long x2 = ax2 < bx2 ? ax2 : bx2;
  long long y2 = ay2 < by2 ? ay2 : by2;
  return mu_rect((int)x1, (int)y1, x2 > x1 ? (int)(x2 - x1) : 0, y2 > y1 ? (int)(y2 - y1) : 0);
}

/* The right and bottom edges are excluded: {0, 0, 10, 10} holds x = 9 but not x = 10, so a point
   on the seam of two adjacent cells belongs to one of them. */
static int rect_contains(mu_Rect r, mu_Vec2 p) {
  return p.x >= r.x && p.x < r.x + r.w && p.y >= r.y && p.y < r.y + r.h;
}

/* The horizontal edges are a pixel shorter at both ends because the vertical ones cover the
   corners; a translucent border thus does not blend twice there. */
static void draw_box(mu_Context *ctx, mu_Rect r, mu_Color color) {
  mu_draw_rect(ctx, mu_rect(r.x + 1, r.y, r.w - 2, 1), color);
  mu_draw_rect(ctx, mu_rect(r.x + 1, r.y + r.h - 1, r.w - 2, 1), color);
  mu_draw_rect(ctx, mu_rect(r.x, r.y, 1, r.h), color);
  mu_draw_rect(ctx, mu_rect(r.x + r.w - 1, r.y, 1, r.h), color);
}

static void default_draw_frame(mu_Context *ctx, mu_Rect rect, int colorid) {
  mu_draw_rect(ctx, rect, ctx->style.colors[colorid]);
  draw_box(ctx, rect, ctx->style.colors[MU_COLOR_BORDER]);
}

static void set_default_style(mu_Style *s) {
  /* Rows must stay in the order of the colour enum, since mu_draw_control_frame reaches the
     hovered and focused shades by adding 1 or 2 to an index. */
  static const mu_Color colors[MU_COLOR_MAX] = {
      {230, 230, 230, 255}, /* MU_COLOR_TEXT */
      {25, 25, 25, 255},    /* MU_COLOR_BORDER */
      {50, 50, 50, 255},    /* MU_COLOR_WINDOWBG */
      {25, 25, 25, 255},    /* MU_COLOR_TITLEBG */
      {240, 240, 240, 255}, /* MU_COLOR_TITLETEXT */
      {75, 75, 75, 255},    /* MU_COLOR_BUTTON */
      {95, 95, 95, 255},    /* MU_COLOR_BUTTONHOVER */
      {115, 115, 115, 255}, /* MU_COLOR_BUTTONFOCUS */
      {30, 30, 30, 255},    /* MU_COLOR_BASE */
      {35, 35, 35, 255},    /* MU_COLOR_BASEHOVER */
      {40, 40, 40, 255},    /* MU_COLOR_BASEFOCUS */
  };
  s->font = NULL;
  s->size = mu_vec2(68, 20);
  s->padding = 5;
  s->spacing = 4;
  s->title_height = 24;
  s->thumb_size = 8;
  memcpy(s->colors, colors, sizeof colors);
}

void mu_init(mu_Context *ctx) {
  /* Zero is the idle state throughout: no focus, no hover, no used container. It also clears the
     text metric callbacks, so they cannot be set before this call. */
  memset(ctx, 0, sizeof *ctx);
  set_default_style(&ctx->style);
  ctx->draw_frame = default_draw_frame;
}

/* ---- command list ---- */

/* Keeps `reserve` bytes free after the new command, so that the closing jumps of the open windows
 * always fit and the list stays walkable when it runs full. */
static mu_Command *push_command(mu_Context *ctx, int type, size_t size, int reserve) {
  /* Rounds up so that the next command starts aligned: with an alignment of 8, 21 bytes become 28
     / 8 * 8 = 24. */
  size_t aligned = (size + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT;
  size_t free_bytes = (size_t)(MU_COMMANDLIST_SIZE - ctx->command_list.idx);
  if (aligned + (size_t)reserve > free_bytes) return NULL;
  mu_Command *cmd = (mu_Command *)(ctx->command_list.buf.bytes + ctx->command_list.idx);
  cmd->base.type = type;
  /* The rounded size is stored, because command_after adds it to find where the next command
     begins. */
  cmd->base.size = (int)aligned;
  ctx->command_list.idx += (int)aligned;
  return cmd;
}

/* Reserves one closing jump per open window; with two windows open and 16-byte jumps, drawing
   stops while 32 bytes are still free. */
static mu_Command *push_draw_command(mu_Context *ctx, int type, size_t size) {
  return push_command(ctx, type, size, ctx->window_stack.idx * JUMP_SIZE);
}

static mu_Command *command_after(mu_Command *cmd) {
  return (mu_Command *)((char *)cmd + cmd->base.size);
}

static mu_Command *command_list_end(mu_Context *ctx) {
  return (mu_Command *)(ctx->command_list.buf.bytes + ctx->command_list.idx);
}

/* Start with *cmd set to NULL and call after mu_end, which links the jumps. Jumps are followed
   here and not handed out; the last one leads to the end of the list, which stops the walk. At the
   end *cmd keeps its last value. */
int mu_next_command(mu_Context *ctx, mu_Command **cmd) {
  mu_Command *c = *cmd ? command_after(*cmd) : (mu_Command *)ctx->command_list.buf.bytes;
  mu_Command *end = command_list_end(ctx);
  while (c && c < end) {
    if (c->type != MU_COMMAND_JUMP) {
      *cmd = c;
      return 1;
    }
    c = (mu_Command *)c->jump.dst;
  }
  return 0;
}

/* ---- drawing ---- */

static mu_Frame *current_frame(mu_Context *ctx) {
  /* NULL means that no window is open; drawing calls then emit nothing and the layout returns an
     empty cell. */
  return ctx->window_stack.idx > 0 ? &ctx->window_stack.items[ctx->window_stack.idx - 1] : NULL;
}

static int check_clip(mu_Context *ctx, mu_Rect r) {
  mu_Frame *f = current_frame(ctx);
  if (!f) return CLIP_ALL;
  mu_Rect in = intersect_rects(r, f->clip);
  /* An empty rectangle also counts as wholly outside, so a text of zero width adds no command. */
  if (in.w <= 0 || in.h <= 0) return CLIP_ALL;
  return in.x == r.x && in.y == r.y && in.w == r.w && in.h == r.h ? CLIP_NONE : CLIP_PART;
}

static void push_clip_command(mu_Context *ctx, mu_Rect rect) {
  mu_Command *cmd = push_draw_command(ctx, MU_COMMAND_CLIP, sizeof(mu_ClipCommand));
  if (cmd) cmd->clip.rect = rect;
}

void mu_draw_rect(mu_Context *ctx, mu_Rect rect, mu_Color color) {
  mu_Frame *f = current_frame(ctx);
  if (!f) return;
  mu_Rect r = intersect_rects(rect, f->clip);
  if (r.w <= 0 || r.h <= 0) return;
  mu_Command *cmd = push_draw_command(ctx, MU_COMMAND_RECT, sizeof(mu_RectCommand));
  if (!cmd) return;
  cmd->rect.rect = r;
  cmd->rect.color = color;
}

static void add_text_command(mu_Context *ctx, mu_Font font, const char *str, size_t len,
                             mu_Vec2 pos, mu_Color color) {
  /* Refusing such lengths first keeps the size sum below from wrapping around; the extra byte
     there holds the terminator. */
  if (len >= MU_COMMANDLIST_SIZE) return;
  mu_Command *cmd = push_draw_command(ctx, MU_COMMAND_TEXT, sizeof(mu_TextCommand) + len + 1);
  if (!cmd) return;
  /* The characters are copied into the list, so the caller's buffer may vanish before rendering,
     as the slider's local one does. */
  memcpy(cmd->text.str, str, len);
  cmd->text.str[len] = '\0';
  cmd->text.pos = pos;
  cmd->text.color = color;
  cmd->text.font = font;
}

void mu_draw_text(mu_Context *ctx, mu_Font font, const char *str, int len, mu_Vec2 pos,
                  mu_Color color) {
  /* A negative length means a terminated string. Otherwise exactly len characters are used and str
     needs no terminator. */
  size_t n = len < 0 ? strlen(str) : (size_t)len;
  if (n >= MU_COMMANDLIST_SIZE) return;
  mu_Rect r = mu_rect(pos.x, pos.y, ctx->text_width(font, str, (int)n), ctx->text_height(font));
  int clipped = check_clip(ctx, r);
  if (clipped == CLIP_ALL) return;
  if (clipped == CLIP_PART) push_clip_command(ctx, current_frame(ctx)->clip);
  add_text_command(ctx, font, str, n, pos, color);
  if (clipped == CLIP_PART) push_clip_command(ctx, unclipped_rect);
}

void mu_draw_icon(mu_Context *ctx, int id, mu_Rect rect, mu_Color color) {
  int clipped = check_clip(ctx, rect);
  if (clipped == CLIP_ALL) return;
  if (clipped == CLIP_PART) push_clip_command(ctx, current_frame(ctx)->clip);
  mu_Command *cmd = push_draw_command(ctx, MU_COMMAND_ICON, sizeof(mu_IconCommand));
  if (cmd) {
    cmd->icon.rect = rect;
    cmd->icon.id = id;
    cmd->icon.color = color;
  }
  if (clipped == CLIP_PART) push_clip_command(ctx, unclipped_rect);
}

/* Call it after update_control, so that the shade shows this frame's state: MU_COLOR_BUTTON is 5,
   drawn as 6 when hovered and 7 when focused. Focus wins over hover, and other colour ids are used
   unchanged. */
void mu_draw_control_frame(mu_Context *ctx, mu_Id id, mu_Rect rect, int colorid, int opt) {
  if (opt & MU_OPT_NOFRAME) return;
  if (colorid == MU_COLOR_BUTTON || colorid == MU_COLOR_BASE)
    colorid += ctx->focus == id ? 2 : ctx->hover == id ? 1 : 0;
  ctx->draw_frame(ctx, rect, colorid);
}

static void draw_control_text(mu_Context *ctx, const char *str, mu_Rect rect, int colorid,
                              int opt) {
  mu_Font font = ctx->style.font;
  int len = (int)strlen(str);
  int tw = ctx->text_width(font, str, len);
  mu_Vec2 pos;
  /* A 40 pixel text centred in a 68 pixel cell starts 14 pixels in; one of 88 pixels starts 10
     pixels before the cell. The text is clipped to the window body, not to the cell. */
  pos.x = (opt & MU_OPT_ALIGNCENTER) ? rect.x + (rect.w - tw) / 2 : rect.x + ctx->style.padding;
  pos.y = rect.y + (rect.h - ctx->text_height(font)) / 2;
  mu_draw_text(ctx, font, str, len, pos, ctx->style.colors[colorid]);
}

/* ---- ids ---- */

#define HASH_INITIAL 2166136261u

/* FNV-1a over the data, continuing from the id of the innermost open window. */
mu_Id mu_get_id(mu_Context *ctx, const void *data, int size) {
  mu_Frame *f = current_frame(ctx);
  /* Seeding with the window's id lets two windows use the same label without sharing hover or
     focus. Equal labels inside one window do get the same id. */
  mu_Id h = f ? f->cnt->id : HASH_INITIAL;
  const unsigned char *p = (const unsigned char *)data;
  for (int i = 0; i < size; i++) h = (h ^ p[i]) * 16777619u;
  return h;
}

/* ---- layout ---- */

static void start_row(mu_Layout *l) {
  l->item_index = 0;
  /* next_row already holds the bottom of the previous row plus spacing; it is 0 in a fresh window,
     which puts the first row at the top of the content. */
  l->row_y = l->next_row;
  l->next_x = 0;
}

/* The widths are copied, so the array may be temporary, and they stay in force for later rows
   until the next call. A call in the middle of a row ends that row. */
void mu_layout_row(mu_Context *ctx, int items, const int *widths, int height) {
  mu_Frame *f = current_frame(ctx);
  if (!f) return;
  mu_Layout *l = &f->layout;
  if (items < 1 || !widths) {
    /* No usable widths means a single column of the default width. */
    items = 1;
    l->widths[0] = 0;
  } else {
    items = min_int(items, MU_MAX_WIDTHS);
    memcpy(l->widths, widths, (size_t)items * sizeof widths[0]);
  }
  l->items = items;
  l->height = height;
  start_row(l);
}

mu_Rect mu_layout_next(mu_Context *ctx) {
  mu_Frame *f = current_frame(ctx);
  if (!f) return mu_rect(0, 0, 0, 0);
  mu_Layout *l = &f->layout;
  /* Wrapping happens when the next cell is asked for, not when a row fills up, so a full last row
     opens no empty one after it. */
  if (l->item_index >= l->items) start_row(l);
  mu_Rect r;
  r.x = l->content.x + l->next_x;
  r.y = l->content.y + l->row_y;
  r.h = l->height ? l->height : ctx->style.size.y;
  int w = l->widths[l->item_index++];
  if (w == 0) w = ctx->style.size.x;
  /* With content from x = 5 to 195 and a cell starting at 77, -1 gives 195 - 77 - 1 + 1 = 118,
     which ends at 195. Without room left the width is 0. As the default was put in first, a
     negative style width fills the row too. */
  if (w < 0) w = max_int(0, l->content.x + l->content.w - r.x + w + 1);
  r.w = w;
  l->next_x += w + ctx->style.spacing;
  l->next_row = max_int(l->next_row, l->row_y + r.h + ctx->style.spacing);
  return r;
}

/* ---- input and controls ---- */

void mu_input_mousemove(mu_Context *ctx, int x, int y) { ctx->mouse_pos = mu_vec2(x, y); }

void mu_input_mousedown(mu_Context *ctx, int x, int y, int btn) {
  mu_input_mousemove(ctx, x, y);
  ctx->mouse_down |= btn;
  /* Kept apart from mouse_down and cleared only in mu_end, so a press released again before the
     next frame is still noticed. */
  ctx->mouse_pressed |= btn;
}

void mu_input_mouseup(mu_Context *ctx, int x, int y, int btn) {
  mu_input_mousemove(ctx, x, y);
  ctx->mouse_down &= ~btn;
}

static int mouse_over(mu_Context *ctx, mu_Rect rect) {
  mu_Frame *f = current_frame(ctx);
  /* The window must be the one mu_begin picked from the last frame's list, so a window takes no
     mouse input in its first frame. The clip test keeps the hidden part of a cell from reacting. */
  return f && f->cnt == ctx->hover_root && rect_contains(rect, ctx->mouse_pos) &&
         rect_contains(f->clip, ctx->mouse_pos);
}

/* Tracks hover and focus of a control; returns non-zero when the left button, pressed over the
 * control, has been released over it. */
static int update_control(mu_Context *ctx, mu_Id id, mu_Rect rect) {
  int over = mouse_over(ctx, rect);
  /* Tells mu_end that the focused control still exists in this frame. */
  if (ctx->focus == id) ctx->updated_focus = 1;
  /* While another control holds the focus, this one neither lights up nor takes a press, so a drag
     passing over it has no effect. */
  if (ctx->focus && ctx->focus != id) return 0;
  int left_down = ctx->mouse_down & MU_MOUSE_LEFT;
  /* A button held down since before the mouse arrived does not hover the control. */
  if (over && (!left_down || ctx->focus == id)) ctx->hover = id;
  if (over && (ctx->mouse_pressed & MU_MOUSE_LEFT)) {
    ctx->focus = id;
    ctx->updated_focus = 1;
  }
  /* For a press and release before the same frame, focus was set just above and is cleared here,
     and the click counts. A release away from the control clears focus but returns 0. */
  if (ctx->focus == id && !left_down) {
    ctx->focus = 0;
    return over;
  }
  return 0;
}

int mu_button_ex(mu_Context *ctx, const char *label, int icon, int opt) {
  /* Without a label the icon number makes the id, so two unlabelled buttons with the same icon in
     one window share their state. */
  mu_Id id = label ? mu_get_id(ctx, label, (int)strlen(label)) : mu_get_id(ctx, &icon, sizeof icon);
  mu_Rect r = mu_layout_next(ctx);
  /* Input comes before drawing, so the frame already shows the new hover or focus. */
  int activated = update_control(ctx, id, r);
  mu_draw_control_frame(ctx, id, r, MU_COLOR_BUTTON, opt);
  if (label) draw_control_text(ctx, label, r, MU_COLOR_TEXT, opt);
  if (icon) mu_draw_icon(ctx, icon, r, ctx->style.colors[MU_COLOR_TEXT]);
  return activated;
}

void mu_label(mu_Context *ctx, const char *text) {
  draw_control_text(ctx, text, mu_layout_next(ctx), MU_COLOR_TEXT, 0);
}

static mu_Real clamp_real(mu_Real v, mu_Real low, mu_Real high) {
  if (!(v >= low)) return low; /* also catches NaN */
  return v > high ? high : v;
}

static mu_Real slider_value_at_mouse(mu_Context *ctx, mu_Rect base, mu_Real low, mu_Real high,
                                     mu_Real step) {
  /* With the base at x = 100, 200 wide, a range of 0 to 10 and the mouse at 150, v is 2.5; a step
     of 1 rounds it to 3. Steps count from low, not from zero. A mouse beyond the ends gives a
     value outside the range, which the caller clamps. */
  mu_Real v = low + (mu_Real)(ctx->mouse_pos.x - base.x) * (high - low) / (mu_Real)base.w;
  if (step > 0) v = low + step * floorf((v - low) / step + 0.5f);
  return v;
}

int mu_slider_ex(mu_Context *ctx, mu_Real *value, mu_Real low, mu_Real high, mu_Real step,
                 const char *fmt, int opt) {
  mu_Real before = *value;
  /* Hashes the address of the variable, not its content, so the id survives value changes. The
     variable must keep its address from frame to frame while being dragged. */
  mu_Id id = mu_get_id(ctx, &value, sizeof value);
  mu_Rect base = mu_layout_next(ctx);
  update_control(ctx, id, base);
  mu_Real v = before;
  if (ctx->focus == id && (ctx->mouse_down & MU_MOUSE_LEFT) && base.w > 0)
    v = slider_value_at_mouse(ctx, base, low, high, step);
  /* Applies without mouse input too: a value of 12 in a range of 0 to 10 is stored as 10, and the
     call reports a change. */
  v = clamp_real(v, low, high);
  *value = v;

  mu_draw_control_frame(ctx, id, base, MU_COLOR_BASE, opt);
  /* The thumb's left edge moves over the width less the thumb: 68 - 8 = 60 pixels, so a value
     halfway sits at 30. An empty range keeps it at 0 and avoids a division by zero. */
  int travel = base.w - ctx->style.thumb_size;
  int offset = high > low ? (int)((v - low) / (high - low) * (mu_Real)travel) : 0;
  mu_Rect thumb = mu_rect(base.x + offset, base.y, ctx->style.thumb_size, base.h);
  mu_draw_control_frame(ctx, id, thumb, MU_COLOR_BUTTON, opt);
  char buf[MU_MAX_FMT + 1];
  /* fmt must take exactly one double. Longer output is cut to MU_MAX_FMT characters. */
  snprintf(buf, sizeof buf, fmt, (double)v);
  draw_control_text(ctx, buf, base, MU_COLOR_TEXT, opt | MU_OPT_ALIGNCENTER);
  return v != before;
}

/* ---- windows ---- */

static mu_Container *find_container(mu_Context *ctx, mu_Id id) {
  /* Closed windows are found as well; that is how a window stays closed although the program
     begins it every frame, until its slot is reused. */
  for (int i = 0; i < MU_CONTAINERPOOL_SIZE; i++)
    if (ctx->containers[i].used && ctx->containers[i].id == id) return &ctx->containers[i];
  return NULL;
}

/* A free slot, or else the one unused the longest, but never one in use in this frame. */
static mu_Container *new_container(mu_Context *ctx, mu_Id id, mu_Rect rect) {
  mu_Container *pick = NULL;
  for (int i = 0; i < MU_CONTAINERPOOL_SIZE; i++) {
    mu_Container *c = &ctx->containers[i];
    if (!c->used) {
      pick = c;
      break;
    }
    /* Containers begun in this frame are still pointed to by root_list and the window stack, so
       they must not be recycled. A recycled window loses its position and closed state. */
    if (c->last_frame != ctx->frame && (!pick || c->last_frame < pick->last_frame)) pick = c;
  }
  if (!pick) return NULL;
  /* Leaves last_frame at 0, which differs from the frame counter after the first mu_begin, so the
     new window is not taken for one already begun. */
  memset(pick, 0, sizeof *pick);
  pick->used = 1;
  pick->id = id;
  pick->open = 1;
  pick->rect = rect;
  pick->zindex = ++ctx->last_zindex;
  return pick;
}

static int window_fits(mu_Context *ctx) {
  /* Counts the closing jumps of the windows already open plus the new window's opening and closing
     ones: with one open, three jumps. Thanks to this test the jump pushed by mu_begin_window_ex
     cannot fail. */
  size_t needed = (size_t)(ctx->window_stack.idx + 2) * JUMP_SIZE;
  return ctx->window_stack.idx < MU_WINDOWSTACK_SIZE &&
         ctx->root_list.idx < MU_CONTAINERPOOL_SIZE &&
         (size_t)(MU_COMMANDLIST_SIZE - ctx->command_list.idx) >= needed;
}

static void draw_title_bar(mu_Context *ctx, mu_Frame *f, const char *title, int opt) {
  mu_Rect r = f->cnt->rect;
  mu_Style *s = &ctx->style;
  mu_Rect tr = mu_rect(r.x, r.y, r.w, s->title_height);
  if (!(opt & MU_OPT_NOFRAME)) ctx->draw_frame(ctx, tr, MU_COLOR_TITLEBG);
  mu_Vec2 pos = mu_vec2(tr.x + s->padding, tr.y + (tr.h - ctx->text_height(s->font)) / 2);
  mu_draw_text(ctx, s->font, title, -1, pos, s->colors[MU_COLOR_TITLETEXT]);

  /* The window's own frame is already on the stack, so this fixed text gives each window a close
     id of its own. */
  mu_Id id = mu_get_id(ctx, "!close", 6);
  mu_Rect close = mu_rect(tr.x + tr.w - tr.h, tr.y, tr.h, tr.h);
  mu_draw_icon(ctx, MU_ICON_CLOSE, close, s->colors[MU_COLOR_TITLETEXT]);
  /* takes effect from the next frame, so this one stays complete */
  if (update_control(ctx, id, close)) f->cnt->open = 0;
}

int mu_begin_window_ex(mu_Context *ctx, const char *title, mu_Rect rect, int opt) {
  /* Taken before the new frame is pushed, so a nested window's id depends on the enclosing one. A
     changed title makes a different window. */
  mu_Id id = mu_get_id(ctx, title, (int)strlen(title));
  mu_Container *cnt = find_container(ctx, id);
  if (!cnt) cnt = new_container(ctx, id, rect);
  /* All refusals come before the lists are touched. After a 0 the caller must not call
     mu_end_window, which would close the enclosing window instead. */
  if (!cnt || !cnt->open || cnt->last_frame == ctx->frame || !window_fits(ctx)) return 0;
  cnt->last_frame = ctx->frame;
  cnt->head = push_command(ctx, MU_COMMAND_JUMP, sizeof(mu_JumpCommand),
                           (ctx->window_stack.idx + 1) * JUMP_SIZE);
  cnt->tail = NULL;
  ctx->root_list.items[ctx->root_list.idx++] = cnt;

  mu_Frame *f = &ctx->window_stack.items[ctx->window_stack.idx++];
  memset(f, 0, sizeof *f);
  f->cnt = cnt;
  /* The whole window is the clip only while the background and title bar are drawn; it is narrowed
     to the body afterwards. A nested window is not clipped to its parent. */
  f->clip = cnt->rect;
  if (!(opt & MU_OPT_NOFRAME)) ctx->draw_frame(ctx, cnt->rect, MU_COLOR_WINDOWBG);
  draw_title_bar(ctx, f, title, opt);

  int th = ctx->style.title_height, pad = ctx->style.padding;
  /* A window {10, 10, 200, 100} with a title height of 24 and padding of 5 has the body {10, 34,
     200, 76} and the content {15, 39, 190, 66}. */
  mu_Rect body = mu_rect(cnt->rect.x, cnt->rect.y + th, cnt->rect.w, cnt->rect.h - th);
  /* If the window is lower than its title bar, the body height is negative; the intersection turns
     it into an empty clip, so no widget shows. */
  f->clip = intersect_rects(body, cnt->rect);
  f->layout.content = mu_rect(body.x + pad, body.y + pad, body.w - 2 * pad, body.h - 2 * pad);
  mu_layout_row(ctx, 1, NULL, 0);
  return 1;
}

void mu_end_window(mu_Context *ctx) {
  mu_Frame *f = current_frame(ctx);
  if (!f) return;
  mu_Container *cnt = f->cnt;
  /* Popped before the push, so that the closing jump may use the room reserved for this window
     while the outer windows keep theirs. */
  ctx->window_stack.idx--;
  /* room for it was reserved when the window began */
  cnt->tail =
      push_command(ctx, MU_COMMAND_JUMP, sizeof(mu_JumpCommand), ctx->window_stack.idx * JUMP_SIZE);
  /* The opening jump skips the window's whole run, so a walk through an enclosing window passes
     over a nested one. The nested commands are reached only through the chain built by link_roots. */
  cnt->head->jump.dst = command_after(cnt->tail);
}

/* ---- frames ---- */

/* The topmost window of the last frame under the mouse receives this frame's mouse input. */
static mu_Container *find_hover_root(mu_Context *ctx) {
  mu_Container *top = NULL;
  for (int i = 0; i < ctx->root_list.idx; i++) {
    mu_Container *c = ctx->root_list.items[i];
    if (c->open && rect_contains(c->rect, ctx->mouse_pos) && (!top || c->zindex > top->zindex))
      top = c;
  }
  return top;
}

void mu_begin(mu_Context *ctx) {
  /* Must come before root_list is emptied, as it searches the last frame's windows with the
     current mouse position. */
  ctx->hover_root = find_hover_root(ctx);
  ctx->root_list.idx = 0;
  ctx->window_stack.idx = 0;
  ctx->command_list.idx = 0;
  ctx->hover = 0;
  ctx->updated_focus = 0;
  ctx->frame++;
  /* the frame's first command: a jump to the bottom window, linked in mu_end */
  mu_Command *head = push_command(ctx, MU_COMMAND_JUMP, sizeof(mu_JumpCommand), 0);
  /* Until mu_end links it, a walk over the list yields nothing. */
  head->jump.dst = NULL;
}

static void sort_roots_by_zindex(mu_Context *ctx) {
  mu_Container **items = ctx->root_list.items;
  /* Insertion sort in place, over at most MU_CONTAINERPOOL_SIZE entries. */
  for (int i = 1; i < ctx->root_list.idx; i++) {
    mu_Container *c = items[i];
    int j = i;
    for (; j > 0 && items[j - 1]->zindex > c->zindex; j--) items[j] = items[j - 1];
    items[j] = c;
  }
}

/* Chains the windows' command runs from the bottom window to the top one. */
static void link_roots(mu_Context *ctx) {
  mu_Command *end = command_list_end(ctx);
  mu_Command *prev = (mu_Command *)ctx->command_list.buf.bytes;
  for (int i = 0; i < ctx->root_list.idx; i++) {
    mu_Container *c = ctx->root_list.items[i];
    /* Enters just behind the opening jump, because that jump would skip the window. With no
       windows at all, the frame's first command goes straight to the end. */
    prev->jump.dst = command_after(c->head);
    prev = c->tail;
  }
  prev->jump.dst = end;
}

/* Windows left open are closed first, since link_roots needs every closing jump. */
void mu_end(mu_Context *ctx) {
  while (ctx->window_stack.idx > 0) mu_end_window(ctx);
  /* A focused control that was not built this frame, perhaps because its window closed, would
     otherwise keep all others from reacting. */
  if (!ctx->updated_focus) ctx->focus = 0;
  /* Raising precedes the sort, so the pressed window is already on top in this frame's list. */
  if ((ctx->mouse_pressed & MU_MOUSE_LEFT) && ctx->hover_root &&
      ctx->hover_root->last_frame == ctx->frame)
    ctx->hover_root->zindex = ++ctx->last_zindex;
  ctx->mouse_pressed = 0;
  sort_roots_by_zindex(ctx);
  link_roots(ctx);
}

// Undo history.

#include "engine.h"

void engine_push_undo_action(Engine* engine, UndoAction* action) { (void)engine; (void)action; }
void engine_undo(Engine* engine) { (void)engine; }
void engine_redo(Engine* engine) { (void)engine; }

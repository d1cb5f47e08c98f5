// DVI interpretation: turns a page's instructions into device calls. Not built
// yet: stubs/dvi/dvi_interp_stub.cpp stands in for the font drop hook.
#pragma once

// Called whenever glyphs of a font are dropped while drawing.
typedef void (*dvi_font_drop_hook)(const char* font, const char* reason);
void dvi_set_font_drop_hook(dvi_font_drop_hook hook);

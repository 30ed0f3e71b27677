// The cairo functions the PDF paper draws with, opened at their first call
// (see lazy_library.h). The last include of a source that uses them.
// A function called but missing here fails the program's link.
#pragma once

#include "platform/host/lazy_library.h"

#include <cairo-pdf.h>
#include <cairo.h>

// Replaces the plain names of cairo functions with QP_LAZY expressions that pair one shared
// library name with the function's own name. Source code keeps calling cairo as usual, and the
// preprocessor redirects it. The macros take no arguments, so a bare mention of a function, such
// as passing its address, is redirected too. The cairo headers must be read before these lines, or
// their declarations would be rewritten as well.
#define QP_CAIRO_LIBRARY "libcairo.so.2"
// The name inside its own expansion is not expanded again, so QP_LAZY gets the real cairo_create.
#define cairo_create QP_LAZY(QP_CAIRO_LIBRARY, cairo_create)
#define cairo_destroy QP_LAZY(QP_CAIRO_LIBRARY, cairo_destroy)
#define cairo_fill QP_LAZY(QP_CAIRO_LIBRARY, cairo_fill)
#define cairo_font_extents QP_LAZY(QP_CAIRO_LIBRARY, cairo_font_extents)
#define cairo_font_face_destroy QP_LAZY(QP_CAIRO_LIBRARY, cairo_font_face_destroy)
#define cairo_glyph_extents QP_LAZY(QP_CAIRO_LIBRARY, cairo_glyph_extents)
// The scaled font stays owned by the cairo context, so callers must not destroy it.
#define cairo_get_scaled_font QP_LAZY(QP_CAIRO_LIBRARY, cairo_get_scaled_font)
#define cairo_glyph_free QP_LAZY(QP_CAIRO_LIBRARY, cairo_glyph_free)
#define cairo_matrix_init_scale QP_LAZY(QP_CAIRO_LIBRARY, cairo_matrix_init_scale)
#define cairo_pdf_surface_add_outline QP_LAZY(QP_CAIRO_LIBRARY, cairo_pdf_surface_add_outline)
#define cairo_pdf_surface_create_for_stream                                                        \
    QP_LAZY(QP_CAIRO_LIBRARY, cairo_pdf_surface_create_for_stream)
#define cairo_pdf_surface_set_metadata QP_LAZY(QP_CAIRO_LIBRARY, cairo_pdf_surface_set_metadata)
#define cairo_rectangle QP_LAZY(QP_CAIRO_LIBRARY, cairo_rectangle)
#define cairo_scale QP_LAZY(QP_CAIRO_LIBRARY, cairo_scale)
#define cairo_scaled_font_text_to_glyphs QP_LAZY(QP_CAIRO_LIBRARY, cairo_scaled_font_text_to_glyphs)
#define cairo_set_font_face QP_LAZY(QP_CAIRO_LIBRARY, cairo_set_font_face)
#define cairo_set_font_size QP_LAZY(QP_CAIRO_LIBRARY, cairo_set_font_size)
// Sets the same font matrix as cairo_set_font_size; the later call wins.
#define cairo_set_font_matrix QP_LAZY(QP_CAIRO_LIBRARY, cairo_set_font_matrix)
#define cairo_set_source_rgb QP_LAZY(QP_CAIRO_LIBRARY, cairo_set_source_rgb)
#define cairo_show_page QP_LAZY(QP_CAIRO_LIBRARY, cairo_show_page)
#define cairo_show_glyphs QP_LAZY(QP_CAIRO_LIBRARY, cairo_show_glyphs)
#define cairo_show_text_glyphs QP_LAZY(QP_CAIRO_LIBRARY, cairo_show_text_glyphs)
#define cairo_status QP_LAZY(QP_CAIRO_LIBRARY, cairo_status)
#define cairo_status_to_string QP_LAZY(QP_CAIRO_LIBRARY, cairo_status_to_string)
#define cairo_surface_destroy QP_LAZY(QP_CAIRO_LIBRARY, cairo_surface_destroy)
// Finishing writes out the rest of the document, so write errors can still appear in
// cairo_surface_status afterwards.
#define cairo_surface_finish QP_LAZY(QP_CAIRO_LIBRARY, cairo_surface_finish)
#define cairo_surface_status QP_LAZY(QP_CAIRO_LIBRARY, cairo_surface_status)
#define cairo_toy_font_face_create QP_LAZY(QP_CAIRO_LIBRARY, cairo_toy_font_face_create)
#define cairo_translate QP_LAZY(QP_CAIRO_LIBRARY, cairo_translate)

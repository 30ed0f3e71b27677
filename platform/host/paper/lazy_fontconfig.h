// The fontconfig functions the PDF paper chooses its typefaces and finds
// their faces' files with, opened at their first call (see lazy_library.h).
// The last include of a source that uses them.
#pragma once

#include "platform/host/lazy_library.h"

#include <fontconfig/fontconfig.h>

#define QP_FONTCONFIG_LIBRARY "libfontconfig.so.1"
#define FcCharSetAddChar QP_LAZY(QP_FONTCONFIG_LIBRARY, FcCharSetAddChar)
#define FcCharSetCreate QP_LAZY(QP_FONTCONFIG_LIBRARY, FcCharSetCreate)
#define FcCharSetDestroy QP_LAZY(QP_FONTCONFIG_LIBRARY, FcCharSetDestroy)
#define FcCharSetHasChar QP_LAZY(QP_FONTCONFIG_LIBRARY, FcCharSetHasChar)
#define FcConfigSubstitute QP_LAZY(QP_FONTCONFIG_LIBRARY, FcConfigSubstitute)
#define FcDefaultSubstitute QP_LAZY(QP_FONTCONFIG_LIBRARY, FcDefaultSubstitute)
#define FcFontMatch QP_LAZY(QP_FONTCONFIG_LIBRARY, FcFontMatch)
#define FcFontSetDestroy QP_LAZY(QP_FONTCONFIG_LIBRARY, FcFontSetDestroy)
#define FcFontSort QP_LAZY(QP_FONTCONFIG_LIBRARY, FcFontSort)
#define FcNameParse QP_LAZY(QP_FONTCONFIG_LIBRARY, FcNameParse)
#define FcPatternAddCharSet QP_LAZY(QP_FONTCONFIG_LIBRARY, FcPatternAddCharSet)
#define FcPatternAddInteger QP_LAZY(QP_FONTCONFIG_LIBRARY, FcPatternAddInteger)
#define FcPatternAddString QP_LAZY(QP_FONTCONFIG_LIBRARY, FcPatternAddString)
#define FcPatternCreate QP_LAZY(QP_FONTCONFIG_LIBRARY, FcPatternCreate)
#define FcPatternDestroy QP_LAZY(QP_FONTCONFIG_LIBRARY, FcPatternDestroy)
#define FcPatternGetCharSet QP_LAZY(QP_FONTCONFIG_LIBRARY, FcPatternGetCharSet)
#define FcPatternGetInteger QP_LAZY(QP_FONTCONFIG_LIBRARY, FcPatternGetInteger)
#define FcPatternGetString QP_LAZY(QP_FONTCONFIG_LIBRARY, FcPatternGetString)

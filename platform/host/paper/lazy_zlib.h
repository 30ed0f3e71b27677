// The zlib functions the PDF pages are compressed with, opened at their
// first call (see lazy_library.h). The last include of a source that uses
// them. A function called but missing here fails the program's link.
#pragma once

#include "platform/host/lazy_library.h"

#include <zlib.h>

#define QP_ZLIB_LIBRARY "libz.so.1"
#define deflate QP_LAZY(QP_ZLIB_LIBRARY, deflate)
#define deflateBound QP_LAZY(QP_ZLIB_LIBRARY, deflateBound)
#define deflateEnd QP_LAZY(QP_ZLIB_LIBRARY, deflateEnd)
#define deflateInit_ QP_LAZY(QP_ZLIB_LIBRARY, deflateInit_)
#define deflateReset QP_LAZY(QP_ZLIB_LIBRARY, deflateReset)

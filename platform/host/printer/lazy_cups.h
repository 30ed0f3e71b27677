// The CUPS client functions the spooler targets print with, opened at their
// first call (see lazy_library.h). The last include of a source that uses them.
// A function called but missing here fails the program's link.
#pragma once

#include "platform/host/lazy_library.h"

#include <cups/cups.h>

// Redirects each CUPS function name listed here to a `QP_LAZY` expression that carries the
// library's name and the function's own, so calling code keeps the plain CUPS spelling. The real
// header is included above the macros because its declarations would otherwise be rewritten too;
// for the same reason, a header that declares these names must not come after this one.
#define QP_CUPS_LIBRARY "libcups.so.2"
// The name inside its own expansion is not expanded again, so `QP_LAZY` still gets the function
// that cups.h declares. With no parameter list, the macro also replaces a name used without a
// call.
#define cupsAddOption QP_LAZY(QP_CUPS_LIBRARY, cupsAddOption)
#define cupsCancelDestJob QP_LAZY(QP_CUPS_LIBRARY, cupsCancelDestJob)
#define cupsConnectDest QP_LAZY(QP_CUPS_LIBRARY, cupsConnectDest)
#define cupsCopyDestInfo QP_LAZY(QP_CUPS_LIBRARY, cupsCopyDestInfo)
#define cupsCreateDestJob QP_LAZY(QP_CUPS_LIBRARY, cupsCreateDestJob)
// Frees the request it is given, even on failure; only the response is left for `ippDelete`.
#define cupsDoRequest QP_LAZY(QP_CUPS_LIBRARY, cupsDoRequest)
#define cupsEncryption QP_LAZY(QP_CUPS_LIBRARY, cupsEncryption)
#define cupsFinishDestDocument QP_LAZY(QP_CUPS_LIBRARY, cupsFinishDestDocument)
#define cupsFreeDestInfo QP_LAZY(QP_CUPS_LIBRARY, cupsFreeDestInfo)
// Points into the array from `cupsGetDests2`, so it must not be used after `cupsFreeDests`.
#define cupsGetDest QP_LAZY(QP_CUPS_LIBRARY, cupsGetDest)
#define cupsGetDestMediaByName QP_LAZY(QP_CUPS_LIBRARY, cupsGetDestMediaByName)
#define cupsGetDestMediaDefault QP_LAZY(QP_CUPS_LIBRARY, cupsGetDestMediaDefault)
#define cupsFreeDests QP_LAZY(QP_CUPS_LIBRARY, cupsFreeDests)
#define cupsGetDests2 QP_LAZY(QP_CUPS_LIBRARY, cupsGetDests2)
#define cupsGetNamedDest QP_LAZY(QP_CUPS_LIBRARY, cupsGetNamedDest)
#define cupsGetOption QP_LAZY(QP_CUPS_LIBRARY, cupsGetOption)
#define cupsLastError QP_LAZY(QP_CUPS_LIBRARY, cupsLastError)
#define cupsLastErrorString QP_LAZY(QP_CUPS_LIBRARY, cupsLastErrorString)
#define cupsParseOptions QP_LAZY(QP_CUPS_LIBRARY, cupsParseOptions)
#define cupsServer QP_LAZY(QP_CUPS_LIBRARY, cupsServer)
#define cupsStartDestDocument QP_LAZY(QP_CUPS_LIBRARY, cupsStartDestDocument)
#define cupsUser QP_LAZY(QP_CUPS_LIBRARY, cupsUser)
#define cupsWriteRequestData QP_LAZY(QP_CUPS_LIBRARY, cupsWriteRequestData)
#define httpClose QP_LAZY(QP_CUPS_LIBRARY, httpClose)
#define httpConnect2 QP_LAZY(QP_CUPS_LIBRARY, httpConnect2)
#define httpGetFd QP_LAZY(QP_CUPS_LIBRARY, httpGetFd)
#define httpSeparateURI QP_LAZY(QP_CUPS_LIBRARY, httpSeparateURI)
#define httpSetTimeout QP_LAZY(QP_CUPS_LIBRARY, httpSetTimeout)
// Ends the traffic but keeps the `http_t`, which still needs `httpClose`.
#define httpShutdown QP_LAZY(QP_CUPS_LIBRARY, httpShutdown)
#define ippAddInteger QP_LAZY(QP_CUPS_LIBRARY, ippAddInteger)
#define ippAddString QP_LAZY(QP_CUPS_LIBRARY, ippAddString)
#define ippAddStrings QP_LAZY(QP_CUPS_LIBRARY, ippAddStrings)
#define ippAttributeString QP_LAZY(QP_CUPS_LIBRARY, ippAttributeString)
#define ippDelete QP_LAZY(QP_CUPS_LIBRARY, ippDelete)
#define ippFindAttribute QP_LAZY(QP_CUPS_LIBRARY, ippFindAttribute)
#define ippGetBoolean QP_LAZY(QP_CUPS_LIBRARY, ippGetBoolean)
#define ippGetCount QP_LAZY(QP_CUPS_LIBRARY, ippGetCount)
#define ippGetInteger QP_LAZY(QP_CUPS_LIBRARY, ippGetInteger)
#define ippGetString QP_LAZY(QP_CUPS_LIBRARY, ippGetString)
#define ippNewRequest QP_LAZY(QP_CUPS_LIBRARY, ippNewRequest)
#define ippPort QP_LAZY(QP_CUPS_LIBRARY, ippPort)

#include "platform/host/lazy_library.h"

#include "platform/host/printer_error.h"

#include <dlfcn.h>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace qp {

namespace {

// The Debian and Ubuntu package that installs a library opened lazily.
std::string package_hint(std::string_view soname) {
    if (soname == "libfontconfig.so.1") return " (install the package libfontconfig1)";
    if (soname == "libz.so.1") return " (install the package zlib1g)";
    if (soname == "libcups.so.2") return " (install the package libcups2)";
    return "";
}

} // namespace

void* open_library(const char* soname, std::string& why) {
    static std::mutex lock;
    static std::map<std::string, void*> libraries; // opened once, never closed
    std::lock_guard<std::mutex> guard(lock);
    void*& library = libraries[soname];
    if (!library) {
        library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            const char* said = ::dlerror();
            why = said ? said : "not found";
        }
    }
    return library;
}

void* lazy_symbol(const char* soname, const char* name) {
    std::string why;
    void* library = open_library(soname, why);
    if (!library)
        throw PrinterError(std::string("cannot load ") + soname + ": " + why +
                           package_hint(soname));
    ::dlerror();
    void* symbol = ::dlsym(library, name);
    if (!symbol) throw PrinterError(std::string(soname) + " has no " + name);
    return symbol;
}

} // namespace qp

#if defined(__SANITIZE_ADDRESS__)
#define QP_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QP_ADDRESS_SANITIZER 1
#endif
#endif

#if QP_ADDRESS_SANITIZER
// Libraries the host opens keep some of their memory for the life of the
// process, which the leak check at exit is not to count as the program's:
// fontconfig its configuration (the PDF pages find their typefaces through
// it), libdsk the name of an image it failed to open.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libdsk.so\n";
}
#endif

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
    if (soname == "libcairo.so.2") return " (install the package libcairo2)";
    if (soname == "libcups.so.2") return " (install the package libcups2)";
    return "";
}

} // namespace

void* lazy_symbol(const char* soname, const char* name) {
    static std::mutex lock;
    static std::map<std::string, void*> libraries; // opened once, never closed
    std::lock_guard<std::mutex> guard(lock);
    void*& library = libraries[soname];
    if (!library) {
        library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            const char* why = ::dlerror();
            throw PrinterError(std::string("cannot load ") + soname + ": " +
                               (why ? why : "not found") + package_hint(soname));
        }
    }
    ::dlerror();
    void* symbol = ::dlsym(library, name);
    if (!symbol) throw PrinterError(std::string(soname) + " has no " + name);
    return symbol;
}

} // namespace qp

/*
 * Opens libX11 at run time and fills one table of function pointers from the QEL_XLIB_FUNCTIONS
 * list. QEL_XLIB_LOADER must be defined before the header, so that decltype(&::name) sees the real
 * declarations and not the redirecting macros.
 */
#define QEL_XLIB_LOADER
#include "platform/linux/xlib_lazy.h"

#include "platform/debug_output.h"

#include <dlfcn.h>

#include <string>

namespace platform {
namespace xlib {

const Functions* functions() {
  // The static runs its initialiser once, even under concurrent first calls; a null result is kept
  // too, so a failed load is not retried.
  static const Functions* const table = []() -> const Functions* {
    void* library = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* why = ::dlerror();
      debugOutput(std::string("The X library cannot be loaded: ") + (why ? why : "unknown error"));
      return nullptr;
    }
    static Functions loaded;
    bool complete = true;
#define QEL_XLIB_RESOLVE(name)                                                         \
  loaded.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name));          \
  if (!loaded.name) {                                                                  \
    debugOutput("The X library lacks " #name ".");                                     \
    complete = false;                                                                  \
  }
    QEL_XLIB_FUNCTIONS(QEL_XLIB_RESOLVE)
#undef QEL_XLIB_RESOLVE
    return complete ? &loaded : nullptr;  // the library stays loaded for the life of the process
  }();
  return table;
}

}  // namespace xlib
}  // namespace platform

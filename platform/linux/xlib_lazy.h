// Xlib, loaded when the desktop is first used instead of at start-up: the
// host only needs it for a topmost request, and loading it with the five
// libraries behind it costs the start of every process about a millisecond.
// The names below stand for the table's entries, so the desktop code calls
// them as it would call Xlib.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#define QEL_XLIB_FUNCTIONS(F)                                                                                 \
  F(XAllocSizeHints) F(XChangeProperty) F(XCloseDisplay) F(XDisplayName) F(XFree) F(XFreeStringList)          \
  F(XGetGeometry) F(XGetWMName) F(XGetWMNormalHints) F(XGetWindowProperty) F(XInternAtom) F(XOpenDisplay)     \
  F(XQueryTree) F(XRaiseWindow) F(XResizeWindow) F(XSendEvent) F(XSetErrorHandler) F(XSetIOErrorExitHandler) \
  F(XSetIOErrorHandler) F(XSetWMNormalHints) F(XSync) F(Xutf8TextPropertyToTextList)

namespace platform {
namespace xlib {

struct Functions {
#define QEL_XLIB_MEMBER(name) decltype(&::name) name = nullptr;
  QEL_XLIB_FUNCTIONS(QEL_XLIB_MEMBER)
#undef QEL_XLIB_MEMBER
};

// Loaded on the first call; null, with a diagnostic, when Xlib cannot be had.
const Functions* functions();

}  // namespace xlib

}  // namespace platform

// From here on a call by Xlib's name goes through the table; valid only
// once functions() has given one (the loader itself keeps the real names).
#ifndef QEL_XLIB_LOADER
#define XAllocSizeHints ::platform::xlib::functions()->XAllocSizeHints
#define XChangeProperty ::platform::xlib::functions()->XChangeProperty
#define XCloseDisplay ::platform::xlib::functions()->XCloseDisplay
#define XDisplayName ::platform::xlib::functions()->XDisplayName
#define XFree ::platform::xlib::functions()->XFree
#define XFreeStringList ::platform::xlib::functions()->XFreeStringList
#define XGetGeometry ::platform::xlib::functions()->XGetGeometry
#define XGetWMName ::platform::xlib::functions()->XGetWMName
#define XGetWMNormalHints ::platform::xlib::functions()->XGetWMNormalHints
#define XGetWindowProperty ::platform::xlib::functions()->XGetWindowProperty
#define XInternAtom ::platform::xlib::functions()->XInternAtom
#define XOpenDisplay ::platform::xlib::functions()->XOpenDisplay
#define XQueryTree ::platform::xlib::functions()->XQueryTree
#define XRaiseWindow ::platform::xlib::functions()->XRaiseWindow
#define XResizeWindow ::platform::xlib::functions()->XResizeWindow
#define XSendEvent ::platform::xlib::functions()->XSendEvent
#define XSetErrorHandler ::platform::xlib::functions()->XSetErrorHandler
#define XSetIOErrorExitHandler ::platform::xlib::functions()->XSetIOErrorExitHandler
#define XSetIOErrorHandler ::platform::xlib::functions()->XSetIOErrorHandler
#define XSetWMNormalHints ::platform::xlib::functions()->XSetWMNormalHints
#define XSync ::platform::xlib::functions()->XSync
#define Xutf8TextPropertyToTextList ::platform::xlib::functions()->Xutf8TextPropertyToTextList
#endif

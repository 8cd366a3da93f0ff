// The class icons' artwork, drawn at build time by qelhost-icons: the host
// itself only copies the finished pixels (host/resource_icons.cpp).
#pragma once

#include "platform/window.h"

// 48, 32 and 16 pixels, each at 4, 8 and 32 bits per pixel.
platform::IconGroup drawIconGroup();

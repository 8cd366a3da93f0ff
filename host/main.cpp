/*
 * Hands over to wWinMain, whose result becomes the process's exit code.
 */
#include "host/entry.h"

int main() { return wWinMain(platform::currentInstance(), nullptr, L"", 0); }

#pragma once

// The process entry, reached from main: start-up, the reader thread, stop.
int hostMain();

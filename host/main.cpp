#include "host/entry.h"

int main() { return hostMain(); }

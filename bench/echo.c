/* The reference for the channel timings: a minimal native-messaging host in
 * C that answers every frame by sending it straight back. */
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

static int readAll(unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(0, p, n);
    if (r <= 0) return 0;
    p += r;
    n -= (size_t)r;
  }
  return 1;
}

static int writeAll(const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t r = write(1, p, n);
    if (r <= 0) return 0;
    p += r;
    n -= (size_t)r;
  }
  return 1;
}

int main(void) {
  size_t capacity = 4096;
  unsigned char* frame = malloc(capacity);
  if (!frame) return 1;
  while (readAll(frame, 4)) {
    size_t n = (size_t)frame[0] | (size_t)frame[1] << 8 | (size_t)frame[2] << 16 | (size_t)frame[3] << 24;
    if (4 + n > capacity) {
      unsigned char* bigger = realloc(frame, 4 + n);
      if (!bigger) return 1;
      frame = bigger;
      capacity = 4 + n;
    }
    if (!readAll(frame + 4, n) || !writeAll(frame, 4 + n)) break;
  }
  free(frame);
  return 0;
}

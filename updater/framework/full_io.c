/* Loops over write and pread until the whole count is done or the file ends. */
#define _POSIX_C_SOURCE 200809L
#include "full_io.h"

#include <errno.h>
#include <unistd.h>

int write_full(int fd, const void* data, size_t size) {
  const char* p = data;
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    /* A write cut off by a signal before it took anything is retried with the same pointer and
       size. */
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    /* A write that accepts nothing would loop forever, so it ends as EIO. */
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    p += n;
    size -= (size_t)n;
  }
  return 0;
}

int pread_full(int fd, void* out, size_t size, uint64_t offset, size_t* got) {
  char* p = out;
  *got = 0;
  while (*got < size) {
    /* This is checked before adding, so offset plus *got can never pass INT64_MAX and wrap off_t. */
    if (offset > (uint64_t)INT64_MAX - *got) {
      errno = EOVERFLOW;
      return -1;
    }
    ssize_t n = pread(fd, p + *got, size - *got, (off_t)(offset + *got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    /* End of file: success, with *got below size. */
    if (n == 0) break;
    *got += (size_t)n;
  }
  return 0;
}

/* What the image's reader and its FUSE server share. */
#ifndef PELLARK_RUNTIME_IMAGE_INTERNAL_H
#define PELLARK_RUNTIME_IMAGE_INTERNAL_H

#include <stdbool.h>
#include <stddef.h>

#include "reader.h"

#include <squashfuse/ll.h>

struct image {
  sqfs_ll ll;     /* the FUSE operations find it as their request's user data */
  bool ll_ready;  /* its inode numbering is set up: it is served, or was */
  bool abandoned; /* a server may still use the reader: it lives until the process ends */
};

/* One line for the runtime's message, in `why`. */
void image_set_reason(char* why, size_t why_size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#endif

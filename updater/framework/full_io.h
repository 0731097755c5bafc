/* The read and write loops of both languages: the updater and its tools wrap them (read_blocks.h),
 * the AppImage runtime, a static C program, calls them as they are. */
#ifndef PELLARK_FRAMEWORK_FULL_IO_H
#define PELLARK_FRAMEWORK_FULL_IO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes all `size` bytes of `data` at the descriptor's offset. A write a signal interrupted is
 * made again; one that accepts nothing fails with EIO. 0, or -1 with errno. */
int write_full(int fd, const void* data, size_t size);

/* Reads `size` bytes at `offset` into `out`, fewer only where the file ends (`*got` says how
 * many), leaving the descriptor's offset alone. A read a signal interrupted is made again; an
 * offset beyond what off_t holds fails with EOVERFLOW. 0, or -1 with errno. */
int pread_full(int fd, void* out, size_t size, uint64_t offset, size_t* got);

#ifdef __cplusplus
}
#endif

#endif

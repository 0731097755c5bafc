/* The squashfs image behind the runtime, read in this process with libsquashfuse (every size and
 * index it takes from the image checked first): served through FUSE (server.h), or written out
 * as files. */
#ifndef PELLARK_RUNTIME_IMAGE_H
#define PELLARK_RUNTIME_IMAGE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

struct image;

/* The reasons below are one line without a trailing newline, for the runtime's message. */

/* Opens the image at `offset` of the file open at `fd`, which stays the caller's and must stay
 * open for as long as the image is used. Returns the image, or NULL with a reason in `why`. */
struct image* image_open(int fd, uint64_t offset, char* why, size_t why_size);

/* Releases the image. Call only when this process does not serve it. */
void image_close(struct image* image);

/* Checks that the image's top directory can be read and holds an AppRun that is a file or a
 * link. Returns true, or false with a reason in `why`. */
bool image_check_apprun(struct image* image, char* why, size_t why_size);

/* Returns true when a stop signal asks to end the work. */
typedef bool (*image_interrupted_fn)(void);

enum image_extract_result { IMAGE_EXTRACTED, IMAGE_EXTRACT_FAILED, IMAGE_EXTRACT_INTERRUPTED };

/* Writes the image's tree (or, with a `pattern`, the entries whose path matches it as fnmatch(3)
 * does with FNM_PATHNAME, with everything below a matching directory) into the directory `dest`,
 * which is created if missing and then gets the mode of the image's root. Directories, regular
 * files, symbolic links and FIFOs keep their permission bits (set-id bits dropped) and times;
 * devices and sockets are skipped. With `overwrite`, entries already at `dest` are replaced;
 * without it, any existing entry is a failure. Symbolic links at `dest` are never followed.
 * `interrupted` is asked between entries and while a file is written. One directory descriptor
 * is open at a time, however deep the tree. On failure or interruption what was written stays
 * for the caller to remove. */
enum image_extract_result image_extract(struct image* image, const char* dest, const char* pattern,
                                        bool overwrite, image_interrupted_fn interrupted, char* why,
                                        size_t why_size);

#endif

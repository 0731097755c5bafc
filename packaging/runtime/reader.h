/* Checked reading of a squashfs image through libsquashfuse. The library trusts the sizes and
 * indexes it reads from the image: a directory entry's name is copied into a buffer of the
 * format's limit whatever length the entry declares, and an inode's id, fragment and extended
 * attribute indexes are looked up in their tables unchecked. Everything the runtime reads goes
 * through these functions, which check each such value before the library uses it. */
#ifndef PELLARK_RUNTIME_READER_H
#define PELLARK_RUNTIME_READER_H

#include <stdbool.h>
#include <stddef.h>
#include <sys/stat.h>

/* libsquashfuse's config.h sets _POSIX_C_SOURCE for its own sources; ours is already in force. */
#undef _POSIX_C_SOURCE
#include <squashfuse/squashfuse.h>

/* A name as a directory entry holds it, with room for the terminating NUL. */
typedef char reader_name[SQUASHFS_NAME_LEN + 1];

/* Checks the positions the superblock and the loaded lookup tables give against the image's
 * extent. libsquashfuse's block cache takes position 0 for an empty slot, so a table entry of 0
 * would hand it a block that is not there. Call once after sqfs_init. */
bool reader_tables_ok(sqfs* fs);

/* The inode `id`, with every index it holds checked against its table. SQFS_ERR when the inode
 * cannot be read or holds an index out of range. */
sqfs_err reader_inode(sqfs* fs, sqfs_inode* inode, sqfs_inode_id id);

/* The next entry of `dir` (opened with sqfs_dir_open) into `entry`, its name in `name`. Returns
 * false at the end or on an error (*err set): an entry whose name is empty or longer than the
 * format allows, whose type is unknown, whose inode number is out of range or that runs past
 * the directory is an error, found before any of its name is copied. */
bool reader_dir_next(sqfs* fs, sqfs_dir* dir, sqfs_dir_entry* entry, reader_name name,
                     sqfs_err* err);

/* Looks `name` up in the directory `dir` (a checked directory inode). On success *found tells
 * whether it is there; then `entry` and `inode` (checked) describe it. */
sqfs_err reader_lookup(sqfs* fs, sqfs_inode* dir, const char* name, sqfs_dir_entry* entry,
                       reader_name entry_name, sqfs_inode* inode, bool* found);

/* Reads up to *size bytes at `start` of the checked regular file `inode` into `out`; *size is
 * set to the bytes read (fewer only at the end of the file). Every block is checked to hold what
 * the file needs from it before anything is copied, which libsquashfuse's own read does not. */
sqfs_err reader_read(sqfs* fs, sqfs_inode* inode, sqfs_off_t start, sqfs_off_t* size, void* out);

/* The attributes of a checked inode, as stat(2) gives them; st_ino is left for the caller. */
sqfs_err reader_stat(sqfs* fs, const sqfs_inode* inode, struct stat* st);

/* True when the inode is a directory. */
bool reader_is_dir(const sqfs_inode* inode);

#endif

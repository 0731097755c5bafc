/* The embedded squashfs image: opened through the runtime's own descriptor, checked, and written
 * out as files by a walk that holds one directory descriptor whatever the depth. */
#define _GNU_SOURCE
#include "image.h"

#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "framework/full_io.h"
#include "image_internal.h"
#include "reader.h"

void image_set_reason(char* why, size_t why_size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  (void)vsnprintf(why, why_size, format, args);
  va_end(args);
  /* One line, whatever the libraries or a path put into it. */
  for (char* c = why; *c != '\0'; ++c) {
    if (*c == '\n' || *c == '\r') *c = ' ';
  }
}
#define set_reason image_set_reason

/* Where a reader that failed to open stays reachable, for leak checkers. */
struct image* image_unusable;

struct image* image_open(int fd, uint64_t offset, char* why, size_t why_size) {
  struct image* image = calloc(1, sizeof *image);
  if (image == NULL) {
    set_reason(why, why_size, "out of memory");
    return NULL;
  }
  errno = 0;
  sqfs_err err = sqfs_init(&image->ll.fs, fd, (size_t)offset);
  int saved = errno;
  const struct squashfs_super_block* sb = &image->ll.fs.sb;
  struct stat st;
  if (err != SQFS_BADFORMAT && sb->s_magic == SQUASHFS_MAGIC && fstat(fd, &st) == 0 &&
      (uint64_t)st.st_size >= offset && sb->bytes_used > (uint64_t)st.st_size - offset) {
    /* A download that stopped early: the tables at the end are missing. */
    set_reason(why, why_size, "the image is incomplete: %llu of its %llu bytes are there",
               (unsigned long long)((uint64_t)st.st_size - offset),
               (unsigned long long)sb->bytes_used);
    if (err == SQFS_OK) {
      sqfs_destroy(&image->ll.fs);
      free(image);
    } else {
      image_unusable = image;
    }
    return NULL;
  }
  sqfs_inode root;
  if (err == SQFS_OK &&
      (!reader_tables_ok(&image->ll.fs) ||
       reader_inode(&image->ll.fs, &root, sqfs_inode_root(&image->ll.fs)) != SQFS_OK ||
       !reader_is_dir(&root)))
    err = SQFS_ERR;
  if (err == SQFS_OK) return image;

  switch (err) {
    case SQFS_BADFORMAT:
      set_reason(why, why_size, "no squashfs image at offset %llu", (unsigned long long)offset);
      break;
    case SQFS_BADVERSION: {
      int major = 0, minor = 0;
      sqfs_version(&image->ll.fs, &major, &minor);
      set_reason(why, why_size, "squashfs version %d.%d is not supported", major, minor);
      break;
    }
    case SQFS_BADCOMP: {
      const char* name = sqfs_compression_name(sqfs_compression(&image->ll.fs));
      set_reason(why, why_size, "the image's compression (%s) is not supported",
                 name != NULL ? name : "unknown");
      break;
    }
    default:
      set_reason(why, why_size, "the image is damaged or incomplete (%s)",
                 saved != 0 ? strerror(saved) : "inconsistent tables");
      break;
  }
  /* sqfs_destroy cannot take a half-initialised reader, so what it holds stays until the
   * runtime, which has nothing left to do, exits. */
  image_unusable = image;
  return NULL;
}

void image_close(struct image* image) {
  if (image == NULL || image->abandoned) return;
  if (image->ll_ready)
    sqfs_ll_destroy(&image->ll);
  else
    sqfs_destroy(&image->ll.fs);
  free(image);
}

bool image_check_apprun(struct image* image, char* why, size_t why_size) {
  sqfs* fs = &image->ll.fs;
  sqfs_inode root, inode;
  sqfs_dir_entry entry;
  reader_name name;
  bool found = false;
  if (reader_inode(fs, &root, sqfs_inode_root(fs)) != SQFS_OK ||
      reader_lookup(fs, &root, "AppRun", &entry, name, &inode, &found) != SQFS_OK) {
    set_reason(why, why_size,
               "the image is damaged or incomplete: its top directory cannot be read");
    return false;
  }
  if (!found) {
    set_reason(why, why_size, "the image holds no AppRun");
    return false;
  }
  const int type = inode.base.inode_type;
  if (type != SQUASHFS_REG_TYPE && type != SQUASHFS_LREG_TYPE && type != SQUASHFS_SYMLINK_TYPE &&
      type != SQUASHFS_LSYMLINK_TYPE) {
    set_reason(why, why_size, "the image's AppRun is not a file");
    return false;
  }
  return true;
}

/* ---- Extraction ---- */

/* A directory on the way down: created only once something in it is written. Only the deepest
 * created one is open; the way back up goes through "..", checked against what was made. */
struct level {
  sqfs_dir dir; /* where its listing goes on */
  sqfs_inode inode;
  bool wanted;
  dev_t dev; /* of the directory made for it, once made */
  ino_t ino;
  size_t path_length; /* of its path in the walk's path, without a trailing '/' */
  reader_name name;
};

struct extraction {
  sqfs* fs;
  const char* dest;
  const char* pattern;
  bool overwrite;
  image_interrupted_fn interrupted;
  bool stopped;
  int dest_fd;
  int fd;         /* the deepest created level's directory (dest_fd for the root) */
  size_t created; /* levels made so far: always the first ones */
  struct level* levels;
  size_t depth, capacity;
  char* path; /* of the entry at hand, relative to the image's root */
  size_t path_capacity;
  char* why;
  size_t why_size;
  char* buffer;
};

enum { CHUNK = 256 * 1024 };

static bool fail_at(struct extraction* x, const char* path, int error) {
  set_reason(x->why, x->why_size, "%s/%s: %s", x->dest, path, strerror(error));
  return false;
}

static bool damaged_at(struct extraction* x, const char* path) {
  set_reason(x->why, x->why_size, "the image is damaged at /%s", path);
  return false;
}

/* Permission bits and time of an extracted entry; the set-id bits of files are dropped. */
static mode_t kept_mode(const sqfs_inode* inode, bool directory) {
  return inode->base.mode & (directory ? 01777 : 0777);
}

static struct timespec image_time(const sqfs_inode* inode) {
  struct timespec t = {.tv_sec = (time_t)inode->base.mtime, .tv_nsec = 0};
  return t;
}

/* Makes room for `name` in `dir`: with overwrite, whatever is there (not a directory) goes. */
static int clear_name(const struct extraction* x, int dir, const char* name) {
  if (!x->overwrite) return 0;
  if (unlinkat(dir, name, 0) == 0 || errno == ENOENT) return 0;
  return -1;
}

/* Opens (making it first) the directory `name` in `dir`, never through a symbolic link. */
static int open_directory(const struct extraction* x, int dir, const char* name) {
  if (mkdirat(dir, name, 0700) != 0) {
    if (errno != EEXIST || !x->overwrite) return -1;
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
      if (unlinkat(dir, name, 0) != 0 || mkdirat(dir, name, 0700) != 0) return -1;
    } else {
      /* Filled first, given its own mode when it is finished. */
      (void)fchmodat(dir, name, 0700, 0);
    }
  }
  return openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

/* Creates every directory on the current path that is not there yet, descending into each. */
static bool create_levels(struct extraction* x) {
  while (x->created < x->depth) {
    struct level* level = &x->levels[x->created];
    int fd = open_directory(x, x->fd, level->name);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      int error = errno;
      if (fd >= 0) (void)close(fd);
      x->path[level->path_length] = '\0';
      return fail_at(x, x->path, error);
    }
    level->dev = st.st_dev;
    level->ino = st.st_ino;
    if (x->fd != x->dest_fd) (void)close(x->fd);
    x->fd = fd;
    ++x->created;
  }
  return true;
}

static bool finish_directory(int fd, const sqfs_inode* inode) {
  const struct timespec times[2] = {image_time(inode), image_time(inode)};
  return fchmod(fd, kept_mode(inode, true)) == 0 && futimens(fd, times) == 0;
}

static bool write_regular(struct extraction* x, const char* name, sqfs_inode* inode) {
  if (clear_name(x, x->fd, name) != 0) return fail_at(x, x->path, errno);
  int fd = openat(x->fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail_at(x, x->path, errno);
  uint64_t size = inode->xtra.reg.file_size;
  for (uint64_t at = 0; at < size;) {
    if (x->interrupted != NULL && x->interrupted()) {
      x->stopped = true;
      (void)close(fd);
      return false;
    }
    sqfs_off_t n = (sqfs_off_t)(size - at < CHUNK ? size - at : CHUNK);
    if (reader_read(x->fs, inode, (sqfs_off_t)at, &n, x->buffer) != SQFS_OK || n <= 0) {
      (void)close(fd);
      return damaged_at(x, x->path);
    }
    if (write_full(fd, x->buffer, (size_t)n) != 0) {
      int error = errno;
      (void)close(fd);
      return fail_at(x, x->path, error);
    }
    at += (uint64_t)n;
  }
  const struct timespec times[2] = {image_time(inode), image_time(inode)};
  if (fchmod(fd, kept_mode(inode, false)) != 0 || futimens(fd, times) != 0) {
    int error = errno;
    (void)close(fd);
    return fail_at(x, x->path, error);
  }
  /* Some file systems report a full disk only here. */
  if (close(fd) != 0) return fail_at(x, x->path, errno);
  return true;
}

static bool write_symlink(struct extraction* x, const char* name, sqfs_inode* inode) {
  size_t size = 0;
  if (sqfs_readlink(x->fs, inode, NULL, &size) != SQFS_OK) return damaged_at(x, x->path);
  char* target = malloc(size + 1);
  if (target == NULL) return fail_at(x, x->path, ENOMEM);
  size_t room = size + 1;
  bool read = sqfs_readlink(x->fs, inode, target, &room) == SQFS_OK;
  bool ok = read && clear_name(x, x->fd, name) == 0 && symlinkat(target, x->fd, name) == 0;
  int error = errno;
  free(target);
  if (!read) return damaged_at(x, x->path);
  if (!ok) return fail_at(x, x->path, error);
  const struct timespec times[2] = {image_time(inode), image_time(inode)};
  (void)utimensat(x->fd, name, times, AT_SYMLINK_NOFOLLOW);
  return true;
}

static bool write_fifo(struct extraction* x, const char* name, sqfs_inode* inode) {
  if (clear_name(x, x->fd, name) != 0 || mkfifoat(x->fd, name, kept_mode(inode, false)) != 0)
    return fail_at(x, x->path, errno);
  const struct timespec times[2] = {image_time(inode), image_time(inode)};
  (void)utimensat(x->fd, name, times, AT_SYMLINK_NOFOLLOW);
  return true;
}

/* Sets the walk's path to the current directory's path followed by `name`. */
static bool set_path(struct extraction* x, const char* name) {
  size_t base = x->depth > 1 ? x->levels[x->depth - 1].path_length : 0;
  size_t length = base + (base > 0 ? 1 : 0) + strlen(name);
  if (length + 1 > x->path_capacity) {
    size_t capacity = x->path_capacity * 2 > length + 1 ? x->path_capacity * 2 : length + 1;
    char* path = realloc(x->path, capacity);
    if (path == NULL) return fail_at(x, name, ENOMEM);
    x->path = path;
    x->path_capacity = capacity;
  }
  if (base > 0) x->path[base++] = '/';
  memcpy(x->path + base, name, strlen(name) + 1);
  return true;
}

static bool push_level(struct extraction* x, const char* name, const sqfs_inode* inode,
                       bool wanted) {
  if (x->depth == x->capacity) {
    size_t capacity = x->capacity == 0 ? 16 : x->capacity * 2;
    struct level* levels = realloc(x->levels, capacity * sizeof *levels);
    if (levels == NULL) return fail_at(x, x->path, ENOMEM);
    x->levels = levels;
    x->capacity = capacity;
  }
  struct level* level = &x->levels[x->depth];
  level->inode = *inode;
  if (sqfs_dir_open(x->fs, &level->inode, &level->dir, 0) != SQFS_OK) return damaged_at(x, x->path);
  level->wanted = wanted;
  level->path_length = x->depth == 0 ? 0 : strlen(x->path);
  (void)snprintf(level->name, sizeof level->name, "%s", name);
  ++x->depth;
  return true;
}

/* The current directory's listing is done: it gets its mode and time, and the walk goes up. */
static bool pop_level(struct extraction* x) {
  struct level* level = &x->levels[x->depth - 1];
  x->path[level->path_length] = '\0';
  if (x->created == x->depth && x->depth > 1) {
    int up = x->dest_fd;
    if (x->depth > 2) {
      /* Checked to be the directory made on the way down: nothing outside the tree is touched
       * even if a directory was moved meanwhile. */
      const struct level* parent = &x->levels[x->depth - 2];
      struct stat st;
      up = openat(x->fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (up < 0 || fstat(up, &st) != 0 || st.st_dev != parent->dev || st.st_ino != parent->ino) {
        int error = up < 0 ? errno : ESTALE;
        if (up >= 0) (void)close(up);
        return fail_at(x, x->path, error);
      }
    }
    bool finished = finish_directory(x->fd, &level->inode);
    int error = errno;
    (void)close(x->fd);
    x->fd = up;
    --x->created;
    if (!finished) return fail_at(x, x->path, error);
  }
  --x->depth;
  return true;
}

static bool extract_entry(struct extraction* x, sqfs_dir_entry* entry, const char* name) {
  /* --appimage-extract is how an AppImage is looked at without running it: a made-up name must
   * not lead out of the destination. */
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strchr(name, '/') != NULL) {
    set_reason(x->why, x->why_size, "the image holds an entry named \"%s\"", name);
    return false;
  }
  if (!set_path(x, name)) return false;
  sqfs_inode inode;
  if (reader_inode(x->fs, &inode, sqfs_dentry_inode(entry)) != SQFS_OK ||
      sqfs_dentry_is_dir(entry) != reader_is_dir(&inode))
    return damaged_at(x, x->path);
  bool inside = x->depth > 1 && x->levels[x->depth - 1].wanted;
  bool wanted = x->pattern == NULL || inside || fnmatch(x->pattern, x->path, FNM_PATHNAME) == 0;
  if (reader_is_dir(&inode)) {
    if (!push_level(x, name, &inode, wanted)) return false;
    /* A wanted directory exists even when it is empty. */
    return !wanted || create_levels(x);
  }
  if (!wanted) return true;
  if (!create_levels(x)) return false;
  switch (inode.base.inode_type) {
    case SQUASHFS_REG_TYPE:
    case SQUASHFS_LREG_TYPE:
      return write_regular(x, name, &inode);
    case SQUASHFS_SYMLINK_TYPE:
    case SQUASHFS_LSYMLINK_TYPE:
      return write_symlink(x, name, &inode);
    case SQUASHFS_FIFO_TYPE:
    case SQUASHFS_LFIFO_TYPE:
      return write_fifo(x, name, &inode);
    default:
      /* Devices and sockets: an application image has none, and only root could make them. */
      return true;
  }
}

static bool open_destination(struct extraction* x) {
  if (mkdir(x->dest, 0700) != 0 && !(errno == EEXIST && x->overwrite)) {
    set_reason(x->why, x->why_size, "%s: %s", x->dest, strerror(errno));
    return false;
  }
  x->dest_fd = open(x->dest, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (x->dest_fd < 0) {
    set_reason(x->why, x->why_size, "%s: %s", x->dest, strerror(errno));
    return false;
  }
  x->fd = x->dest_fd;
  return true;
}

/* Depth first through the image, one directory listing in memory per level. */
static bool walk_image(struct extraction* x) {
  sqfs_inode root;
  x->path[0] = '\0';
  if (reader_inode(x->fs, &root, sqfs_inode_root(x->fs)) != SQFS_OK || !reader_is_dir(&root))
    return damaged_at(x, "");
  if (!push_level(x, "", &root, x->pattern == NULL)) return false;
  x->created = 1; /* the destination itself */
  for (;;) {
    if (x->interrupted != NULL && x->interrupted()) {
      x->stopped = true;
      return false;
    }
    struct level* level = &x->levels[x->depth - 1];
    sqfs_dir_entry entry;
    reader_name name;
    sqfs_err err = SQFS_OK;
    if (reader_dir_next(x->fs, &level->dir, &entry, name, &err)) {
      if (!extract_entry(x, &entry, name)) return false;
      continue;
    }
    if (err != SQFS_OK) {
      x->path[level->path_length] = '\0';
      return damaged_at(x, x->path);
    }
    if (x->depth == 1) return true; /* the root: the caller finishes the destination */
    if (!pop_level(x)) return false;
  }
}

enum image_extract_result image_extract(struct image* image, const char* dest, const char* pattern,
                                        bool overwrite, image_interrupted_fn interrupted, char* why,
                                        size_t why_size) {
  struct extraction x = {.fs = &image->ll.fs,
                         .dest = dest,
                         .pattern = pattern,
                         .overwrite = overwrite,
                         .interrupted = interrupted,
                         .dest_fd = -1,
                         .fd = -1,
                         .why = why,
                         .why_size = why_size};
  x.buffer = malloc(CHUNK);
  x.path_capacity = 256;
  x.path = malloc(x.path_capacity);
  bool ok = x.buffer != NULL && x.path != NULL;
  if (!ok) set_reason(why, why_size, "out of memory");
  if (ok) ok = open_destination(&x);
  if (ok) ok = walk_image(&x);
  if (x.fd >= 0 && x.fd != x.dest_fd) (void)close(x.fd);
  if (ok && !finish_directory(x.dest_fd, &x.levels[0].inode)) {
    set_reason(why, why_size, "%s: %s", dest, strerror(errno));
    ok = false;
  }
  if (x.dest_fd >= 0 && close(x.dest_fd) != 0 && ok) {
    set_reason(why, why_size, "%s: %s", dest, strerror(errno));
    ok = false;
  }
  free(x.levels);
  free(x.path);
  free(x.buffer);
  if (x.stopped) return IMAGE_EXTRACT_INTERRUPTED;
  return ok ? IMAGE_EXTRACTED : IMAGE_EXTRACT_FAILED;
}

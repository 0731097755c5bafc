/* The embedded squashfs reader: libsquashfuse's low-level FUSE operations on the runtime's own
 * descriptor, and an extractor that walks the same reader. */
#define _GNU_SOURCE
#include "image.h"

#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* libsquashfuse's config.h sets _POSIX_C_SOURCE for its own sources; ours is already in force. */
#undef _POSIX_C_SOURCE
#include <squashfuse/ll.h>

struct image {
  sqfs_ll ll; /* the FUSE operations find it as their request's user data */
  struct fuse_session* session;
  pthread_t server;
  bool serving;
  bool abandoned; /* the server may still use the reader: it lives until the process ends */
};

static void set_reason(char* why, size_t why_size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  (void)vsnprintf(why, why_size, format, args);
  va_end(args);
  /* One line, whatever the libraries or a path put into it. */
  for (char* c = why; *c != '\0'; ++c) {
    if (*c == '\n' || *c == '\r') *c = ' ';
  }
}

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
  if (err == SQFS_OK) err = sqfs_ll_init(&image->ll);
  if (err == SQFS_OK) return image;

  int saved = errno;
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
      set_reason(why, why_size, "the image is damaged or cut short (%s)",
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
  sqfs_ll_destroy(&image->ll);
  free(image);
}

/* ---- FUSE ---- */

/* Two references would drag libfuse's command-line helpers and through them its high-level
 * library (with a dlopen of modules) into this static program: libsquashfuse's option help and
 * libfuse's CUSE set-up. The runtime parses no FUSE command line and serves no character device,
 * so neither is ever reached; these stand in for them. */
void fuse_cmdline_help(void);
void fuse_cmdline_help(void) {}
void cuse_lowlevel_init(fuse_req_t req, fuse_ino_t nodeid, const void* inarg);
void cuse_lowlevel_init(fuse_req_t req, fuse_ino_t nodeid, const void* inarg) {
  (void)nodeid;
  (void)inarg;
  (void)fuse_reply_err(req, ENOSYS);
}

static const struct fuse_lowlevel_ops operations = {
    .lookup = sqfs_ll_op_lookup,
    .forget = sqfs_ll_op_forget,
    .getattr = sqfs_ll_op_getattr,
    .readlink = sqfs_ll_op_readlink,
    .open = sqfs_ll_op_open,
    .read = sqfs_ll_op_read,
    .release = sqfs_ll_op_release,
    .opendir = sqfs_ll_op_opendir,
    .readdir = sqfs_ll_op_readdir,
    .releasedir = sqfs_ll_op_releasedir,
    .statfs = stfs_ll_op_statfs,
    .getxattr = sqfs_ll_op_getxattr,
    .listxattr = sqfs_ll_op_listxattr,
    .create = sqfs_ll_op_create,
};

/* libfuse's own messages: the last one is kept for the runtime's line, none reach the terminal. */
static char fuse_message[256];

static void keep_fuse_message(enum fuse_log_level level, const char* format, va_list args) {
  (void)level;
  char text[sizeof fuse_message];
  (void)vsnprintf(text, sizeof text, format, args);
  size_t n = strlen(text);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == ' ')) text[--n] = '\0';
  if (n > 0) memcpy(fuse_message, text, n + 1);
}

/* Appends `text` to `out` with ',' and '\' escaped, as libfuse's option parser expects. */
static bool append_option_value(char* out, size_t size, const char* text) {
  size_t n = strlen(out);
  for (; *text != '\0'; ++text) {
    if (*text == ',' || *text == '\\') {
      if (n + 1 >= size) return false;
      out[n++] = '\\';
    }
    if (n + 1 >= size) return false;
    out[n++] = *text;
  }
  out[n] = '\0';
  return true;
}

/* The last non-empty line of what fusermount3 wrote to the descriptor `fd`, if anything. */
static void last_line(int fd, char* out, size_t size) {
  char text[1024];
  ssize_t got = pread(fd, text, sizeof text - 1, 0);
  out[0] = '\0';
  if (got <= 0) return;
  text[got] = '\0';
  size_t end = (size_t)got;
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == ' ')) text[--end] = '\0';
  const char* start = strrchr(text, '\n');
  start = start != NULL ? start + 1 : text;
  size_t length = strlen(start);
  if (length >= size) length = size - 1;
  memcpy(out, start, length);
  out[length] = '\0';
}

static void* serve(void* session) {
  (void)fuse_session_loop(session);
  return NULL;
}

bool image_mount(struct image* image, const char* dir, const char* source, char* why,
                 size_t why_size) {
  fuse_set_log_func(keep_fuse_message);
  fuse_message[0] = '\0';
  /* subtype: "fuse.squashfuse" in the mount table, as tools that look for squashfs mounts expect */
  char options[4096] = "ro,nosuid,nodev,subtype=squashfuse,fsname=";
  if (!append_option_value(options, sizeof options, source)) {
    set_reason(why, why_size, "the file's path is too long for a mount");
    return false;
  }
  char* argv[] = {"pellark-appimage-runtime", "-o", options, NULL};
  struct fuse_args args = FUSE_ARGS_INIT(3, argv);
  struct fuse_session* session =
      fuse_session_new(&args, &operations, sizeof operations, &image->ll);
  fuse_opt_free_args(&args);
  if (session == NULL) {
    set_reason(why, why_size, "%s", fuse_message[0] != '\0' ? fuse_message : "no FUSE session");
    return false;
  }

  /* Where the runtime is not root, libfuse mounts through fusermount3, which inherits standard
   * error: its complaint is caught here for the runtime's one line. */
  int saved_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  int caught = memfd_create("fusermount3-messages", MFD_CLOEXEC);
  /* Before Linux 3.17 its words are lost, but never reach the terminal. */
  if (caught < 0) caught = open("/dev/null", O_WRONLY | O_CLOEXEC);
  bool swapped = saved_stderr >= 0 && caught >= 0 && dup2(caught, STDERR_FILENO) == STDERR_FILENO;
  int mounted = fuse_session_mount(session, dir);
  int mount_errno = errno;
  char said[256] = "";
  if (swapped) {
    (void)dup2(saved_stderr, STDERR_FILENO);
    last_line(caught, said, sizeof said);
  }
  if (saved_stderr >= 0) (void)close(saved_stderr);
  if (caught >= 0) (void)close(caught);
  if (mounted != 0) {
    if (said[0] != '\0')
      set_reason(why, why_size, "%s", said);
    else if (fuse_message[0] != '\0')
      set_reason(why, why_size, "%s", fuse_message);
    else
      set_reason(why, why_size, "the mount failed (%s)", strerror(mount_errno));
    fuse_session_destroy(session);
    return false;
  }
  /* Nothing the runtime starts may hold the connection open. */
  (void)fcntl(fuse_session_fd(session), F_SETFD, FD_CLOEXEC);

  int error = pthread_create(&image->server, NULL, serve, session);
  if (error != 0) {
    set_reason(why, why_size, "cannot start the FUSE server: %s", strerror(error));
    fuse_session_unmount(session);
    fuse_session_destroy(session);
    return false;
  }
  image->session = session;
  image->serving = true;
  return true;
}

void image_unmounted(struct image* image, bool detached) {
  if (!image->serving) return;
  image->serving = false;
  fuse_session_exit(image->session);
  if (!detached) {
    /* The kernel ends the connection with the last mount of it, and the loop returns. A copy of
     * the mount in another namespace keeps it alive: then the server goes with the process. */
    struct timespec until;
    (void)clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 2;
    if (pthread_timedjoin_np(image->server, NULL, &until) == 0) {
      /* The connection is gone, so this only closes it and lets go of the mount point. */
      fuse_session_unmount(image->session);
      fuse_session_destroy(image->session);
      image->session = NULL;
      return;
    }
  }
  image->abandoned = true;
}

/* ---- Extraction ---- */

/* A directory on the way down: created only once something in it is written. */
struct level {
  int fd; /* -1 while not created */
  bool wanted;
  sqfs_inode inode;
  char name[SQUASHFS_NAME_LEN + 1];
};

struct extraction {
  sqfs* fs;
  const char* dest;
  const char* pattern;
  bool overwrite;
  image_interrupted_fn interrupted;
  bool stopped;
  int dest_fd;
  struct level* levels;
  size_t depth, capacity;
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
  set_reason(x->why, x->why_size, "the image is damaged at %s", path);
  return false;
}

static int parent_fd(const struct extraction* x) {
  return x->depth == 0 ? x->dest_fd : x->levels[x->depth - 1].fd;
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

/* Creates every directory on the current path that is not there yet. */
static bool create_levels(struct extraction* x, const char* path) {
  for (size_t i = 0; i < x->depth; ++i) {
    struct level* level = &x->levels[i];
    if (level->fd >= 0) continue;
    int parent = i == 0 ? x->dest_fd : x->levels[i - 1].fd;
    level->fd = open_directory(x, parent, level->name);
    if (level->fd < 0) return fail_at(x, path, errno);
  }
  return true;
}

static bool finish_directory(int fd, const sqfs_inode* inode) {
  const struct timespec times[2] = {image_time(inode), image_time(inode)};
  bool ok = fchmod(fd, kept_mode(inode, true)) == 0 && futimens(fd, times) == 0;
  return close(fd) == 0 && ok;
}

static bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= (size_t)n;
  }
  return true;
}

static bool write_regular(struct extraction* x, int dir, const char* name, sqfs_inode* inode,
                          const char* path) {
  if (clear_name(x, dir, name) != 0) return fail_at(x, path, errno);
  int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail_at(x, path, errno);
  uint64_t size = inode->xtra.reg.file_size;
  for (uint64_t at = 0; at < size;) {
    if (x->interrupted != NULL && x->interrupted()) {
      x->stopped = true;
      (void)close(fd);
      return false;
    }
    sqfs_off_t n = (sqfs_off_t)(size - at < CHUNK ? size - at : CHUNK);
    if (sqfs_read_range(x->fs, inode, (sqfs_off_t)at, &n, x->buffer) != SQFS_OK || n <= 0) {
      (void)close(fd);
      return damaged_at(x, path);
    }
    if (!write_all(fd, x->buffer, (size_t)n)) {
      int error = errno;
      (void)close(fd);
      return fail_at(x, path, error);
    }
    at += (uint64_t)n;
  }
  const struct timespec times[2] = {image_time(inode), image_time(inode)};
  if (fchmod(fd, kept_mode(inode, false)) != 0 || futimens(fd, times) != 0) {
    int error = errno;
    (void)close(fd);
    return fail_at(x, path, error);
  }
  /* Some file systems report a full disk only here. */
  if (close(fd) != 0) return fail_at(x, path, errno);
  return true;
}

static bool write_symlink(struct extraction* x, int dir, const char* name, sqfs_inode* inode,
                          const char* path) {
  size_t size = 0;
  if (sqfs_readlink(x->fs, inode, NULL, &size) != SQFS_OK) return damaged_at(x, path);
  char* target = malloc(size + 1);
  if (target == NULL) return fail_at(x, path, ENOMEM);
  size_t room = size + 1;
  bool read = sqfs_readlink(x->fs, inode, target, &room) == SQFS_OK;
  bool ok = read && clear_name(x, dir, name) == 0 && symlinkat(target, dir, name) == 0;
  int error = errno;
  free(target);
  if (!read) return damaged_at(x, path);
  if (!ok) return fail_at(x, path, error);
  const struct timespec times[2] = {image_time(inode), image_time(inode)};
  (void)utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW);
  return true;
}

static bool write_fifo(struct extraction* x, int dir, const char* name, sqfs_inode* inode,
                       const char* path) {
  if (clear_name(x, dir, name) != 0 || mkfifoat(dir, name, kept_mode(inode, false)) != 0)
    return fail_at(x, path, errno);
  const struct timespec times[2] = {image_time(inode), image_time(inode)};
  (void)utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW);
  return true;
}

static bool push_level(struct extraction* x, const char* name, const sqfs_inode* inode,
                       bool wanted) {
  if (x->depth == x->capacity) {
    size_t capacity = x->capacity == 0 ? 16 : x->capacity * 2;
    struct level* levels = realloc(x->levels, capacity * sizeof *levels);
    if (levels == NULL) return fail_at(x, name, ENOMEM);
    x->levels = levels;
    x->capacity = capacity;
  }
  struct level* level = &x->levels[x->depth++];
  level->fd = -1;
  level->wanted = wanted;
  level->inode = *inode;
  (void)snprintf(level->name, sizeof level->name, "%s", name);
  return true;
}

static bool pop_level(struct extraction* x, const char* path) {
  if (x->depth == 0) return true; /* the end of the root itself */
  struct level* level = &x->levels[--x->depth];
  if (level->fd < 0) return true;
  bool ok = finish_directory(level->fd, &level->inode);
  level->fd = -1;
  return ok ? true : fail_at(x, path, errno);
}

static bool extract_entry(struct extraction* x, sqfs_traverse* walk) {
  const char* path = walk->path;
  const char* name = sqfs_dentry_name(&walk->entry);
  /* --appimage-extract is how an AppImage is looked at without running it: a made-up name must
   * not lead out of the destination. */
  if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0 ||
      strchr(name, '/') != NULL) {
    set_reason(x->why, x->why_size, "the image holds an entry named \"%s\"", name);
    return false;
  }
  sqfs_inode inode;
  if (sqfs_inode_get(x->fs, &inode, sqfs_dentry_inode(&walk->entry)) != SQFS_OK)
    return damaged_at(x, path);
  bool inside = x->depth > 0 && x->levels[x->depth - 1].wanted;
  bool wanted = x->pattern == NULL || inside || fnmatch(x->pattern, path, FNM_PATHNAME) == 0;
  if (sqfs_dentry_is_dir(&walk->entry)) {
    if (!push_level(x, name, &inode, wanted)) return false;
    /* A wanted directory exists even when it is empty. */
    return !wanted || create_levels(x, path);
  }
  if (!wanted) return true;
  if (!create_levels(x, path)) return false;
  int dir = parent_fd(x);
  switch (inode.base.inode_type) {
    case SQUASHFS_REG_TYPE:
    case SQUASHFS_LREG_TYPE:
      return write_regular(x, dir, name, &inode, path);
    case SQUASHFS_SYMLINK_TYPE:
    case SQUASHFS_LSYMLINK_TYPE:
      return write_symlink(x, dir, name, &inode, path);
    case SQUASHFS_FIFO_TYPE:
    case SQUASHFS_LFIFO_TYPE:
      return write_fifo(x, dir, name, &inode, path);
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
  return true;
}

static bool walk_image(struct extraction* x) {
  sqfs_traverse walk;
  if (sqfs_traverse_open(&walk, x->fs, sqfs_inode_root(x->fs)) != SQFS_OK)
    return damaged_at(x, "/");
  bool ok = true;
  sqfs_err err = SQFS_OK;
  while (ok && sqfs_traverse_next(&walk, &err)) {
    if (x->interrupted != NULL && x->interrupted()) {
      x->stopped = true;
      ok = false;
    } else if (walk.dir_end) {
      ok = pop_level(x, walk.path);
    } else {
      ok = extract_entry(x, &walk);
    }
  }
  if (ok && err != SQFS_OK) ok = damaged_at(x, walk.path != NULL ? walk.path : "/");
  sqfs_traverse_close(&walk);
  return ok;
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
                         .why = why,
                         .why_size = why_size};
  x.buffer = malloc(CHUNK);
  bool ok = x.buffer != NULL;
  if (!ok) set_reason(why, why_size, "out of memory");
  if (ok) ok = open_destination(&x);
  if (ok) ok = walk_image(&x);
  while (x.depth > 0) {
    struct level* level = &x.levels[--x.depth];
    if (level->fd >= 0) (void)close(level->fd);
  }
  if (ok) {
    sqfs_inode root;
    if (sqfs_inode_get(x.fs, &root, sqfs_inode_root(x.fs)) != SQFS_OK) {
      ok = damaged_at(&x, "/");
    } else {
      int fd = x.dest_fd;
      x.dest_fd = -1;
      if (!finish_directory(fd, &root)) {
        set_reason(why, why_size, "%s: %s", dest, strerror(errno));
        ok = false;
      }
    }
  }
  if (x.dest_fd >= 0) (void)close(x.dest_fd);
  free(x.levels);
  free(x.buffer);
  if (x.stopped) return IMAGE_EXTRACT_INTERRUPTED;
  return ok ? IMAGE_EXTRACTED : IMAGE_EXTRACT_FAILED;
}

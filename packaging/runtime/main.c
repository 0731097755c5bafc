/* The AppImage runtime: this ELF program is followed in the same file by a squashfs image of the
 * AppDir. It reads the image itself (libsquashfuse, linked in) through its own descriptor, serves
 * it read-only through FUSE from a thread of its own or, where FUSE cannot be used, extracts it,
 * runs AppRun from it and removes every trace of the mount or extraction again. On the target it
 * needs only the kernel's FUSE and, where it is not root, the setuid fusermount3; extraction needs
 * nothing at all.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child.h"
#include "image.h"
#include "image_offset.h"
#include "remove_tree.h"

#define PROGRAM "pellark-appimage-runtime"

/* What the runtime holds, so that every way out can undo it. */
struct runtime {
  int self_fd;             /* our own file: the image is read through it, never by path */
  uint64_t offset;         /* where the image starts in it */
  char offset_text[24];    /* the same in decimal */
  char appimage[PATH_MAX]; /* canonical path of the AppImage file */
  struct image* image;
  char fusermount[PATH_MAX]; /* the fusermount3 libfuse mounts with, for the unmount */
  char mount_dir[PATH_MAX];
  bool mounted;
  char extract_dir[PATH_MAX]; /* private directory holding the extracted tree */
  int stop_signal;            /* the last stop signal taken while waiting or extracting */
};

static struct runtime rt = {.self_fd = -1};

enum unmounted { UNMOUNT_FAILED, UNMOUNTED, DETACHED };

/* Unmounts `dir`: directly when we may (root), otherwise through fusermount3; lazily when
 * something still uses the tree, so the mount is gone from the namespace either way. */
static enum unmounted unmount_dir(const char* dir) {
  int received = 0; /* a stop signal during cleanup changes nothing: the cleanup goes on */
  const char* fusermount = rt.fusermount[0] != '\0' ? rt.fusermount : "fusermount3";
  if (umount2(dir, 0) == 0) return UNMOUNTED;
  const char* const plain[] = {fusermount, "-u", "-q", dir, NULL};
  if (run_helper(plain, -1, &received) == 0) return UNMOUNTED;
  if (umount2(dir, MNT_DETACH) == 0) return DETACHED;
  const char* const lazy[] = {fusermount, "-u", "-z", "-q", dir, NULL};
  return run_helper(lazy, -1, &received) == 0 ? DETACHED : UNMOUNT_FAILED;
}

/* Undoes the mount and the extraction. Returns false when something stayed behind. */
static bool cleanup(void) {
  bool clean = true;
  if (rt.mounted) {
    enum unmounted how = unmount_dir(rt.mount_dir);
    if (how != UNMOUNT_FAILED) {
      rt.mounted = false;
      image_unmounted(rt.image, how == DETACHED);
    } else {
      clean = false;
    }
  }
  if (rt.mount_dir[0] != '\0' && !rt.mounted) {
    if (rmdir(rt.mount_dir) == 0 || errno == ENOENT)
      rt.mount_dir[0] = '\0';
    else
      clean = false;
  }
  if (rt.extract_dir[0] != '\0') {
    if (remove_tree(rt.extract_dir) == 0)
      rt.extract_dir[0] = '\0';
    else
      clean = false;
  }
  return clean;
}

/* Cleans up and ends the runtime with `status`; a trace left behind is reported on its line. */
static _Noreturn void finish(int status) {
  if (!cleanup()) {
    fprintf(stderr, PROGRAM ": could not remove %s\n",
            rt.mount_dir[0] != '\0' ? rt.mount_dir : rt.extract_dir);
    if (status == 0) status = 1;
  }
  exit(status);
}

/* One line on standard error, then out through the cleanup. */
static _Noreturn void fail(int status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  fputs(PROGRAM ": ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  finish(status);
}

static void stop_if_interrupted(void) {
  int sig = signals_take_pending();
  if (sig == 0) sig = rt.stop_signal;
  if (sig != 0) finish(128 + sig);
}

/* Asked by the extraction between entries: a stop signal ends it early. */
static bool interrupted(void) {
  int sig = signals_take_pending();
  if (sig != 0) rt.stop_signal = sig;
  return rt.stop_signal != 0;
}

static bool join(char* out, size_t size, const char* a, const char* b) {
  int n = snprintf(out, size, "%s%s", a, b);
  return n >= 0 && (size_t)n < size;
}

static void set_reason(char* why, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  (void)vsnprintf(why, size, format, args);
  va_end(args);
}

/* A fresh private (0700) directory `base` + up to six letters of the AppImage's name + random. */
static bool make_private_dir(char* out, size_t size, const char* base) {
  const char* name = strrchr(rt.appimage, '/');
  name = name != NULL ? name + 1 : rt.appimage;
  char letters[7];
  size_t n = 0;
  for (; n < 6 && name[n] != '\0'; ++n) {
    char c = name[n];
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '-' || c == '_';
    letters[n] = plain ? c : '_';
  }
  letters[n] = '\0';
  int written = snprintf(out, size, "%s%sXXXXXX", base, letters);
  if (written < 0 || (size_t)written >= size) {
    errno = ENAMETOOLONG;
    return false;
  }
  return mkdtemp(out) != NULL;
}

/* The fusermount3 that libfuse runs where we are not root: its own directory first, then PATH. */
static bool find_fusermount(void) {
  if (access("/usr/bin/fusermount3", X_OK) == 0) {
    strcpy(rt.fusermount, "/usr/bin/fusermount3");
    return true;
  }
  const char* path = getenv("PATH");
  if (path == NULL) return false;
  while (*path != '\0') {
    size_t length = strcspn(path, ":");
    int n = snprintf(rt.fusermount, sizeof rt.fusermount, "%.*s/fusermount3", (int)length, path);
    if (length > 0 && n > 0 && (size_t)n < sizeof rt.fusermount && access(rt.fusermount, X_OK) == 0)
      return true;
    path += length;
    if (*path == ':') ++path;
  }
  rt.fusermount[0] = '\0';
  return false;
}

/* Mounts the image at a fresh /tmp/.mount_* directory. On failure nothing is left behind and
 * `why` says what the user lacks. */
static bool mount_image(char* why, size_t why_size) {
  int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) {
    set_reason(why, why_size, "no FUSE: /dev/fuse: %s", strerror(errno));
    return false;
  }
  (void)close(fuse);
  if (!find_fusermount() && geteuid() != 0) {
    set_reason(why, why_size, "no fusermount3 (package fuse3)");
    return false;
  }
  if (!make_private_dir(rt.mount_dir, sizeof rt.mount_dir, "/tmp/.mount_")) {
    set_reason(why, why_size, "cannot make a mount point in /tmp: %s", strerror(errno));
    rt.mount_dir[0] = '\0';
    return false;
  }
  if (image_mount(rt.image, rt.mount_dir, rt.appimage, why, why_size)) {
    rt.mounted = true;
    return true;
  }
  if (rmdir(rt.mount_dir) == 0) rt.mount_dir[0] = '\0';
  return false;
}

/* Extracts the image (or the files matching `pattern`, if given) into `dest`; a stop signal
 * ends the runtime. */
static bool extract_image(const char* dest, const char* pattern, bool overwrite, char* why,
                          size_t why_size) {
  enum image_extract_result result =
      image_extract(rt.image, dest, pattern, overwrite, interrupted, why, why_size);
  if (result == IMAGE_EXTRACT_INTERRUPTED) stop_if_interrupted();
  return result == IMAGE_EXTRACTED;
}

/* The tree to run from: the mounted image, or a private extracted copy. */
static const char* prepare_appdir(bool extract_only) {
  char mount_why[512] = "";
  if (!extract_only && mount_image(mount_why, sizeof mount_why)) return rt.mount_dir;
  stop_if_interrupted();
  const char* tmp = getenv("TMPDIR");
  if (tmp == NULL || tmp[0] != '/') tmp = "/tmp";
  char base[PATH_MAX];
  char why[PATH_MAX + 256] = "";
  static char root[PATH_MAX];
  if (!join(base, sizeof base, tmp, "/.extract_")) {
    set_reason(why, sizeof why, "path too long");
  } else if (!make_private_dir(rt.extract_dir, sizeof rt.extract_dir, base)) {
    rt.extract_dir[0] = '\0';
    set_reason(why, sizeof why, "%s: %s", tmp, strerror(errno));
  } else if (!join(root, sizeof root, rt.extract_dir, "/root")) {
    /* The image's root directory brings its own mode; the private directory around it stays. */
    set_reason(why, sizeof why, "path too long");
  } else if (extract_image(root, NULL, false, why, sizeof why)) {
    return root;
  }
  if (extract_only) fail(127, "cannot extract %s into %s (%s)", rt.appimage, tmp, why);
  fail(127, "cannot mount %s (%s) nor extract it into %s (%s)", rt.appimage, mount_why, tmp, why);
}

static void set_variable(const char* name, const char* value) {
  if (setenv(name, value, 1) != 0) fail(127, "cannot set %s: %s", name, strerror(errno));
}

/* The image, read through our own descriptor; without one there is nothing to run. */
static void open_image(int status) {
  char why[256];
  rt.image = image_open(rt.self_fd, rt.offset, why, sizeof why);
  if (rt.image == NULL) fail(status, "cannot read the image in %s (%s)", rt.appimage, why);
}

static _Noreturn void run_application(int argc, char** argv) {
  open_image(127);
  char owd[PATH_MAX];
  bool have_owd = getcwd(owd, sizeof owd) != NULL;
  const char* extract = getenv("APPIMAGE_EXTRACT_AND_RUN");
  const char* appdir = prepare_appdir(extract != NULL && strcmp(extract, "1") == 0);
  stop_if_interrupted();

  set_variable("APPIMAGE", rt.appimage);
  set_variable("APPDIR", appdir);
  set_variable("ARGV0", argc > 0 ? argv[0] : "");
  /* A working directory that is gone has no name to pass on, nor may an inherited one stand. */
  if (have_owd)
    set_variable("OWD", owd);
  else
    (void)unsetenv("OWD");

  static char apprun[PATH_MAX];
  if (!join(apprun, sizeof apprun, appdir, "/AppRun")) fail(127, "path too long: %s", appdir);
  const char** app_argv = calloc((size_t)(argc > 0 ? argc : 1) + 1, sizeof *app_argv);
  if (app_argv == NULL) fail(127, "out of memory");
  app_argv[0] = apprun;
  for (int i = 1; i < argc; ++i) app_argv[i] = argv[i];
  const struct child_spec spec = {.argv = app_argv, .application = true, .pass_fd = -1};
  pid_t pid = child_start(&spec);
  if (pid < 0) fail(127, "cannot run %s: %s", apprun, strerror(errno));
  free(app_argv);

  int received = 0;
  int status = child_wait(pid, &received);
  if (status < 0) fail(127, "lost AppRun: %s", strerror(errno));
  finish(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

static void print_help(void) {
  printf(
      "Usage: %s [ARGUMENTS...]\n"
      "Runs the application in this AppImage with ARGUMENTS. The runtime's own options, never\n"
      "passed on:\n"
      "  --appimage-offset           print the offset of the squashfs image in this file\n"
      "  --appimage-extract [PATTERN]\n"
      "                              extract the image (or the matching files) into\n"
      "                              ./squashfs-root\n"
      "  --appimage-mount            mount the image, print the mount point and keep it until\n"
      "                              interrupted\n"
      "  --appimage-help             print this help\n"
      "  --appimage-version          print the runtime's version\n"
      "Environment: APPIMAGE_EXTRACT_AND_RUN=1 extracts to a temporary directory instead of\n"
      "mounting; AppRun gets APPIMAGE, APPDIR, ARGV0 and OWD.\n",
      rt.appimage);
}

static _Noreturn void runtime_option(int argc, char** argv) {
  const char* option = argv[1];
  if (strcmp(option, "--appimage-offset") == 0 && argc == 2) {
    printf("%s\n", rt.offset_text);
    finish(fflush(stdout) == 0 ? 0 : 1);
  }
  if (strcmp(option, "--appimage-help") == 0 && argc == 2) {
    print_help();
    finish(fflush(stdout) == 0 ? 0 : 1);
  }
  if (strcmp(option, "--appimage-version") == 0 && argc == 2) {
    printf("%s\n", PROGRAM " " PELLARK_RUNTIME_VERSION);
    finish(fflush(stdout) == 0 ? 0 : 1);
  }
  if (strcmp(option, "--appimage-extract") == 0 && argc <= 3) {
    open_image(1);
    char why[PATH_MAX + 256];
    if (!extract_image("squashfs-root", argc == 3 ? argv[2] : NULL, true, why, sizeof why))
      fail(1, "cannot extract %s into squashfs-root (%s)", rt.appimage, why);
    stop_if_interrupted();
    finish(0);
  }
  if (strcmp(option, "--appimage-mount") == 0 && argc == 2) {
    open_image(1);
    char why[512];
    if (!mount_image(why, sizeof why)) fail(1, "cannot mount %s (%s)", rt.appimage, why);
    stop_if_interrupted();
    printf("%s\n", rt.mount_dir);
    (void)fflush(stdout);
    (void)signals_wait_stop();
    finish(0);
  }
  fail(2, "unknown option or arguments: %s (see --appimage-help)", option);
}

/* Descriptors 0 to 2 must be open, or the first file we open would take one of their numbers and
 * a helper would get it replaced by /dev/null (or the application read from it as its input).
 * These are the standard streams every child inherits, so not close-on-exec. */
static void ensure_standard_descriptors(void) {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) continue;
    int null = open("/dev/null", O_RDWR); /* the lowest free number: this one */
    if (null != fd) {
      fprintf(stderr, PROGRAM ": cannot open /dev/null\n");
      exit(127);
    }
  }
}

int main(int argc, char** argv) {
  ensure_standard_descriptors();
  if (signals_init() != 0) fail(127, "cannot set up signals: %s", strerror(errno));
  rt.self_fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (rt.self_fd < 0) fail(127, "cannot open /proc/self/exe: %s", strerror(errno));
  if (realpath("/proc/self/exe", rt.appimage) == NULL) {
    ssize_t n = readlink("/proc/self/exe", rt.appimage, sizeof rt.appimage - 1);
    if (n < 0) fail(127, "cannot read /proc/self/exe: %s", strerror(errno));
    rt.appimage[n] = '\0';
  }
  if (image_offset(rt.self_fd, &rt.offset) != 0)
    fail(127, "%s is not an ELF file with a section header table", rt.appimage);
  snprintf(rt.offset_text, sizeof rt.offset_text, "%" PRIu64, rt.offset);

  if (argc > 1 && strncmp(argv[1], "--appimage-", 11) == 0) runtime_option(argc, argv);
  run_application(argc, argv);
}

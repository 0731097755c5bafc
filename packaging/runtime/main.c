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
#include <signal.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child.h"
#include "image.h"
#include "image_offset.h"
#include "remove_tree.h"
#include "server.h"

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
  struct server server;
  char extract_dir[PATH_MAX]; /* private directory holding the extracted tree */
  bool keep_extracted;        /* NO_CLEANUP: the extracted tree stays */
  int stop_signal;            /* the last stop signal taken while waiting or extracting */
};

static struct runtime rt = {.self_fd = -1};

/* Undoes the mount and the extraction. Returns false when something stayed behind. */
static bool cleanup(void) {
  bool clean = true;
  if (rt.mounted) {
    enum unmounted how = unmount_dir(rt.mount_dir, rt.fusermount);
    if (how != UNMOUNT_FAILED) {
      rt.mounted = false;
      server_release(&rt.server, how);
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
  if (rt.extract_dir[0] != '\0' && !rt.keep_extracted) {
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

/* $TMPDIR, for the mount point and the extraction alike; /tmp where it is unset or relative. */
static const char* temporary_dir(void) {
  const char* tmp = getenv("TMPDIR");
  return tmp != NULL && tmp[0] == '/' ? tmp : "/tmp";
}

/* Mounts the image at a fresh $TMPDIR/.mount_* directory. On failure nothing is left behind and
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
  const char* tmp = temporary_dir();
  char base[PATH_MAX];
  if (!join(base, sizeof base, tmp, "/.mount_") ||
      !make_private_dir(rt.mount_dir, sizeof rt.mount_dir, base)) {
    set_reason(why, why_size, "cannot make a mount point in %s: %s", tmp, strerror(errno));
    rt.mount_dir[0] = '\0';
    return false;
  }
  if (server_start(&rt.server, rt.image, rt.mount_dir, rt.appimage, rt.fusermount, why, why_size)) {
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
  const char* tmp = temporary_dir();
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
    /* A start that extracts is slower: the user learns why, once. */
    if (!extract_only)
      fprintf(stderr, PROGRAM ": cannot mount %s (%s); running it extracted into %s\n", rt.appimage,
              mount_why, tmp);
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

/* `<AppImage>.home` or `<AppImage>.config` beside the AppImage, if `variable` is to point there. */
static void use_portable_dir(const char* suffix, const char* variable) {
  char dir[PATH_MAX];
  struct stat st;
  if (join(dir, sizeof dir, rt.appimage, suffix) && stat(dir, &st) == 0 && S_ISDIR(st.st_mode))
    set_variable(variable, dir);
}

static _Noreturn void run_application(int argc, char** argv, bool extract_only) {
  open_image(127);
  char why[256];
  if (!image_check_apprun(rt.image, why, sizeof why))
    fail(127, "cannot run %s (%s)", rt.appimage, why);
  char owd[PATH_MAX];
  bool have_owd = getcwd(owd, sizeof owd) != NULL;
  /* Any value asks for it, as the format's other runtimes take it. */
  if (getenv("APPIMAGE_EXTRACT_AND_RUN") != NULL) extract_only = true;
  rt.keep_extracted = getenv("NO_CLEANUP") != NULL;
  const char* appdir = prepare_appdir(extract_only);
  stop_if_interrupted();

  set_variable("APPIMAGE", rt.appimage);
  set_variable("APPDIR", appdir);
  set_variable("ARGV0", argc > 0 ? argv[0] : "");
  /* A working directory that is gone has no name to pass on, nor may an inherited one stand. */
  if (have_owd)
    set_variable("OWD", owd);
  else
    (void)unsetenv("OWD");
  use_portable_dir(".home", "HOME");
  use_portable_dir(".config", "XDG_CONFIG_HOME");

  static char apprun[PATH_MAX];
  if (!join(apprun, sizeof apprun, appdir, "/AppRun")) fail(127, "path too long: %s", appdir);
  /* AppRun gets the arguments as the AppImage got them, argv[0] included. */
  const char** app_argv = calloc((size_t)(argc > 0 ? argc : 1) + 1, sizeof *app_argv);
  if (app_argv == NULL) fail(127, "out of memory");
  app_argv[0] = argc > 0 ? argv[0] : apprun;
  for (int i = 1; i < argc; ++i) app_argv[i] = argv[i];
  const struct child_spec spec = {
      .argv = app_argv, .path = apprun, .application = true, .pass_fd = -1};
  pid_t pid = child_start(&spec);
  if (pid < 0) fail(127, "cannot run %s: %s", apprun, strerror(errno));
  free(app_argv);
  if (rt.mounted) server_watch(&rt.server, pid);

  int received = 0;
  int status = child_wait(pid, &received, rt.mounted ? rt.server.pid : 0);
  if (status == -2) {
    /* The server was killed: every read of the application now fails, so it is stopped. */
    server_lost(&rt.server);
    (void)kill(pid, SIGKILL);
    status = child_wait(pid, &received, 0);
    fail(128 + SIGKILL, "the file system of %s went away (its server was killed); stopped %s",
         rt.appimage, apprun);
  }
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
      "  --appimage-extract-and-run [ARGUMENTS...]\n"
      "                              extract the image to a temporary directory and run it\n"
      "  --appimage-mount            mount the image, print the mount point and keep it until\n"
      "                              interrupted\n"
      "  --appimage-portable-home    make FILE.home beside the AppImage: the application's HOME\n"
      "  --appimage-portable-config  make FILE.config beside it: its XDG_CONFIG_HOME\n"
      "  --appimage-updateinformation, --appimage-signature\n"
      "                              print the update information or the signature embedded\n"
      "  --appimage-help             print this help\n"
      "  --appimage-version          print the runtime's version\n"
      "Environment: APPIMAGE_EXTRACT_AND_RUN (any value) extracts to a temporary directory in\n"
      "TMPDIR instead of mounting, NO_CLEANUP keeps it; TARGET_APPIMAGE runs that AppImage\n"
      "instead of this file. AppRun gets APPIMAGE, APPDIR, ARGV0 and OWD.\n",
      rt.appimage);
}

/* Prints the NUL-terminated text of the ELF section `name` of the AppImage. */
static _Noreturn void print_section(const char* name) {
  char* text = NULL;
  if (elf_section_text(rt.self_fd, name, &text) != 0)
    fail(1, "cannot read the %s section of %s: %s", name, rt.appimage, strerror(errno));
  printf("%s\n", text);
  free(text);
  finish(fflush(stdout) == 0 ? 0 : 1);
}

static _Noreturn void make_portable_dir(const char* suffix) {
  char dir[PATH_MAX];
  if (!join(dir, sizeof dir, rt.appimage, suffix)) fail(1, "path too long: %s", rt.appimage);
  if (mkdir(dir, 0700) != 0 && errno != EEXIST) fail(1, "cannot make %s: %s", dir, strerror(errno));
  printf("%s\n", dir);
  finish(fflush(stdout) == 0 ? 0 : 1);
}

static _Noreturn void runtime_option(int argc, char** argv) {
  const char* option = argv[1];
  if (strcmp(option, "--appimage-extract-and-run") == 0) {
    /* The option goes; everything after it is the application's. */
    argv[1] = argv[0];
    run_application(argc - 1, argv + 1, true);
  }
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
  if (strcmp(option, "--appimage-updateinformation") == 0 && argc == 2) print_section(".upd_info");
  if (strcmp(option, "--appimage-signature") == 0 && argc == 2) print_section(".sha256_sig");
  if (strcmp(option, "--appimage-portable-home") == 0 && argc == 2) make_portable_dir(".home");
  if (strcmp(option, "--appimage-portable-config") == 0 && argc == 2) make_portable_dir(".config");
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

/* Sections that tools fill in after the build; empty (all zero) is allowed. Their sizes are the
 * ones such tools expect. */
__attribute__((section(".upd_info"), used)) static const char update_information[1024];
__attribute__((section(".sha256_sig"), used)) static const char signature[1024];
__attribute__((section(".sig_key"), used)) static const char signature_key[8192];

/* The file whose image is run: this one, or the AppImage that TARGET_APPIMAGE names. */
static void open_self(void) {
  const char* target = getenv("TARGET_APPIMAGE");
  if (target != NULL && target[0] == '\0') target = NULL;
  const char* path = target != NULL ? target : "/proc/self/exe";
  rt.self_fd = open(path, O_RDONLY | O_CLOEXEC);
  if (rt.self_fd < 0) fail(127, "cannot open %s: %s", path, strerror(errno));
  if (realpath(path, rt.appimage) != NULL) return;
  ssize_t n = target != NULL ? -1 : readlink(path, rt.appimage, sizeof rt.appimage - 1);
  if (n < 0) fail(127, "cannot resolve %s: %s", path, strerror(errno));
  rt.appimage[n] = '\0';
}

int main(int argc, char** argv) {
  ensure_standard_descriptors();
  if (signals_init() != 0) fail(127, "cannot set up signals: %s", strerror(errno));
  open_self();
  if (image_offset(rt.self_fd, &rt.offset) != 0)
    fail(127, "%s is not an ELF file with a section header table", rt.appimage);
  snprintf(rt.offset_text, sizeof rt.offset_text, "%" PRIu64, rt.offset);

  if (argc > 1 && strncmp(argv[1], "--appimage-", 11) == 0) runtime_option(argc, argv);
  run_application(argc, argv, false);
}

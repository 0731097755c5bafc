/* The FUSE server of the image, in a process of its own. */
#define _GNU_SOURCE
#include "server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "child.h"
#include "image_internal.h"

#define set_reason image_set_reason

enum unmounted unmount_dir(const char* dir, const char* fusermount) {
  int received = 0; /* a stop signal during cleanup changes nothing: the cleanup goes on */
  if (fusermount == NULL || fusermount[0] == '\0') fusermount = "fusermount3";
  if (umount2(dir, 0) == 0) return UNMOUNTED;
  const char* const plain[] = {fusermount, "-u", "-q", dir, NULL};
  if (run_helper(plain, -1, &received) == 0) return UNMOUNTED;
  if (umount2(dir, MNT_DETACH) == 0) return DETACHED;
  const char* const lazy[] = {fusermount, "-u", "-z", "-q", dir, NULL};
  return run_helper(lazy, -1, &received) == 0 ? DETACHED : UNMOUNT_FAILED;
}

/* ---- The file system ---- */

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

/* Attributes never change: the image is read-only. */
static const double kForever = 365.0 * 24 * 3600;

/* The checked inode behind `ino`; on failure the request is answered. */
static bool inode_of(fuse_req_t req, fuse_ino_t ino, sqfs_ll** ll, sqfs_inode* inode) {
  *ll = fuse_req_userdata(req);
  if (reader_inode(&(*ll)->fs, inode, (*ll)->ino_sqfs(*ll, ino)) != SQFS_OK) {
    (void)fuse_reply_err(req, EIO);
    return false;
  }
  return true;
}

/* libsquashfuse's own lookup and listing copy a name of whatever length the image declares;
 * these read every entry through the checked reader. */
static void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  sqfs_ll* ll;
  sqfs_inode dir, inode;
  if (!inode_of(req, parent, &ll, &dir)) return;
  if (!reader_is_dir(&dir)) {
    (void)fuse_reply_err(req, ENOTDIR);
    return;
  }
  sqfs_dir_entry entry;
  reader_name entry_name;
  bool found = false;
  struct fuse_entry_param e;
  memset(&e, 0, sizeof e);
  if (reader_lookup(&ll->fs, &dir, name, &entry, entry_name, &inode, &found) != SQFS_OK ||
      (found && reader_stat(&ll->fs, &inode, &e.attr) != SQFS_OK)) {
    (void)fuse_reply_err(req, EIO);
    return;
  }
  if (!found) {
    (void)fuse_reply_err(req, ENOENT);
    return;
  }
  e.ino = ll->ino_register(ll, &entry);
  e.attr.st_ino = e.ino;
  e.attr_timeout = kForever;
  e.entry_timeout = kForever;
  if (fuse_reply_entry(req, &e) != 0) ll->ino_forget(ll, e.ino, 1);
}

/* An open directory: its listing, and the number of entries already given. */
struct listing {
  sqfs_inode inode;
  sqfs_dir dir;
  off_t next;
};

static void op_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  sqfs_ll* ll;
  sqfs_inode inode;
  if (!inode_of(req, ino, &ll, &inode)) return;
  if (!reader_is_dir(&inode)) {
    (void)fuse_reply_err(req, ENOTDIR);
    return;
  }
  struct listing* listing = calloc(1, sizeof *listing);
  if (listing == NULL) {
    (void)fuse_reply_err(req, ENOMEM);
    return;
  }
  listing->inode = inode;
  if (sqfs_dir_open(&ll->fs, &listing->inode, &listing->dir, 0) != SQFS_OK) {
    free(listing);
    (void)fuse_reply_err(req, EIO);
    return;
  }
  fi->fh = (uint64_t)(uintptr_t)listing;
  if (fuse_reply_open(req, fi) != 0) free(listing);
}

static void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                       struct fuse_file_info* fi) {
  (void)ino;
  sqfs_ll* ll = fuse_req_userdata(req);
  struct listing* listing = (struct listing*)(uintptr_t)fi->fh;
  sqfs_dir_entry entry;
  reader_name name;
  sqfs_err err = SQFS_OK;
  if (off != listing->next) {
    /* A seek: from the start again, entry by entry. */
    if (off < 0 || sqfs_dir_open(&ll->fs, &listing->inode, &listing->dir, 0) != SQFS_OK) {
      (void)fuse_reply_err(req, EIO);
      return;
    }
    listing->next = 0;
    while (listing->next < off && reader_dir_next(&ll->fs, &listing->dir, &entry, name, &err))
      ++listing->next;
    if (err != SQFS_OK) {
      (void)fuse_reply_err(req, EIO);
      return;
    }
  }
  char* buffer = malloc(size);
  if (buffer == NULL) {
    (void)fuse_reply_err(req, ENOMEM);
    return;
  }
  size_t used = 0;
  for (;;) {
    const sqfs_dir before = listing->dir;
    if (!reader_dir_next(&ll->fs, &listing->dir, &entry, name, &err)) break;
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_ino = ll->ino_fuse_num(ll, &entry);
    st.st_mode = sqfs_dentry_mode(&entry);
    size_t need = fuse_add_direntry(req, buffer + used, size - used, name, &st, listing->next + 1);
    if (need > size - used) {
      listing->dir = before; /* the next call starts with it */
      break;
    }
    used += need;
    ++listing->next;
  }
  if (err != SQFS_OK && used == 0)
    (void)fuse_reply_err(req, EIO);
  else
    (void)fuse_reply_buf(req, buffer, used);
  free(buffer);
}

static void op_releasedir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  (void)ino;
  free((struct listing*)(uintptr_t)fi->fh);
  (void)fuse_reply_err(req, 0);
}

/* An open file: its checked inode. */
static void op_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  sqfs_ll* ll;
  sqfs_inode inode;
  if (!inode_of(req, ino, &ll, &inode)) return;
  if ((fi->flags & O_ACCMODE) != O_RDONLY) {
    (void)fuse_reply_err(req, EROFS);
    return;
  }
  if (inode.base.inode_type != SQUASHFS_REG_TYPE && inode.base.inode_type != SQUASHFS_LREG_TYPE) {
    (void)fuse_reply_err(req, EISDIR);
    return;
  }
  sqfs_inode* file = malloc(sizeof *file);
  if (file == NULL) {
    (void)fuse_reply_err(req, ENOMEM);
    return;
  }
  *file = inode;
  fi->fh = (uint64_t)(uintptr_t)file;
  fi->keep_cache = 1; /* the image never changes under the mount */
  if (fuse_reply_open(req, fi) != 0) free(file);
}

/* libsquashfuse's read copies whatever a block claims to hold; this one checks first. */
static void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                    struct fuse_file_info* fi) {
  (void)ino;
  sqfs_ll* ll = fuse_req_userdata(req);
  char* buffer = malloc(size > 0 ? size : 1);
  if (buffer == NULL) {
    (void)fuse_reply_err(req, ENOMEM);
    return;
  }
  sqfs_off_t got = (sqfs_off_t)size;
  if (reader_read(&ll->fs, (sqfs_inode*)(uintptr_t)fi->fh, off, &got, buffer) != SQFS_OK)
    (void)fuse_reply_err(req, EIO);
  else
    (void)fuse_reply_buf(req, buffer, (size_t)got);
  free(buffer);
}

static void op_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  (void)ino;
  free((sqfs_inode*)(uintptr_t)fi->fh);
  (void)fuse_reply_err(req, 0);
}

/* Every inode reaches the operations below through op_lookup, which checked it. Extended
 * attributes are not served: an application image needs none. */
static const struct fuse_lowlevel_ops operations = {
    .lookup = op_lookup,
    .forget = sqfs_ll_op_forget,
    .getattr = sqfs_ll_op_getattr,
    .readlink = sqfs_ll_op_readlink,
    .open = op_open,
    .read = op_read,
    .release = op_release,
    .opendir = op_opendir,
    .readdir = op_readdir,
    .releasedir = op_releasedir,
    .statfs = stfs_ll_op_statfs,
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

/* ---- The server process ---- */

/* What the runtime tells the server. */
struct message {
  char kind; /* 'a': the application (its pidfd attached where the kernel has them); 'u': the
                mount is gone from the namespace */
  pid_t pid;
};

/* The runtime's place, taken when it is killed with the mount in place. */
struct takeover {
  pid_t application;
  int pidfd;
  const char* dir;
  const char* fusermount;
};

static bool receive(int socket, struct message* message, int* fd) {
  char control[CMSG_SPACE(sizeof(int))];
  struct iovec iov = {.iov_base = message, .iov_len = sizeof *message};
  struct msghdr header = {
      .msg_iov = &iov, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof control};
  ssize_t got;
  do {
    got = recvmsg(socket, &header, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got != (ssize_t)sizeof *message) return false;
  struct cmsghdr* c = CMSG_FIRSTHDR(&header);
  if (c != NULL && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
    memcpy(fd, CMSG_DATA(c), sizeof *fd);
  return true;
}

/* Until the application has ended: on its pidfd, or by asking now and then. */
static void wait_for_end(pid_t pid, int pidfd) {
  if (pidfd >= 0) {
    struct pollfd p = {.fd = pidfd, .events = POLLIN};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    return;
  }
  const struct timespec pause = {0, 50 * 1000 * 1000};
  while (pid > 0 && (kill(pid, 0) == 0 || errno == EPERM)) (void)nanosleep(&pause, NULL);
}

/* Waits for the application to end, then unmounts, while the server goes on serving it. */
static void* take_over(void* arg) {
  const struct takeover* t = arg;
  wait_for_end(t->application, t->pidfd);
  if (unmount_dir(t->dir, t->fusermount) != UNMOUNT_FAILED) (void)rmdir(t->dir);
  return NULL;
}

static _Noreturn void serve(struct fuse_session* session, int socket, const char* dir,
                            const char* fusermount) {
  /* Out of the terminal's session and process group: a hang-up or ^C there is for the
   * application, and a program that kills the AppImage's group still leaves the server to
   * clean up. Nothing of the terminal stays open here. */
  (void)setsid();
  stdio_to_null();
  struct takeover t = {.application = 0, .pidfd = -1, .dir = dir, .fusermount = fusermount};
  pthread_t helper;
  bool taking_over = false;
  /* libfuse's loop, with the runtime's socket beside the connection: a start pays for no
   * thread, and the runtime's end is seen at once. The loop ends when the kernel ends the
   * connection: the last user of the file system is gone. */
  struct fuse_buf buffer = {.mem = NULL};
  const int fuse = fuse_session_fd(session);
  while (!fuse_session_exited(session)) {
    struct pollfd p[2] = {{.fd = fuse, .events = POLLIN}, {.fd = socket, .events = POLLIN}};
    if (poll(p, socket >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (socket >= 0 && p[1].revents != 0) {
      struct message message = {.kind = '\0', .pid = 0};
      int fd = -1;
      if (receive(socket, &message, &fd) && message.kind != 'u') {
        if (message.kind == 'a') {
          t.application = message.pid;
          if (t.pidfd >= 0) (void)close(t.pidfd);
          t.pidfd = fd;
        } else if (fd >= 0) {
          (void)close(fd);
        }
      } else {
        /* "unmounted", or the runtime's end without it: killed with the mount in place. */
        bool killed = message.kind != 'u';
        (void)close(socket);
        socket = -1;
        if (killed) taking_over = pthread_create(&helper, NULL, take_over, &t) == 0;
      }
    }
    if (p[0].revents != 0) {
      int got = fuse_session_receive_buf(session, &buffer);
      if (got == -EINTR) continue;
      if (got <= 0) break;
      fuse_session_process_buf(session, &buffer);
    }
  }
  free(buffer.mem);
  if (taking_over) (void)pthread_join(helper, NULL);
  _exit(0);
}

bool server_start(struct server* server, struct image* image, const char* dir, const char* source,
                  const char* fusermount, char* why, size_t why_size) {
  server->session = NULL;
  server->pid = -1;
  server->socket = -1;
  if (!image->ll_ready) {
    if (sqfs_ll_init(&image->ll) != SQFS_OK) {
      set_reason(why, why_size, "out of memory");
      return false;
    }
    image->ll_ready = true;
  }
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

  int sockets[2] = {-1, -1};
  pid_t pid = -1;
  int error = 0;
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) {
    error = errno;
  } else {
    pid = fork();
    if (pid < 0) {
      error = errno;
      (void)close(sockets[0]);
      (void)close(sockets[1]);
    }
  }
  if (pid == 0) {
    (void)close(sockets[0]);
    serve(session, sockets[1], dir, fusermount);
  }
  if (pid < 0) {
    set_reason(why, why_size, "cannot start the FUSE server: %s", strerror(error));
    fuse_session_unmount(session);
    fuse_session_destroy(session);
    return false;
  }
  (void)close(sockets[1]);
  server->session = session;
  server->pid = pid;
  server->socket = sockets[0];
  image->abandoned = true; /* the server process reads it; here it is no longer touched */
  return true;
}

void server_watch(struct server* server, pid_t application) {
  struct message message = {.kind = 'a', .pid = application};
  struct iovec iov = {.iov_base = &message, .iov_len = sizeof message};
  char control[CMSG_SPACE(sizeof(int))];
  memset(control, 0, sizeof control);
  struct msghdr header = {.msg_iov = &iov, .msg_iovlen = 1};
  int pidfd = -1;
#ifdef SYS_pidfd_open
  /* Our child, not yet waited for: the number cannot have been reused. */
  pidfd = (int)syscall(SYS_pidfd_open, application, 0);
#endif
  if (pidfd >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    struct cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &pidfd, sizeof pidfd);
  }
  /* Lost only if the server is gone, which the runtime learns from its end. */
  (void)sendmsg(server->socket, &header, MSG_NOSIGNAL);
  if (pidfd >= 0) (void)close(pidfd);
}

void server_release(struct server* server, enum unmounted how) {
  (void)how;
  if (server->pid <= 0) return;
  const struct message message = {.kind = 'u', .pid = 0};
  (void)send(server->socket, &message, sizeof message, MSG_NOSIGNAL);
  (void)close(server->socket);
  server->socket = -1;
  /* The kernel ends the connection with the last use of the file system; the poll tells
   * whether that has happened, and then the server is ending too. A use that goes on (open
   * files, a copy of the mount in another namespace) is the server's to serve. */
  struct pollfd p = {.fd = fuse_session_fd(server->session), .events = 0};
  bool ended = poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
  fuse_session_destroy(server->session);
  server->session = NULL;
  if (ended) {
    int status;
    while (waitpid(server->pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  server->pid = -1;
}

void server_lost(struct server* server) {
  if (server->session != NULL) fuse_session_destroy(server->session);
  server->session = NULL;
  if (server->socket >= 0) (void)close(server->socket);
  server->socket = -1;
  server->pid = -1;
}

/* The image served read-only through FUSE by a process of its own. The runtime mounts, starts
 * the server and the application, and unmounts when the application ends; the server goes on
 * serving whatever is still open in the detached file system (a process the application left
 * running, a copy of the mount in another mount namespace) and ends by itself when nothing uses
 * it. When the runtime is killed, the server waits for the application, unmounts and ends; when
 * the server is killed, the runtime stops the application, whose every read would fail, and
 * unmounts. So killing any process of a running AppImage leaves no dead mount behind. */
#ifndef PELLARK_RUNTIME_SERVER_H
#define PELLARK_RUNTIME_SERVER_H

#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>

struct image;

struct server {
  struct fuse_session* session; /* the runtime's copy of the connection */
  pid_t pid;                    /* the server process */
  int socket;                   /* to the server: the application, then "unmounted" */
};

enum unmounted { UNMOUNT_FAILED, UNMOUNTED, DETACHED };

/* Unmounts `dir`: directly when we may (root), otherwise through `fusermount` (fusermount3);
 * lazily when something still uses the tree, so the mount is gone from the namespace either
 * way. */
enum unmounted unmount_dir(const char* dir, const char* fusermount);

/* Mounts the image read-only at the empty directory `dir` (`source` names it in the mount
 * table) and starts the server process. Call while the process has only one thread. Returns
 * true, or false with a one-line reason in `why` and nothing mounted. */
bool server_start(struct server* server, struct image* image, const char* dir, const char* source,
                  const char* fusermount, char* why, size_t why_size);

/* Tells the server which process uses the mount, for when the runtime is killed. */
void server_watch(struct server* server, pid_t application);

/* The mount is gone from the namespace (`how`): the server serves what is still open. Waits for
 * the server when nothing uses the file system any more, so that it has let go of the image
 * when the runtime ends. */
void server_release(struct server* server, enum unmounted how);

/* The server has ended (and was waited for): the connection is closed, so that every use of the
 * mount fails at once instead of waiting. */
void server_lost(struct server* server);

#endif

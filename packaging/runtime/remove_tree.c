/* Removal relative to open directories, so that nothing outside the tree is touched, and with
 * one directory open at a time, so that no depth runs out of descriptors. */
#define _GNU_SOURCE
#include "remove_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* A directory on the way down: what was opened, to check ".." against on the way up. */
struct level {
  dev_t dev;
  ino_t ino;
  char* name; /* in its parent */
};

struct walk {
  struct level* levels;
  size_t depth, capacity;
  DIR* dir; /* the deepest level's */
};

/* Opens the directory `name` in `parent` (made searchable first) as the walk's next level. */
static int descend(struct walk* w, int parent, const char* name) {
  /* unlinkat refused it as a directory, never a symbolic link, so opening it up is safe. */
  (void)fchmodat(parent, name, S_IRWXU, 0);
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  char* copy = strdup(name);
  if (w->depth == w->capacity) {
    size_t capacity = w->capacity == 0 ? 16 : w->capacity * 2;
    struct level* levels = realloc(w->levels, capacity * sizeof *levels);
    if (levels != NULL) {
      w->levels = levels;
      w->capacity = capacity;
    }
  }
  DIR* dir = NULL;
  if (copy == NULL || w->depth == w->capacity || fstat(fd, &st) != 0 ||
      (dir = fdopendir(fd)) == NULL) {
    int saved = errno != 0 ? errno : ENOMEM;
    free(copy);
    (void)close(fd);
    errno = saved;
    return -1;
  }
  w->levels[w->depth++] = (struct level){st.st_dev, st.st_ino, copy};
  if (w->dir != NULL) (void)closedir(w->dir);
  w->dir = dir;
  return 0;
}

/* The deepest level is empty: back to its parent, checked to be the one we came from, and the
 * level removed there. */
static int ascend(struct walk* w) {
  struct level* done = &w->levels[w->depth - 1];
  const struct level* parent = &w->levels[w->depth - 2];
  int fd = openat(dirfd(w->dir), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0) return -1;
  DIR* dir = NULL;
  if (fstat(fd, &st) != 0 || st.st_dev != parent->dev || st.st_ino != parent->ino ||
      (dir = fdopendir(fd)) == NULL) {
    int saved = errno != 0 ? errno : ESTALE;
    (void)close(fd);
    errno = saved;
    return -1;
  }
  (void)closedir(w->dir);
  w->dir = dir;
  int result = unlinkat(dirfd(dir), done->name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : -1;
  free(done->name);
  --w->depth;
  return result;
}

/* Empties the walk's deepest directory into its subdirectories, then climbs back; a parent is
 * listed again from its start when the walk returns to it, its removed entries gone. */
static int empty_tree(struct walk* w) {
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(w->dir);
    if (entry == NULL) {
      if (errno != 0) return -1;
      if (w->depth == 1) return 0;
      if (ascend(w) != 0) return -1;
      continue;
    }
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    if (unlinkat(dirfd(w->dir), entry->d_name, 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR || descend(w, dirfd(w->dir), entry->d_name) != 0) return -1;
  }
}

int remove_tree(const char* path) {
  if (unlinkat(AT_FDCWD, path, 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR) return -1;
  struct walk w = {0};
  int result = descend(&w, AT_FDCWD, path);
  if (result == 0) result = empty_tree(&w);
  int saved = errno;
  if (w.dir != NULL) (void)closedir(w.dir);
  for (size_t i = 0; i < w.depth; ++i) free(w.levels[i].name);
  free(w.levels);
  if (result == 0 && unlinkat(AT_FDCWD, path, AT_REMOVEDIR) != 0 && errno != ENOENT) return -1;
  errno = saved;
  return result;
}

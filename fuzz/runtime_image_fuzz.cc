// The AppImage runtime's squashfs reader over arbitrary image bytes, on the two paths an image
// takes: the lookups, listings, attributes and reads its FUSE server answers with, and the
// extraction of the whole tree (--appimage-extract, and the start without FUSE). Nothing may
// fault, leak a descriptor, or write outside the destination; a refused image is fine.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include "image.h"
#include "image_internal.h"
#include "reader.h"
#include "remove_tree.h"
}

#include "fuzz_support.h"

using pellark::fuzz::require;

namespace {

const std::string& work_dir() {
  static const std::string dir = [] {
    // Prefer memory-backed storage: every run extracts a tree.
    if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 0);
    return pellark::fuzz::make_temp_dir_removed_at_exit("pellark-fuzz-runtime-image");
  }();
  return dir;
}

// A made-up image may declare files of any size: the extraction is stopped after a bounded
// amount of work, as a stop signal would stop it.
int budget = 0;
bool out_of_budget() {
  return --budget < 0;
}

// What the FUSE server does for a client that walks the tree: look every listed name up, take
// its attributes, read the start of files and the targets of links. Bounded in entries.
void walk(sqfs* fs, sqfs_inode* dir, int depth, int& entries) {
  if (depth > 16) return;
  sqfs_dir cursor;
  if (sqfs_dir_open(fs, dir, &cursor, 0) != SQFS_OK) return;
  sqfs_dir_entry entry;
  reader_name name;
  sqfs_err err = SQFS_OK;
  while (entries-- > 0 && reader_dir_next(fs, &cursor, &entry, name, &err)) {
    require(std::strlen(name) > 0 && std::strlen(name) <= SQUASHFS_NAME_LEN, "a listed name");
    sqfs_dir_entry found_entry;
    reader_name found_name;
    sqfs_inode inode;
    bool found = false;
    if (reader_lookup(fs, dir, name, &found_entry, found_name, &inode, &found) != SQFS_OK || !found)
      continue;
    struct stat st;
    if (reader_stat(fs, &inode, &st) != SQFS_OK) continue;
    if (S_ISREG(st.st_mode)) {
      static char buffer[16384];
      sqfs_off_t size = sizeof buffer;
      (void)reader_read(fs, &inode, 0, &size, buffer);
      require(size <= static_cast<sqfs_off_t>(sizeof buffer), "read beyond the buffer");
    } else if (S_ISLNK(st.st_mode)) {
      size_t size = 0;
      if (sqfs_readlink(fs, &inode, nullptr, &size) == SQFS_OK && size < 65536) {
        std::string target(size + 1, '\0');
        size_t room = target.size();
        (void)sqfs_readlink(fs, &inode, target.data(), &room);
      }
    } else if (S_ISDIR(st.st_mode)) {
      walk(fs, &inode, depth + 1, entries);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = work_dir();
  const int descriptors = pellark::fuzz::open_descriptor_count();
  int fd = ::memfd_create("image", MFD_CLOEXEC);
  require(fd >= 0, "memfd_create");
  for (size_t done = 0; done < size;) {
    ssize_t n = ::write(fd, data + done, size - done);
    require(n > 0, "writing the image");
    done += static_cast<size_t>(n);
  }
  char why[4096];
  struct image* image = image_open(fd, 0, why, sizeof why);
  if (image != nullptr) {
    (void)image_check_apprun(image, why, sizeof why);
    sqfs* fs = &image->ll.fs;
    sqfs_inode root;
    int entries = 256;
    if (reader_inode(fs, &root, sqfs_inode_root(fs)) == SQFS_OK && reader_is_dir(&root))
      walk(fs, &root, 0, entries);

    const std::string dest = dir + "/squashfs-root";
    budget = 64;
    (void)image_extract(image, dest.c_str(), nullptr, false, out_of_budget, why, sizeof why);
    require(std::strchr(why, '\n') == nullptr, "a reason of one line");
    require(remove_tree(dest.c_str()) == 0, "removing the extracted tree");
    // Only the destination was written to.
    require(::rmdir(dir.c_str()) == 0 && ::mkdir(dir.c_str(), 0700) == 0,
            "something was written beside the destination");
    image_close(image);
  }
  ::close(fd);
  require(pellark::fuzz::open_descriptor_count() == descriptors, "a descriptor leaked");
  return 0;
}

/* Checked reading of a squashfs image through libsquashfuse. */
#define _GNU_SOURCE
#include "reader.h"

#include <limits.h>
#include <string.h>
#include <sys/sysmacros.h>

/* A metadata or data block lies after the superblock and inside the image. */
static bool inside(const sqfs* fs, uint64_t position) {
  return position >= sizeof(struct squashfs_super_block) && position < fs->sb.bytes_used;
}

/* A place in a metadata table: its block is inside the image, and the offset inside the block
 * (which libsquashfuse takes as it comes) is not past its end. */
static bool metadata_inside(sqfs* fs, uint64_t table, uint64_t block, size_t offset) {
  if (!inside(fs, table + block)) return false;
  sqfs_off_t position = (sqfs_off_t)(table + block);
  sqfs_block* data;
  return sqfs_md_cache(fs, &position, &data) == SQFS_OK && data != NULL && offset < data->size;
}

/* A data block (or fragment block) at `position` with the size header `header`: stored whole
 * inside the image, and no larger than a block, which is all mksquashfs ever stores (the reader
 * would otherwise allocate whatever the header claims, up to 16 MiB, for every read). */
static bool data_inside(const sqfs* fs, uint64_t position, uint32_t header) {
  bool compressed;
  uint32_t size;
  sqfs_data_header(header, &compressed, &size);
  return inside(fs, position) && size <= fs->sb.block_size && size <= fs->sb.bytes_used - position;
}

/* Every block of a loaded lookup table of `count` entries of `each` bytes is inside the image and
 * holds its share of the entries: libsquashfuse reads an entry from its block unchecked. */
static bool table_inside(sqfs* fs, const sqfs_table* table, uint64_t count, size_t each) {
  const uint64_t bytes = count * each;
  const uint64_t blocks = (bytes + SQUASHFS_METADATA_SIZE - 1) / SQUASHFS_METADATA_SIZE;
  for (uint64_t i = 0; i < blocks; ++i) {
    const uint64_t share =
        i + 1 < blocks ? SQUASHFS_METADATA_SIZE : bytes - i * SQUASHFS_METADATA_SIZE;
    if (table->blocks == NULL || !metadata_inside(fs, table->blocks[i], 0, share - 1)) return false;
  }
  return true;
}

bool reader_tables_ok(sqfs* fs) {
  const struct squashfs_super_block* sb = &fs->sb;
  /* The format's block sizes: a power of two from 4 KiB to 1 MiB, its logarithm beside it. Every
   * read allocates one, whatever the superblock says. */
  if (sb->block_size < 4096 || sb->block_size > (1u << 20) || sb->block_log >= 32 ||
      sb->block_size != (1u << sb->block_log))
    return false;
  if (!inside(fs, sb->inode_table_start) || !inside(fs, sb->directory_table_start) ||
      !inside(fs, sb->id_table_start) || sb->no_ids == 0 ||
      !table_inside(fs, &fs->id_table, sb->no_ids, sizeof(uint32_t)))
    return false;
  if (sb->fragments > 0 &&
      (!inside(fs, sb->fragment_table_start) ||
       !table_inside(fs, &fs->frag_table, sb->fragments, sizeof(struct squashfs_fragment_entry))))
    return false;
  if (sqfs_export_ok(fs) && (!inside(fs, sb->lookup_table_start) ||
                             !table_inside(fs, &fs->export_table, sb->inodes, sizeof(uint64_t))))
    return false;
  return true;
}

bool reader_is_dir(const sqfs_inode* inode) {
  return inode->base.inode_type == SQUASHFS_DIR_TYPE ||
         inode->base.inode_type == SQUASHFS_LDIR_TYPE;
}

sqfs_err reader_inode(sqfs* fs, sqfs_inode* inode, sqfs_inode_id id) {
  if (!metadata_inside(fs, fs->sb.inode_table_start, id >> 16, id & 0xffff)) return SQFS_ERR;
  sqfs_err err = sqfs_inode_get(fs, inode, id);
  if (err != SQFS_OK) return err;
  const int type = inode->base.inode_type;
  if (type < SQUASHFS_DIR_TYPE || type > SQUASHFS_LSOCKET_TYPE) return SQFS_ERR;
  if (inode->base.uid >= fs->sb.no_ids || inode->base.guid >= fs->sb.no_ids) return SQFS_ERR;
  if (inode->xattr != SQUASHFS_INVALID_XATTR && inode->xattr >= fs->xattr_info.xattr_ids)
    return SQFS_ERR;
  switch (type) {
    case SQUASHFS_DIR_TYPE:
    case SQUASHFS_LDIR_TYPE:
      if (!metadata_inside(fs, fs->sb.directory_table_start, inode->xtra.dir.start_block,
                           inode->xtra.dir.offset))
        return SQFS_ERR;
      break;
    case SQUASHFS_REG_TYPE:
    case SQUASHFS_LREG_TYPE:
      if (inode->xtra.reg.frag_idx != SQUASHFS_INVALID_FRAG &&
          (inode->xtra.reg.frag_idx >= fs->sb.fragments ||
           inode->xtra.reg.frag_off >= fs->sb.block_size))
        return SQFS_ERR;
      break;
    case SQUASHFS_SYMLINK_TYPE:
    case SQUASHFS_LSYMLINK_TYPE:
      /* No system can make a longer one; the reader would allocate whatever is claimed. */
      if (inode->xtra.symlink_size == 0 || inode->xtra.symlink_size >= PATH_MAX) return SQFS_ERR;
      break;
    default:
      break;
  }
  return SQFS_OK;
}

bool reader_dir_next(sqfs* fs, sqfs_dir* dir, sqfs_dir_entry* entry, reader_name name,
                     sqfs_err* err) {
  /* The entry is read once without its name, so that what it declares can be checked before
   * a byte is copied, then again from the same place with it. */
  const sqfs_dir before = *dir;
  sqfs_dir_entry peek;
  sqfs_dentry_init(&peek, NULL);
  if (!sqfs_dir_next(fs, dir, &peek, err)) return false;
  const size_t size = sqfs_dentry_name_size(&peek);
  const int type = sqfs_dentry_type(&peek);
  const sqfs_inode_num number = sqfs_dentry_inode_num(&peek);
  if (size == 0 || size > SQUASHFS_NAME_LEN || type < SQUASHFS_DIR_TYPE ||
      type > SQUASHFS_SOCKET_TYPE || number == 0 || number > fs->sb.inodes ||
      dir->offset > dir->total) {
    *err = SQFS_ERR;
    return false;
  }
  *dir = before;
  sqfs_dentry_init(entry, name);
  if (!sqfs_dir_next(fs, dir, entry, err) || sqfs_dentry_name_size(entry) != size) {
    *err = SQFS_ERR;
    return false;
  }
  name[size] = '\0';
  /* A NUL inside would make two different entries one name. */
  if (memchr(name, '\0', size) != NULL) {
    *err = SQFS_ERR;
    return false;
  }
  return true;
}

sqfs_err reader_lookup(sqfs* fs, sqfs_inode* dir, const char* name, sqfs_dir_entry* entry,
                       reader_name entry_name, sqfs_inode* inode, bool* found) {
  *found = false;
  if (!reader_is_dir(dir)) return SQFS_ERR;
  sqfs_dir cursor;
  sqfs_err err = sqfs_dir_open(fs, dir, &cursor, 0);
  if (err != SQFS_OK) return err;
  while (reader_dir_next(fs, &cursor, entry, entry_name, &err)) {
    if (strcmp(entry_name, name) != 0) continue;
    err = reader_inode(fs, inode, sqfs_dentry_inode(entry));
    if (err != SQFS_OK) return err;
    /* The entry's type and its inode's must agree: the directory walk trusts the first. */
    if (sqfs_dentry_is_dir(entry) != reader_is_dir(inode)) return SQFS_ERR;
    *found = true;
    return SQFS_OK;
  }
  return err;
}

/* Where the last read stopped in a file's block list: a file read in order (by the extraction,
 * or through FUSE, one request at a time) walks its list once. */
static struct {
  const sqfs* fs;
  uint64_t start_block, file_size;
  sqfs_blocklist list;
} resume;

static uint64_t smaller(uint64_t a, uint64_t b) {
  return a < b ? a : b;
}

sqfs_err reader_read(sqfs* fs, sqfs_inode* inode, sqfs_off_t start, sqfs_off_t* size, void* out) {
  const uint64_t file_size = inode->xtra.reg.file_size;
  const uint64_t block_size = fs->sb.block_size;
  if (start < 0 || *size < 0 || block_size == 0) return SQFS_ERR;
  if ((uint64_t)start >= file_size) {
    *size = 0;
    return SQFS_OK;
  }
  const uint64_t end = smaller(file_size, (uint64_t)start + (uint64_t)*size);
  const bool fragment = inode->xtra.reg.frag_idx != SQUASHFS_INVALID_FRAG;
  /* Full blocks up to here; what follows is the fragment's. */
  const uint64_t blocks_end = fragment ? file_size / block_size * block_size : file_size;
  char* to = out;
  uint64_t at = (uint64_t)start;
  if (at < blocks_end) {
    sqfs_blocklist list;
    if (resume.fs == fs && resume.start_block == inode->xtra.reg.start_block &&
        resume.file_size == file_size && resume.list.pos <= at) {
      list = resume.list;
    } else {
      sqfs_blocklist_init(fs, inode, &list);
      if (sqfs_blocklist_next(&list) != SQFS_OK) return SQFS_ERR;
    }
    while (at < end && at < blocks_end) {
      while (list.pos + block_size <= at) {
        if (sqfs_blocklist_next(&list) != SQFS_OK) return SQFS_ERR;
      }
      const uint64_t block_end = smaller(list.pos + block_size, blocks_end);
      const uint64_t take = smaller(end, block_end) - at;
      if (list.header == 0) {
        memset(to, 0, take); /* a sparse block */
      } else {
        sqfs_block* block;
        if (!data_inside(fs, list.block, list.header) ||
            sqfs_data_cache(fs, &fs->data_cache, list.block, list.header, &block) != SQFS_OK ||
            block->size < block_end - list.pos)
          return SQFS_ERR;
        memcpy(to, (const char*)block->data + (at - list.pos), take);
      }
      to += take;
      at += take;
    }
    resume.fs = fs;
    resume.start_block = inode->xtra.reg.start_block;
    resume.file_size = file_size;
    resume.list = list;
  }
  if (at < end) {
    size_t offset, tail;
    sqfs_block* block;
    struct squashfs_fragment_entry entry;
    if (!fragment || sqfs_frag_entry(fs, &entry, inode->xtra.reg.frag_idx) != SQFS_OK ||
        !data_inside(fs, entry.start_block, entry.size) ||
        sqfs_frag_block(fs, inode, &offset, &tail, &block) != SQFS_OK)
      return SQFS_ERR;
    if (tail != file_size - blocks_end || offset > block->size || block->size - offset < tail)
      return SQFS_ERR;
    memcpy(to, (const char*)block->data + offset + (at - blocks_end), end - at);
    at = end;
  }
  *size = (sqfs_off_t)(at - (uint64_t)start);
  return SQFS_OK;
}

sqfs_err reader_stat(sqfs* fs, const sqfs_inode* inode, struct stat* st) {
  memset(st, 0, sizeof *st);
  st->st_mode = sqfs_mode(inode->base.inode_type) | (inode->base.mode & 07777);
  st->st_nlink = (nlink_t)inode->nlink;
  st->st_mtime = st->st_ctime = st->st_atime = (time_t)inode->base.mtime;
  sqfs_id_t uid, gid;
  sqfs_err err = sqfs_id_get(fs, inode->base.uid, &uid);
  if (err == SQFS_OK) err = sqfs_id_get(fs, inode->base.guid, &gid);
  if (err != SQFS_OK) return err;
  st->st_uid = uid;
  st->st_gid = gid;
  st->st_blksize = (blksize_t)fs->sb.block_size;
  switch (inode->base.inode_type) {
    case SQUASHFS_REG_TYPE:
    case SQUASHFS_LREG_TYPE:
      st->st_size = (off_t)inode->xtra.reg.file_size;
      break;
    case SQUASHFS_SYMLINK_TYPE:
    case SQUASHFS_LSYMLINK_TYPE:
      st->st_size = (off_t)inode->xtra.symlink_size;
      break;
    case SQUASHFS_DIR_TYPE:
    case SQUASHFS_LDIR_TYPE:
      st->st_size = (off_t)inode->xtra.dir.dir_size;
      break;
    case SQUASHFS_BLKDEV_TYPE:
    case SQUASHFS_CHRDEV_TYPE:
    case SQUASHFS_LBLKDEV_TYPE:
    case SQUASHFS_LCHRDEV_TYPE:
      st->st_rdev = makedev((unsigned)inode->xtra.dev.major, (unsigned)inode->xtra.dev.minor);
      break;
    default:
      break;
  }
  st->st_blocks = (blkcnt_t)((st->st_size + 511) / 512);
  return SQFS_OK;
}

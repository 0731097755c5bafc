/* Checked reading of a squashfs image through libsquashfuse. */
#define _GNU_SOURCE
#include "reader.h"

#include <limits.h>
#include <string.h>
#include <sys/sysmacros.h>

bool reader_is_dir(const sqfs_inode* inode) {
  return inode->base.inode_type == SQUASHFS_DIR_TYPE ||
         inode->base.inode_type == SQUASHFS_LDIR_TYPE;
}

sqfs_err reader_inode(sqfs* fs, sqfs_inode* inode, sqfs_inode_id id) {
  sqfs_err err = sqfs_inode_get(fs, inode, id);
  if (err != SQFS_OK) return err;
  const int type = inode->base.inode_type;
  if (type < SQUASHFS_DIR_TYPE || type > SQUASHFS_LSOCKET_TYPE) return SQFS_ERR;
  if (inode->base.uid >= fs->sb.no_ids || inode->base.guid >= fs->sb.no_ids) return SQFS_ERR;
  if (inode->xattr != SQUASHFS_INVALID_XATTR && inode->xattr >= fs->xattr_info.xattr_ids)
    return SQFS_ERR;
  switch (type) {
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

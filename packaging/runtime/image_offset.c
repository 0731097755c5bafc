/* The image offset from the runtime's own ELF header. */
#define _POSIX_C_SOURCE 200809L
#include "image_offset.h"

#include <elf.h>
#include <errno.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "framework/full_io.h"

/* A field of `size` bytes at `at` in the byte order the identification names. */
static uint64_t header_field(const unsigned char* at, size_t size, bool big_endian) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) value = (value << 8) | at[big_endian ? i : size - 1 - i];
  return value;
}

int image_offset(int fd, uint64_t* offset) {
  unsigned char header[64]; /* an Elf64_Ehdr; an Elf32_Ehdr is 52 bytes */
  ssize_t got;
  do {
    got = pread(fd, header, sizeof header, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return -1;
  if ((size_t)got < EI_NIDENT || memcmp(header, ELFMAG, SELFMAG) != 0) {
    errno = EINVAL;
    return -1;
  }
  const unsigned char elf_class = header[EI_CLASS], data = header[EI_DATA];
  if ((data != ELFDATA2LSB && data != ELFDATA2MSB) ||
      !(elf_class == ELFCLASS64 ? (size_t)got >= sizeof(Elf64_Ehdr)
                                : elf_class == ELFCLASS32 && (size_t)got >= sizeof(Elf32_Ehdr))) {
    errno = EINVAL;
    return -1;
  }
  /* Any machine's header, not only this one's: the release tools read AppImages of every
   * architecture. */
  const bool big = data == ELFDATA2MSB;
  uint64_t shoff, shnum, shentsize;
  if (elf_class == ELFCLASS64) {
    shoff = header_field(header + offsetof(Elf64_Ehdr, e_shoff), 8, big);
    shnum = header_field(header + offsetof(Elf64_Ehdr, e_shnum), 2, big);
    shentsize = header_field(header + offsetof(Elf64_Ehdr, e_shentsize), 2, big);
  } else {
    shoff = header_field(header + offsetof(Elf32_Ehdr, e_shoff), 4, big);
    shnum = header_field(header + offsetof(Elf32_Ehdr, e_shnum), 2, big);
    shentsize = header_field(header + offsetof(Elf32_Ehdr, e_shentsize), 2, big);
  }
  /* Without a section header table nothing marks where the ELF ends. */
  if (shoff == 0 || shnum == 0 || shentsize == 0 || shoff > UINT64_MAX - shnum * shentsize) {
    errno = EINVAL;
    return -1;
  }
  *offset = shoff + shnum * shentsize;
  return 0;
}

/* Reads exactly `size` bytes at `at`; a short file is EINVAL. */
static int read_at(int fd, void* out, size_t size, uint64_t at) {
  size_t got;
  if (pread_full(fd, out, size, at, &got) != 0) return -1;
  if (got < size) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

/* One section header, whichever the class. */
struct section {
  uint32_t name;
  uint64_t offset, size;
};

static int section_at(int fd, bool is64, uint64_t shoff, uint64_t entsize, uint64_t index,
                      struct section* out) {
  if (is64) {
    Elf64_Shdr s;
    if (entsize < sizeof s || read_at(fd, &s, sizeof s, shoff + index * entsize) != 0) return -1;
    *out = (struct section){s.sh_name, s.sh_offset, s.sh_type == SHT_NOBITS ? 0 : s.sh_size};
  } else {
    Elf32_Shdr s;
    if (entsize < sizeof s || read_at(fd, &s, sizeof s, shoff + index * entsize) != 0) return -1;
    *out = (struct section){s.sh_name, s.sh_offset, s.sh_type == SHT_NOBITS ? 0 : s.sh_size};
  }
  return 0;
}

int elf_section_text(int fd, const char* name, char** text) {
  union {
    unsigned char ident[EI_NIDENT];
    Elf32_Ehdr h32;
    Elf64_Ehdr h64;
  } header;
  if (read_at(fd, &header, sizeof header.h32, 0) != 0) return -1;
  if (memcmp(header.ident, ELFMAG, SELFMAG) != 0) {
    errno = EINVAL;
    return -1;
  }
  bool is64 = header.ident[EI_CLASS] == ELFCLASS64;
  if (is64 && read_at(fd, &header, sizeof header.h64, 0) != 0) return -1;
  uint64_t shoff = is64 ? header.h64.e_shoff : header.h32.e_shoff;
  uint64_t shnum = is64 ? header.h64.e_shnum : header.h32.e_shnum;
  uint64_t entsize = is64 ? header.h64.e_shentsize : header.h32.e_shentsize;
  uint64_t strndx = is64 ? header.h64.e_shstrndx : header.h32.e_shstrndx;
  struct section names;
  if (strndx >= shnum || section_at(fd, is64, shoff, entsize, strndx, &names) != 0) {
    errno = EINVAL;
    return -1;
  }
  const size_t wanted = strlen(name) + 1;
  char* candidate = malloc(wanted);
  if (candidate == NULL) return -1;
  for (uint64_t i = 0; i < shnum; ++i) {
    struct section s;
    if (section_at(fd, is64, shoff, entsize, i, &s) != 0) break;
    if (s.name >= names.size || names.size - s.name < wanted ||
        read_at(fd, candidate, wanted, names.offset + s.name) != 0 ||
        memcmp(candidate, name, wanted) != 0)
      continue;
    free(candidate);
    /* The sections this is for are a few kilobytes; anything far larger is not one of them. */
    if (s.size > (1u << 20)) {
      errno = EINVAL;
      return -1;
    }
    char* content = malloc((size_t)s.size + 1);
    if (content == NULL) return -1;
    if (read_at(fd, content, (size_t)s.size, s.offset) != 0) {
      free(content);
      return -1;
    }
    content[s.size] = '\0';
    *text = content;
    return 0;
  }
  free(candidate);
  errno = ENOENT;
  return -1;
}

/* Where the squashfs image of a type-2 AppImage starts: right behind the runtime's ELF, whose
 * section header table is the last thing in the file as linked. */
#ifndef PELLARK_RUNTIME_IMAGE_OFFSET_H
#define PELLARK_RUNTIME_IMAGE_OFFSET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the ELF header of the file open at `fd` (either class, either byte order: the release
 * check, which reads AppImages of every architecture, is built from this file too) and stores
 * e_shoff + e_shnum * e_shentsize in *offset. Returns 0, or -1 with errno set (EINVAL for a file
 * that is not an ELF file with a section header table); *offset is untouched then. */
int image_offset(int fd, uint64_t* offset);

/* The text in the ELF section `name` of the file open at `fd`, up to its first NUL, in a new
 * NUL-terminated string in *text (free it). Returns 0, or -1 with errno set (ENOENT when there is
 * no such section, EINVAL for a file that is not a usable ELF file). */
int elf_section_text(int fd, const char* name, char** text);

#ifdef __cplusplus
}
#endif

#endif

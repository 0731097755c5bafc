/*
 * Checks read_to_end and read_blocks on memfd files holding a varied byte pattern. The whole
 * content comes back when it fits the limit, and one byte over returns the caller's error. A
 * failed read becomes an Io error carrying errno and the reason, and a consumer's error stops the
 * reading.
 */
#include "framework/read_blocks.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "framework/unique_fd.h"

namespace pellark {
namespace {

// The offset is rewound to 0 so the reader starts at the first byte. EXPECT is used because ASSERT
// cannot appear in a function returning a value.
UniqueFd memory_file(const std::string& content) {
  UniqueFd fd(::memfd_create("read_blocks_test", MFD_CLOEXEC));
  EXPECT_TRUE(fd);
  EXPECT_EQ(::write(fd.get(), content.data(), content.size()),
            static_cast<ssize_t>(content.size()));
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  return fd;
}

std::string bytes(size_t size) {
  std::string text(size, '\0');
  // The i / 251 term breaks the 256-byte period of i * 7. For example, byte 251 is 1758 mod 256,
  // which is 222.
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * 7 + i / 251);
  return text;
}

TEST(ReadToEnd, WholeContentUpToItsLimit) {
  struct Row {
    size_t size;
    size_t limit;
    bool fits;
  } rows[] = {
      {0, 0, true},
      {1, 0, false},
      {kReadBlockSize, kReadBlockSize, true},
      {kReadBlockSize + 1, kReadBlockSize, false},
      {3 * kReadBlockSize + 5, SIZE_MAX, true},
      {3 * kReadBlockSize + 5, 3 * kReadBlockSize + 4, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.size << " bytes, limit " << row.limit);
    const std::string content = bytes(row.size);
    UniqueFd fd = memory_file(content);
    // Sizes over the limit must give back exactly the error passed here: kind Refused, reason "too
    // large".
    auto text = read_to_end(fd.get(), "read", row.limit, Error::refused("too large"));
    if (row.fits) {
      ASSERT_TRUE(text);
      EXPECT_EQ(*text, content);
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().kind, ErrorKind::Refused);
      EXPECT_STREQ(text.error().reason, "too large");
    }
  }
}

TEST(ReadBlocks, AFailedReadIsIoWithItsErrnoAndAConsumersErrorEndsTheReading) {
  // Reading a descriptor opened write-only fails with EBADF before any block reaches the consumer.
  UniqueFd write_only(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  Status failed =
      read_blocks(write_only.get(), "read it", [](std::span<const unsigned char>) { return ok(); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::Io);
  EXPECT_EQ(failed.error().code, EBADF);
  EXPECT_STREQ(failed.error().reason, "read it");

  UniqueFd fd = memory_file(bytes(2 * kReadBlockSize));
  int blocks = 0;
  // Two full blocks are available, so a count of 1 shows the consumer's error prevented the second
  // call.
  Status stopped = read_blocks(fd.get(), "read", [&](std::span<const unsigned char>) -> Status {
    ++blocks;
    return Error::refused("enough");
  });
  ASSERT_FALSE(stopped);
  EXPECT_STREQ(stopped.error().reason, "enough");
  EXPECT_EQ(blocks, 1);
}

}  // namespace
}  // namespace pellark

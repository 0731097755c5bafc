// The work directory's record: its text both ways, and the file an install writes.
#include "src/work_record.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "framework/unique_fd.h"
#include "support/files.h"
#include "support/rows.h"
#include "support/temp_dir.h"

namespace pellark {
namespace {

using testing::PrintTo;
using testing::read_file;
using testing::row_name;
using testing::write_file;

// Every field is set and the outcome is left at its default, which kExample shows formats as
// in-progress.
WorkRecord example() {
  WorkRecord record;
  record.appimage_name = "Pellark.AppImage";
  record.sequence = 7;
  record.previous_ran = true;
  record.previous_version = "1.0.0";
  record.next_version = "1.1.0-beta.1+build.5";
  return record;
}

// The exact text of example(): a format line first, then one key=value line per field in a fixed
// order, each ending in a newline.
constexpr char kExample[] =
    "pellark-work-record=1\n"
    "appimage=Pellark.AppImage\n"
    "sequence=7\n"
    "previous-ran=yes\n"
    "previous=1.0.0\n"
    "next=1.1.0-beta.1+build.5\n"
    "outcome=in-progress\n";

TEST(WorkRecord, IsPlainLines) {
  EXPECT_EQ(format_work_record(example()), kExample);
  EXPECT_EQ(parse_work_record(kExample), example());
}

struct RoundTripRow {
  const char* name;
  WorkRecord record;
};
class WorkRecordRoundTrip : public ::testing::TestWithParam<RoundTripRow> {};

TEST_P(WorkRecordRoundTrip, ReadsBackWhatWasWritten) {
  const WorkRecord& record = GetParam().record;
  const std::string text = format_work_record(record);
  // One line per key whatever the bytes: seven lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7) << text;
  EXPECT_EQ(parse_work_record(text), record) << text;
}

// Copies example() and applies one change, so each row differs from the example in one place.
WorkRecord with(void (*change)(WorkRecord&)) {
  WorkRecord record = example();
  change(record);
  return record;
}

// The name row puts bytes that would break the line format into a value, so they must be escaped
// to come back intact. The refused rows show that escapes are a percent sign followed by two hex
// digits.
const RoundTripRow kRoundTrips[] = {
    {"example", example()},
    {"a name with a newline, a percent sign, an equals sign, a blank and a high byte",
     with([](WorkRecord& r) { r.appimage_name = "Pel\nlark 100%=\xff.AppImage"; })},
    {"not known to have run, no version", with([](WorkRecord& r) {
       // With no version the previous key is still written, with an empty value, as the seven-line
       // count requires. Removing the line instead is refused.
       r.previous_ran = false;
       r.previous_version.clear();
     })},
    {"the rollback failed", with([](WorkRecord& r) { r.outcome = WorkOutcome::RollbackFailed; })},
    {"the greatest sequence", with([](WorkRecord& r) { r.sequence = UINT64_MAX; })},
};
INSTANTIATE_TEST_SUITE_P(Rows, WorkRecordRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         row_name<RoundTripRow>);

struct RefusedRow {
  const char* name;
  const char* find;  // in the example's text, replaced by `by`
  const char* by;
};
class WorkRecordRefused : public ::testing::TestWithParam<RefusedRow> {};

TEST_P(WorkRecordRefused, IsNoRecord) {
  std::string text = kExample;
  // Only the first occurrence is replaced. ASSERT_NE stops a row whose text is missing instead of
  // testing the unchanged example.
  const size_t at = text.find(GetParam().find);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, std::string(GetParam().find).size(), GetParam().by);
  EXPECT_EQ(parse_work_record(text), std::nullopt) << text;
}

// Sequences must be plain decimal: no leading zero, no sign, not empty, and no more than
// UINT64_MAX, whose successor is the value in the beyond-64-bits row. Only yes and no are accepted
// for previous-ran, and the last line needs its newline.
const RefusedRow kRefused[] = {
    {"another first line", "pellark-work-record=1", "pellark-work-record=2"},
    {"a key missing", "previous=1.0.0\n", ""},
    {"a key twice", "sequence=7\n", "sequence=7\nsequence=8\n"},
    {"an unknown key", "sequence=7\n", "sequence=7\nmtime=1\n"},
    {"a line without a value", "sequence=7\n", "sequence=7\nsequence\n"},
    {"an empty name", "appimage=Pellark.AppImage", "appimage="},
    {"a sequence with a leading zero", "sequence=7", "sequence=07"},
    {"a sequence beyond 64 bits", "sequence=7", "sequence=18446744073709551616"},
    {"a negative sequence", "sequence=7", "sequence=-7"},
    {"an empty sequence", "sequence=7", "sequence="},
    {"a run that is neither yes nor no", "previous-ran=yes", "previous-ran=true"},
    {"an unknown outcome", "outcome=in-progress", "outcome=done"},
    {"a cut escape", "appimage=Pellark.AppImage", "appimage=Pellark%4"},
    {"an escape that is no hex", "appimage=Pellark.AppImage", "appimage=Pellark%zz"},
    {"a byte that should have been escaped", "appimage=Pellark.AppImage", "appimage=Pel lark"},
    {"no final newline", "outcome=in-progress\n", "outcome=in-progress"},
};
INSTANTIATE_TEST_SUITE_P(Rows, WorkRecordRefused, ::testing::ValuesIn(kRefused),
                         row_name<RefusedRow>);

class WorkRecordFile : public testing::TempDirTest {
 protected:
  // The temporary directory is opened as a directory descriptor, which is what the record
  // functions take.
  UniqueFd dir() const {
    return UniqueFd(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
};

TEST_F(WorkRecordFile, IsWrittenOnceAndItsOutcomeInPlace) {
  UniqueFd work = dir();
  // The result tests as true on success and holds a descriptor, through get(), that
  // rewrite_work_record later writes through.
  auto written = write_work_record(work.get(), example());
  ASSERT_TRUE(written);
  struct stat st {};
  ASSERT_EQ(::stat(path("install.record").c_str(), &st), 0);
  // Only the permission bits, masked from st_mode, are compared, and they must be 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_work_record(work.get()), example());
  // Never over an existing record.
  EXPECT_FALSE(write_work_record(work.get(), example()));

  WorkRecord failed = example();
  failed.outcome = WorkOutcome::RollbackFailed;
  // The outcome is rewritten through the descriptor from the first write, not by path.
  ASSERT_TRUE(rewrite_work_record(written->get(), failed));
  EXPECT_EQ(read_work_record(work.get()), failed);
  // After the rewrite the file keeps exactly the length of the first write.
  EXPECT_EQ(read_file(path("install.record")).size(), std::string(kExample).size());
  // Anything but the outcome changed is refused.
  failed.sequence = 12345;
  // Once sequence has changed as well, the rewrite is refused.
  EXPECT_FALSE(rewrite_work_record(written->get(), failed));
}

// A link to a valid record, and a valid record followed by 4096 newlines, both read as none.
TEST_F(WorkRecordFile, WhatIsNoRecordReadsAsNone) {
  struct Row {
    const char* name;
    void (*make)(const std::string& path);
  } rows[] = {
      {"missing", [](const std::string&) {}},
      {"a directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to a record",
       [](const std::string& p) {
         write_file(p + ".real", kExample);
         ASSERT_EQ(::symlink((p + ".real").c_str(), p.c_str()), 0);
       }},
      {"a record with 4 KiB of padding",
       [](const std::string& p) { write_file(p, kExample + std::string(4096, '\n')); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from an empty directory. The descriptor is opened after make, since the
    // previous row's directory was removed.
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    row.make(path("install.record"));
    UniqueFd work = dir();
    EXPECT_EQ(read_work_record(work.get()), std::nullopt);
  }
}

}  // namespace
}  // namespace pellark

// The installed interface, krob/krob.h, as a third party calls it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <krob/krob.h>
#include <unistd.h>

#include <string>

#include "krob_writer.h"
#include "support/sandbox.h"

namespace {

using testing_support::Sandbox;

TEST(LibraryApiTest, OpensWalksReadsAndCopies) {
  Sandbox sandbox;
  const auto path = sandbox.root / "a.krob";
  std::string bytes = krob::build_archive({{"\\maps\\a.lvl", "alpha"}, {"\\far", "xyz"}});
  krob::put_le32(bytes, krob::record_offset(bytes, 1) + 68, 4000);  // \far runs past the end
  testing_support::write_file(path, bytes);

  krob::Archive archive;
  ASSERT_EQ(krob::open_archive(path.c_str(), archive), krob::OpenResult::opened);
  ASSERT_EQ(krob::record_count(archive), 2u);
  EXPECT_EQ(krob::archive_size(archive), bytes.size());
  const krob::Record a = krob::record_at(archive, 0);
  const krob::Record far = krob::record_at(archive, 1);
  EXPECT_EQ(a.name, "\\maps\\a.lvl");
  EXPECT_EQ(a.position, 12u);
  EXPECT_EQ(a.length, 5u);
  EXPECT_EQ(far.index, 1u);

  const krob::RecordCheck a_check = krob::check_record(archive, a, "out");
  EXPECT_EQ(a_check.name_problems, 0u);
  EXPECT_TRUE(a_check.data_in_file && a_check.data_readable);
  const krob::RecordCheck far_check = krob::check_record(archive, far, "out");
  EXPECT_FALSE(far_check.data_in_file || far_check.data_readable);

  unsigned char into[5] = {};
  ASSERT_EQ(krob::read_data(archive, a, into), krob::DataResult::copied);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(into), 5), "alpha");
  EXPECT_EQ(krob::read_data(archive, far, into), krob::DataResult::data_missing);

  // Twice into one descriptor: the second copy follows the first.
  const auto out_path = sandbox.root / "out";
  const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(krob::copy_data(archive, a, fd), krob::DataResult::copied);
  EXPECT_EQ(krob::copy_data(archive, a, fd), krob::DataResult::copied);
  EXPECT_EQ(krob::copy_data(archive, far, fd), krob::DataResult::data_missing);
  close(fd);
  EXPECT_EQ(testing_support::read_file(out_path), "alphaalpha");
  EXPECT_EQ(krob::copy_data(archive, a, -1), krob::DataResult::write_failed);
}

TEST(LibraryApiTest, ArchivesThatCannotBeUsed) {
  Sandbox sandbox;
  testing_support::write_file(sandbox.root / "short.krob", "KROB\1\0\0\0");
  krob::Archive archive;
  EXPECT_EQ(krob::open_archive((sandbox.root / "none.krob").c_str(), archive),
            krob::OpenResult::cannot_open);
  EXPECT_EQ(krob::open_archive(sandbox.root.c_str(), archive), krob::OpenResult::cannot_open);
  EXPECT_EQ(krob::open_archive((sandbox.root / "short.krob").c_str(), archive),
            krob::OpenResult::no_directory);
  EXPECT_EQ(krob::record_count(archive), 0u);
}

// Each name problem, for a name behind a root, and whether Windows alone
// refuses it.
TEST(LibraryApiTest, NameProblems) {
  using krob::NameProblem;
  const auto set = [](std::initializer_list<NameProblem> problems) {
    krob::NameProblems bits = 0;
    for (const NameProblem problem : problems) {
      bits |= 1u << static_cast<int>(problem);
    }
    return bits;
  };
  const struct {
    const char* root;
    const char* name;
    krob::NameProblems problems;
  } cases[] = {
      {"out", "\\maps\\a.lvl", 0},
      {"out", "a.lvl", 0},
      {"out", "\\a\\...b", 0},
      {"out", "", set({NameProblem::empty})},
      {"out", "\\a\\", set({NameProblem::names_directory})},
      {"out", "\\a/.", set({NameProblem::names_directory})},
      {"out", ".", 0},  // "out." is a file
      {"", ".", set({NameProblem::names_directory})},
      {"out", "\\a/../b", set({NameProblem::parent_level})},
      {".", ".\\x", set({NameProblem::parent_level})},  // joined: "..\x"
      {"", "\\a", set({NameProblem::absolute})},
      {"X:", "\\a", set({NameProblem::windows_absolute})},
      {"out", "\\c:d", set({NameProblem::colon})},
      {"out", "\\.. \\a", set({NameProblem::dots_and_blanks})},
      {"out", "\\a\\ .", set({NameProblem::dots_and_blanks})},
      {"out", "\\nul.txt\\a", set({NameProblem::device_name})},
      {"out", "con", 0},  // "outcon"
      {"", "con", set({NameProblem::device_name})},
      {"out", "\\..\\aux", set({NameProblem::parent_level, NameProblem::device_name})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(krob::name_problems(c.root, c.name), c.problems) << c.root << " + " << c.name;
  }
  EXPECT_FALSE(krob::name_problem_windows_only(NameProblem::parent_level));
  EXPECT_FALSE(krob::name_problem_windows_only(NameProblem::absolute));
  EXPECT_TRUE(krob::name_problem_windows_only(NameProblem::device_name));
  EXPECT_TRUE(krob::name_problem_windows_only(NameProblem::colon));
}

}  // namespace

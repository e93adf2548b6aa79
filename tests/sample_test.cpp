// The sample archive shipped in examples/: it is what our packer makes of
// examples/sample/, and extracting it gives that tree back.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/rozuvi_binary.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Sandbox;

const fs::path kExamples = fs::path(ROZUVI_SOURCE_DIR) / "examples";

TEST(SampleTest, PackerReproducesTheShippedArchive) {
  Sandbox sandbox;
  const auto packed = sandbox.root / "sample.krob";
  const auto result = testing_support::run_process(
      {KROB_PACK_BINARY, (kExamples / "sample").string(), packed.string()}, sandbox.root);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(testing_support::read_file(packed),
            testing_support::read_file(kExamples / "sample.krob"));
}

TEST(SampleTest, ExtractingTheSampleGivesBackItsTree) {
  Sandbox sandbox;
  const auto result =
      testing_support::run_rozuvi(sandbox.root, {(kExamples / "sample.krob").string(), "out"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, testing_support::as_printed("Rozuvibed 6 files.\n"));
  EXPECT_EQ(testing_support::snapshot(sandbox.root / "out"),
            testing_support::snapshot(kExamples / "sample"));
}

std::uint32_t le32_at(const std::string& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = value << 8 | static_cast<unsigned char>(bytes[offset + static_cast<std::size_t>(i)]);
  }
  return value;
}

// Files of 64 KiB or more start on a 4 KiB boundary unless --back-to-back is
// given; smaller ones follow the previous file directly. Either way the
// archive extracts to the same tree.
TEST(SampleTest, PackerAlignsLargeFilesUnlessBackToBack) {
  for (const bool back_to_back : {false, true}) {
    SCOPED_TRACE(back_to_back ? "back to back" : "aligned");
    Sandbox sandbox;
    const std::string large(70000, 'L');
    const std::string exact(64 * 1024, 'E');
    testing_support::write_file(sandbox.root / "src/a.bin", large);
    testing_support::write_file(sandbox.root / "src/b.txt", "small");
    testing_support::write_file(sandbox.root / "src/c.bin", exact);
    std::vector<std::string> argv{KROB_PACK_BINARY, "src", "packed.krob"};
    if (back_to_back) {
      argv.insert(argv.begin() + 1, "--back-to-back");
    }
    ASSERT_EQ(testing_support::run_process(argv, sandbox.root).exit_status, 0);

    const std::string archive = testing_support::read_file(sandbox.root / "packed.krob");
    const std::uint32_t directory = le32_at(archive, 8);
    std::vector<std::uint32_t> positions;
    for (std::size_t i = 0; i < 3; ++i) {
      positions.push_back(le32_at(archive, directory + i * 72 + 64));
    }
    const std::uint32_t a_end = positions[0] + static_cast<std::uint32_t>(large.size());
    if (back_to_back) {
      EXPECT_EQ(positions, (std::vector<std::uint32_t>{12, a_end, a_end + 5}));
    } else {
      EXPECT_EQ(positions,
                (std::vector<std::uint32_t>{4096, a_end, (a_end + 5 + 4095) / 4096 * 4096}));
      EXPECT_EQ(archive.substr(12, 4096 - 12), std::string(4096 - 12, '\0'));
    }
    const auto result = testing_support::run_rozuvi(sandbox.root, {"packed.krob", "out"});
    EXPECT_EQ(result.out, testing_support::as_printed("Rozuvibed 3 files.\n"));
    EXPECT_EQ(testing_support::snapshot(sandbox.root / "out"),
              testing_support::snapshot(sandbox.root / "src"));
  }
}

}  // namespace

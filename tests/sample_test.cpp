// The sample archive shipped in examples/: it is what `krob create` makes of
// examples/sample/, and extracting it gives that tree back.
#include <gtest/gtest.h>

#include <string>

#include "support/process.h"
#include "support/rozuvi_binary.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Sandbox;

// Resolved from ROZUVI_SOURCE_DIR, so both tests read the checked-in examples rather than a copy
// in the build tree.
const fs::path kExamples = fs::path(ROZUVI_SOURCE_DIR) / "examples";

// Compares bytes, not contents: any change to what create writes, or to its order, means
// regenerating examples/sample.krob.
TEST(SampleTest, CreateReproducesTheShippedArchive) {
  Sandbox sandbox;
  const auto packed = sandbox.root / "sample.krob";
  const auto result = testing_support::run_process(
      {KROB_BINARY, "create", packed.string(), (kExamples / "sample").string()}, sandbox.root);
  // ASSERT stops before comparing a file create may not have written, and prints its stderr.
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(testing_support::read_file(packed),
            testing_support::read_file(kExamples / "sample.krob"));
}

TEST(SampleTest, ExtractingTheSampleGivesBackItsTree) {
  Sandbox sandbox;
  const auto result =
      testing_support::run_rozuvi(sandbox.root, {(kExamples / "sample.krob").string(), "out"});
  EXPECT_EQ(result.exit_status, 0);
  // The count must match the number of files under examples/sample.
  EXPECT_EQ(result.out, testing_support::as_printed("Rozuvibed 6 files.\n"));
  EXPECT_EQ(testing_support::snapshot(sandbox.root / "out"),
            testing_support::snapshot(kExamples / "sample"));
}

}  // namespace

// Serving an archive as a read-only file system: the tree that extraction
// would write, with the data read straight from the archive. Linux and FUSE
// only; a build without libfuse3 links mount_unavailable.cpp instead, which
// says so.
#pragma once

#include <string>
#include <vector>

#include "krob/krob.h"

namespace krob_mount {

enum class Foreground { no, yes };

struct MountRequest {
  std::string archive;
  std::string dir;
  Foreground foreground = Foreground::no;
  bool force = false;                // mount even what the judgement says is not an archive
  std::vector<std::string> options;  // each a comma-separated list for FUSE's -o
};

enum class MountFailure {
  none,
  not_built,    // this program was built without libfuse3
  no_device,    // /dev/fuse cannot be opened; `error` says why
  archive,      // the archive cannot be opened; `result` says why
  judged,       // the archive does not look like one (krob::judge_archive); `judgement` says why
  tree,         // no memory for the tree; `result` says so
  not_mounted,  // FUSE refused the mount or the options (it printed why)
  stopped,      // a signal ended the serving, after which it was unmounted; `error` is its number
};

struct MountOutcome {
  MountFailure failure = MountFailure::none;
  krob::Result result;
  krob::Judgement judgement;
  int error = 0;
};

// Mounts the archive on request.dir and serves it until it is unmounted: in
// the background, returning once the mount is ready, or in the foreground.
MountOutcome mount_archive(const MountRequest& request);

}  // namespace krob_mount

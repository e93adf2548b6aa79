// krob mount in a build without libfuse3.
#include "mount/mount.h"

namespace krob_mount {

MountOutcome mount_archive(const MountRequest&) {
  MountOutcome outcome;
  outcome.failure = MountFailure::not_built;
  return outcome;
}

}  // namespace krob_mount

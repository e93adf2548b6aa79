/*
 * Registers `krob mount` on the command line and runs it. The flags and positionals fill a shared
 * MountRequest and a separate foreground bool. After parsing, the callback turns that bool into
 * the request's Foreground value, calls mount_archive, and stores the exit status run_mount
 * derives from the outcome.
 */
#include "mount_command.h"

#include <csignal>
#include <cstring>
#include <memory>
#include <string>

#include "archive_judgement.h"
#include "command_support.h"
#include "mount/mount.h"

namespace {

// Each failure is reported under the archive's name and gives kExitUnusable. The exceptions are
// `none`, which succeeds, `not_mounted`, which adds no message of its own, and `stopped`, which
// ends by its signal.
int run_mount(const krob_mount::MountRequest& request) {
  const krob_mount::MountOutcome outcome = krob_mount::mount_archive(request);
  switch (outcome.failure) {
    case krob_mount::MountFailure::none:
      return krob_cli::kExitSuccess;
    case krob_mount::MountFailure::not_built:
      krob_cli::report(request.archive,
                       "this krob was built without FUSE (libfuse3), so it cannot mount");
      break;
    case krob_mount::MountFailure::no_device:
      krob_cli::report(request.archive, std::string("FUSE is not available: /dev/fuse: ") +
                                            std::strerror(outcome.error));
      break;
    case krob_mount::MountFailure::archive:
      krob_cli::report(request.archive,
                       std::string("cannot be mounted: ") + std::strerror(outcome.result.error));
      break;
    case krob_mount::MountFailure::judged:
      krob_cli::judged_usable(request.archive, outcome.judgement, false, "mounts");
      break;
    case krob_mount::MountFailure::tree:
      krob_cli::report(request.archive, "not enough memory for its tree");
      break;
    case krob_mount::MountFailure::not_mounted:
      break;  // FUSE has said why
    case krob_mount::MountFailure::stopped:
      // Unmounted already: end as the signal would have, as krob's other
      // commands do.
      std::signal(outcome.error, SIG_DFL);
      // With the default action restored, raising the signal ends the process by that signal; the
      // 128 + signal status (15 gives 143) is returned only if the raise comes back.
      std::raise(outcome.error);
      return 128 + outcome.error;
  }
  return krob_cli::kExitUnusable;
}

}  // namespace

void add_mount_command(CLI::App& app, int& exit_status) {
  // Shared pointers keep the option targets alive after this function returns, for the parser and
  // the callback.
  auto request = std::make_shared<krob_mount::MountRequest>();
  // The flag binds to a plain bool; the callback converts it to the request's enum.
  auto foreground = std::make_shared<bool>(false);
  CLI::App* command = app.add_subcommand(
      "mount",
      "Show ARCHIVE at DIR as a read-only file system holding what krob extract would write "
      "(Linux, FUSE); fusermount3 -u DIR or umount DIR ends it");
  command->add_flag("-f,--foreground", *foreground,
                    "Serve in the foreground instead of returning once the mount is ready");
  command->add_option("-o", request->options,
                      "Mount options for FUSE, comma-separated: uid=N, gid=N, allow_other, ...");
  krob_cli::add_force_option(*command, request->force);
  command->add_option("ARCHIVE", request->archive, "The krob archive")->required();
  command->add_option("DIR", request->dir, "The directory to mount it on")->required();
  krob_cli::allow_marker_anywhere(*command);
  command->callback([request, foreground, &exit_status] {
    request->foreground = *foreground ? krob_mount::Foreground::yes : krob_mount::Foreground::no;
    exit_status = run_mount(*request);
  });
}

// The installed interface's creation: krob create's walk, layout and
// writer, to a new file that takes the archive's name when complete, or
// straight through to a descriptor.
#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "api/archive_state.h"
#include "api/source_walk.h"
#include "create/archive_writer.h"
#include "create/source_tree.h"
#include "krob/krob.h"
#include "os/platform.h"
#include "os/source_files.h"

namespace krob {

namespace {

// Where the archive goes: a path, or a stream over a descriptor.
struct Destination {
  const char* path = nullptr;
  rozuvi::ArchiveReplaced replaced;  // path: what stands under it now
  rozuvi::FileHandle stream;         // descriptor: written through this
  rozuvi::Outcome streamed;          // ... or why it could not be had
  rozuvi::FileIdentity identity;     // what the archive is, to be left out of the walk
  bool identified = false;
};

CreateReport failed(CreateReport& report, CreateStep step, Status status, int error) {
  report.step = step;
  report.result = failure(status, error != 0 ? error : EIO);
  return report;
}

// Looks at what stands under the archive's name, which the new one replaces.
bool examine(Destination& to, CreateReport& report) {
  if (const rozuvi::Outcome examined = rozuvi::examine_archive(to.path, to.replaced);
      !examined.ok()) {
    failed(report, CreateStep::examining, Status::cannot_open, examined.error);
    return false;
  }
  if (!to.replaced.exists) {
    return true;
  }
  if (to.replaced.kind != rozuvi::SourceKind::regular) {
    failed(report, CreateStep::replacing, Status::cannot_open,
           to.replaced.kind == rozuvi::SourceKind::link ? ELOOP : EINVAL);
    return false;
  }
  to.identity = to.replaced.identity;
  to.identified = true;
  return true;
}

struct ProgressRelay {
  const CreateOptions* options;
  std::size_t files;
  std::uint64_t bytes;
};

// Turns a failed write into the report.
CreateReport write_failed(const rozuvi::WriteResult& written, const rozuvi::SourceTree& tree,
                          const CreateOptions& options, CreateReport& report) {
  switch (written.outcome) {
    case rozuvi::WriteOutcome::cannot_create:
      return failed(report, CreateStep::creating, Status::cannot_open, written.reason.error);
    case rozuvi::WriteOutcome::source_unreadable:
    case rozuvi::WriteOutcome::source_changed:
    case rozuvi::WriteOutcome::source_misread:
      tell_copy_failure(tree.files[written.file], written.outcome, written.reason, options.notice,
                        options.context);
      return failed(
          report, CreateStep::reading, Status::read_failed,
          written.outcome == rozuvi::WriteOutcome::source_unreadable ? written.reason.error : EIO);
    case rozuvi::WriteOutcome::cannot_replace:
      return failed(report, CreateStep::naming, Status::write_failed, written.reason.error);
    case rozuvi::WriteOutcome::write_failed:
    case rozuvi::WriteOutcome::written:
      break;
  }
  return failed(report, CreateStep::writing, Status::write_failed, written.reason.error);
}

CreateReport create(Destination& to, const Source* sources, std::size_t count,
                    const CreateOptions& options) {
  CreateReport report;
  if (to.path != nullptr && !examine(to, report)) {
    return report;
  }
  std::vector<rozuvi::Operand> operands;
  for (std::size_t i = 0; i < count; ++i) {
    operands.push_back({std::string(sources[i].path), std::string(sources[i].name)});
  }
  rozuvi::SourceTree tree;
  const WalkOptions walk{options.follow_links, options.excludes, options.exclude_count,
                         to.identified ? &to.identity : nullptr};
  gather_sources(operands, walk, tree);
  rozuvi::leave_out_what_does_not_fit(tree, options.align);
  tell_notes(tree, options.notice, options.context);
  report.listed = tree.files.size();
  report.left_out = rozuvi::files_left_out(tree);
  if (options.strict && report.left_out > 0) {
    return failed(report, CreateStep::listing, Status::refused, ECANCELED);
  }
  rozuvi::ArchiveLayout layout;
  if (rozuvi::plan_layout(tree.files, options.align, layout).outcome !=
      rozuvi::LayoutOutcome::planned) {
    return failed(report, CreateStep::listing, Status::too_large, EFBIG);
  }

  ProgressRelay relay{&options, tree.files.size(), 0};
  for (const rozuvi::SourceFile& file : tree.files) {
    relay.bytes += file.size;
  }
  rozuvi::WriteProgress progress;
  if (options.progress != nullptr) {
    progress = [&relay](std::size_t files_done, std::uint64_t bytes_done) {
      relay.options->progress(relay.options->context, files_done, relay.files, bytes_done,
                              relay.bytes);
    };
  }
  rozuvi::WriteResult written;
  if (to.path != nullptr) {
    written = rozuvi::write_archive(
        to.path, to.replaced, tree.files, layout,
        options.strict ? rozuvi::OnFileFailure::stop : rozuvi::OnFileFailure::leave_out, progress);
  } else if (!to.stream) {
    return failed(report, CreateStep::creating, Status::cannot_open, to.streamed.error);
  } else {
    written = rozuvi::write_archive_stream(to.stream.get(), tree.files, layout, progress);
  }
  if (written.outcome != rozuvi::WriteOutcome::written) {
    return write_failed(written, tree, options, report);
  }

  report.data = relay.bytes;
  for (const rozuvi::FileFailure& left : written.left_out) {
    tell_copy_failure(tree.files[left.file], left.outcome, left.reason, options.notice,
                      options.context);
    report.data -= tree.files[left.file].size;
  }
  report.stored = static_cast<std::uint32_t>(tree.files.size() - written.left_out.size());
  report.left_out += written.left_out.size();
  report.size = layout.archive_size;
  return report;
}

CreateReport create_guarded(Destination& to, const Source* sources, std::size_t count,
                            const CreateOptions& options) noexcept {
  if ((sources == nullptr && count > 0) ||
      (options.excludes == nullptr && options.exclude_count > 0)) {
    CreateReport report;
    return failed(report, CreateStep::examining, Status::cannot_open, EINVAL);
  }
  // No path or stored name holds a NUL: the system would open the path up
  // to it, and the record would name the file up to it.
  for (std::size_t i = 0; i < count; ++i) {
    if (sources[i].path.find('\0') != std::string_view::npos ||
        sources[i].name.find('\0') != std::string_view::npos) {
      CreateReport report;
      return failed(report, CreateStep::examining, Status::cannot_open, EINVAL);
    }
  }
  // The walk and the plan are made of standard containers; running out of
  // memory while they grow is the one exception this call turns into a
  // result.
  try {
    return create(to, sources, count, options);
  } catch (const std::bad_alloc&) {
    CreateReport report;
    return failed(report, CreateStep::listing, Status::out_of_memory, ENOMEM);
  }
}

}  // namespace

CreateReport create_archive(const char* path, const Source* sources, std::size_t count,
                            const CreateOptions& options) noexcept {
  Destination to;
  if (path == nullptr) {
    CreateReport report;
    return failed(report, CreateStep::examining, Status::cannot_open, EINVAL);
  }
  to.path = path;
  return create_guarded(to, sources, count, options);
}

CreateReport create_archive_on(int fd, const Source* sources, std::size_t count,
                               const CreateOptions& options) noexcept {
  Destination to;
  // Written through a stream of its own, so that the caller's descriptor
  // stays open; what it leads to is not packed into itself.
  to.streamed = rozuvi::stream_over_descriptor(fd, to.stream);
  if (to.stream) {
    to.identified = rozuvi::file_identity(to.stream.get(), &to.identity);
  }
  return create_guarded(to, sources, count, options);
}

}  // namespace krob

// The mount's channel to the kernel (/dev/fuse): plain reads, writes and
// splices, as libfuse would make them itself, plus one thing libfuse 3.14
// cannot ask for. Files served with direct I/O may be mapped shared only when
// the file system says so in its reply to the kernel's INIT; the channel adds
// that to the reply whenever the kernel offers it. That rewrite knows the
// reply as libfuse 3.14 lays it out: with any other libfuse at run time the
// reply goes out as libfuse wrote it, the offer counts as not made, and large
// files are served through the kernel's cache like the others.
#pragma once

struct fuse_custom_io;

namespace krob_mount {

// The calls libfuse is to make on the channel instead of its own.
const struct fuse_custom_io& kernel_channel();

// Whether the kernel offered to map direct-I/O files shared, and the reply
// will take the offer (known once its INIT request has been read, which is
// before the file system's init runs).
bool shared_mapping_of_direct_files();

// Whether the INIT reply is rewritten with libfuse `version` (as
// fuse_version() gives it) at run time: only with the one whose reply it
// knows.
bool init_reply_rewritten_with(int version);

// Holds SIGINT, SIGTERM and SIGHUP back from the calling thread, and from the
// threads it starts, except while the channel sleeps for a request; false
// when they cannot be held (they then come at any time, as before).
bool hold_stop_signals();

// Lets them through again.
void release_stop_signals();

}  // namespace krob_mount

// Running the system programs of snapshots and undo (cp, tmutil, mount_apfs,
// umount) as child processes: an argv and never a shell line, every
// descriptor of ours closed on exec, and a child that is never left behind.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/fs_identity.h"

namespace quellmark::child {

enum class Stream {
  Null,     // the null device
  Inherit,  // the engine's own
  Capture,  // read into the result
};

struct Spec {
  std::vector<std::string> argv;  // argv[0] is the program's path
  Stream in = Stream::Null;       // Capture means Null here
  Stream out = Stream::Null;
  Stream err = Stream::Null;
  // Runs the program as this user instead of root.
  const platform::UserIds* as_user = nullptr;
};

struct Outcome {
  std::optional<int> exit_status;  // none when a signal ended it
  std::string out;
  std::string err;

  bool succeeded() const { return exit_status == 0; }
};

// Starts the program, reads what is captured, and waits for it. An error means
// it could not be started (or, as a user, could not become that user); its
// own failures are in the outcome. Should anything go wrong after the start,
// the child is killed and reaped before the error is returned.
Result<Outcome> run(const Spec& spec);

}  // namespace quellmark::child

// The sensor: eslogger as a child process, and the thread "eslogger-reader"
// that turns its output lines into SensorEvents on the events channel.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/channel.h"
#include "base/child_process.h"
#include "base/error.h"
#include "engine/sensor/events.h"

namespace quellmark::eslogger {

// The running sensor. Releasing it kills and reaps eslogger; the reader
// thread then sees the end of the output by itself. While it is held, the
// sensor's pid is in the never-signal set: a crafted process line naming it
// as an agent's child must not make the engine stop its own eyes. (Until it
// is reaped, even a sensor that died keeps its pid from being reused.)
class SensorHandle {
 public:
  explicit SensorHandle(child::Process process);
  SensorHandle(SensorHandle&& other) noexcept : process_(std::move(other.process_)), name_(std::move(other.name_)) {}
  SensorHandle& operator=(SensorHandle&&) = delete;
  ~SensorHandle() { release(); }

  // Kills (unless already reaped) and reaps the child. Idempotent.
  void release();

  pid_t pid() const { return process_.pid(); }  // -1 once released
  const std::string& name() const { return name_; }

 private:
  child::Process process_;
  std::string name_ = "eslogger";
};

// Starts eslogger for unlink, rename, create, exec, fork and exit, and the
// detached reader thread that feeds `events`. `roots`, the protected
// folders, reach the sensor where it can use them (the Linux stand-in
// indexes them); under `verbose` the sensor's own notes are shown as they
// come.
Result<SensorHandle> start(Sender<SensorEvent> events, bool verbose, const std::vector<std::string>& roots = {});

// The reader thread's body, given eslogger's output and error pipes. Exposed so that tests can feed it from pipes of
// their own.
void reader_loop(UniqueFd out, UniqueFd err, Sender<SensorEvent> events, bool verbose);

}  // namespace quellmark::eslogger

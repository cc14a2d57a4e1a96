/*
 * Gives the macOS answers of the platform layer: each program or location the engine uses, paired
 * with the name of a test variable, or null where there is none. It also gives the sensor's
 * description and refusal text, and the path of the running executable. An empty path marks an
 * entry with no macOS counterpart.
 */
#include "platform/program_entry.h"

#include <mach-o/dyld.h>

#include <vector>

namespace quellmark::platform {

ProgramEntry program_entry(Program p) {
  switch (p) {
    case Program::Eslogger: return {"eslogger", nullptr};
    case Program::Tmutil: return {"/usr/bin/tmutil", "QUELLMARK_TEST_TMUTIL"};
    case Program::MountApfs: return {"/sbin/mount_apfs", "QUELLMARK_TEST_MOUNT_APFS"};
    case Program::Umount: return {"/sbin/umount", "QUELLMARK_TEST_UMOUNT"};
    case Program::Ps: return {"/bin/ps", nullptr};
    case Program::Sh: return {"/bin/sh", nullptr};
    case Program::Rm: return {"rm", nullptr};
    case Program::Find: return {"find", nullptr};
    case Program::Console: return {"/dev/console", "QUELLMARK_TEST_CONSOLE"};
    case Program::UsersRoot: return {"/Users", "QUELLMARK_TEST_USERS_ROOT"};
    case Program::DataVolume: return {"/System/Volumes/Data", "QUELLMARK_TEST_DATA_VOLUME"};
    case Program::SnapMountBase: return {"/private/var/run/quellmark-snap-", "QUELLMARK_TEST_SNAP_MOUNT_BASE"};
    case Program::ControlSocket: return {"/var/run/quellmark.sock", nullptr};
    // ServiceManagement and Finder stand where Linux runs these three.
    case Program::Systemctl: return {"", nullptr};
    case Program::Pkexec: return {"", nullptr};
    case Program::XdgOpen: return {"", nullptr};
    case Program::AppSocket: return {"/var/run/quellmark.sock", "QUELLMARK_TEST_APP_SOCKET"};
    case Program::SnapshotStore: return {"/private/var/db/quellmark", "QUELLMARK_TEST_SNAPSHOT_STORE"};
    // The bundle's main executable is installed setgid to it.
    case Program::AppGroup: return {"quellmark-app", "QUELLMARK_TEST_APP_GROUP"};
    case Program::SystemBus: return {"", nullptr};  // no system bus; the authority is the system's own
    case Program::AppInstance: return {"quellmark-app", "QUELLMARK_TEST_APP_INSTANCE"};
  }
  // Reached only for a value outside the enumerators listed above, and gives an empty path with no
  // test variable.
  return {"", nullptr};
}

// APFS names are UTF-8 by construction.
bool names_are_bytes() { return false; }

// The built-in list already names macOS's terminals and launchd.
std::vector<std::string> system_boundaries() { return {}; }

const char* sensor_description() { return "macOS, eslogger"; }

const char* sensor_denied_message() { return "macOS sends Quellmark no file events: give it Full Disk Access."; }

// eslogger is given no extra arguments here, so the roots and the verbose flag are ignored, unlike
// the Linux sensor's --root and --verbose.
std::vector<std::string> sensor_options(const std::vector<std::string>&, bool) { return {}; }

std::optional<std::string> own_executable() {
  uint32_t size = 0;
  // This first call, with a null buffer and a size of 0, fails on purpose and stores the needed
  // length in size. The buffer then gets one extra byte so a terminator fits. A non-zero return
  // from the second call makes the result absent.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  return std::string(buf.data());
}

}  // namespace quellmark::platform

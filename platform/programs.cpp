#include "platform/programs.h"

#include <cstdlib>

namespace quellmark::platform {

namespace {

struct Entry {
  const char* mac;
  const char* linux_path;
  const char* test_override;  // environment variable read only in test builds
};

Entry entry(Program p) {
  switch (p) {
    case Program::Eslogger: return {"eslogger", "eslogger", nullptr};
    case Program::Tmutil: return {"/usr/bin/tmutil", "/usr/bin/tmutil", "QUELLMARK_TEST_TMUTIL"};
    case Program::MountApfs: return {"/sbin/mount_apfs", "/sbin/mount_apfs", "QUELLMARK_TEST_MOUNT_APFS"};
    case Program::Umount: return {"/sbin/umount", "/bin/umount", "QUELLMARK_TEST_UMOUNT"};
    case Program::Cp: return {"/bin/cp", "/bin/cp", nullptr};
    case Program::Ps: return {"/bin/ps", "/bin/ps", nullptr};
    case Program::Sh: return {"/bin/sh", "/bin/sh", nullptr};
    case Program::Rm: return {"rm", "rm", nullptr};
    case Program::Find: return {"find", "find", nullptr};
    case Program::Console: return {"/dev/console", "/dev/console", "QUELLMARK_TEST_CONSOLE"};
    case Program::UsersRoot: return {"/Users", "/Users", "QUELLMARK_TEST_USERS_ROOT"};
    case Program::DataVolume: return {"/System/Volumes/Data", "/", "QUELLMARK_TEST_DATA_VOLUME"};
    case Program::SnapMountBase:
      return {"/private/var/run/quellmark-snap-", "/run/quellmark-snap-", "QUELLMARK_TEST_SNAP_MOUNT_BASE"};
    case Program::ControlSocket: return {"/var/run/quellmark.sock", "/var/run/quellmark.sock", nullptr};
    // macOS needs none of these three: ServiceManagement and Finder stand there.
    case Program::Systemctl: return {"", "/usr/bin/systemctl", "QUELLMARK_TEST_SYSTEMCTL"};
    case Program::Pkexec: return {"", "/usr/bin/pkexec", "QUELLMARK_TEST_PKEXEC"};
    case Program::XdgOpen: return {"", "/usr/bin/xdg-open", nullptr};
    // A test build lets the app talk to a stand-in service elsewhere.
    case Program::AppSocket:
      return {"/var/run/quellmark.sock", "/var/run/quellmark.sock", "QUELLMARK_TEST_APP_SOCKET"};
  }
  return {"", "", nullptr};
}

}  // namespace

std::string program_path(Program p) {
  const Entry e = entry(p);
#ifdef QUELLMARK_TEST_BUILD
  if (e.test_override) {
    if (const char* v = std::getenv(e.test_override); v && *v) return v;
  }
#endif
#ifdef __APPLE__
  return e.mac;
#else
  return e.linux_path;
#endif
}

bool cp_clone_is_reflink() {
#ifdef __APPLE__
  return false;
#else
  return true;
#endif
}

const char* sensor_description() {
#ifdef __APPLE__
  return "macOS, eslogger";
#else
  return "Linux, eslogger stand-in (fanotify)";
#endif
}

}  // namespace quellmark::platform

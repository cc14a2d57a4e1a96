// A data folder with its database and a protected folder in a fresh temporary
// folder, and the few rows that snapshot and undo tests record in it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/tree.h"
#include "engine/recovery/undo.h"
#include "engine/store/store.h"
#include "tests/support/temp_dir.h"

namespace quellmark::testing {

inline constexpr uint32_t kActorPid = 4242;
// An unprivileged user and group present on Debian, for tests of the owner's rights.
inline constexpr uint32_t kNobody = 65534;

inline Store open_store(const std::string& path) {
  auto store = Store::open(path);
  if (!store) {
    ADD_FAILURE() << store.error().full();
    std::abort();
  }
  return std::move(*store);
}

struct UndoFixture {
  TempDir tmp;
  std::string data = tmp / "data";
  std::string proj = tmp / "proj";
  Store store = open_store(data + "/quellmark.db");

  UndoFixture() {
    std::filesystem::create_directories(proj);
    // Reachable by an unprivileged owner in the tests that need one.
    ::chmod(tmp.path().c_str(), 0755);
  }

  // Writes a file below the protected folder and returns its path.
  std::string write(const std::string& rel, const std::string& content) const {
    return tmp.write("proj/" + rel, content);
  }

  void event(const std::string& op, const std::string& path, int64_t ts,
             const std::optional<std::string>& to = std::nullopt) {
    FileEvent e;
    e.ts_ms = static_cast<uint64_t>(ts);
    e.process.pid = kActorPid + 1;
    e.process.exe = "/bin/rm";
    e.path = path;
    e.op = op == "create"   ? FileOp::create()
           : op == "delete" ? FileOp::remove()
           : op == "rename" ? FileOp::rename(to.value_or(""))
                            : FileOp::modify();
    Actor actor;
    actor.pid = kActorPid;
    actor.label = "agent";
    actor.exe = "/usr/bin/agent";
    store.push_event(e, actor);
    ASSERT_TRUE(store.flush());
  }

  int64_t trip(int64_t first_event_ms) {
    TripRow t;
    t.ts_ms = first_event_ms;
    t.actor_pid = kActorPid;
    t.actor_label = "agent";
    t.actor_exe = "/usr/bin/agent";
    t.offender_pid = kActorPid + 1;
    t.offender_exe = "/bin/rm";
    t.reason = "mass_delete";
    t.count = 1;
    t.window_secs = 10;
    t.first_event_ms = first_event_ms;
    t.enforced = true;
    t.status = TripStatus::Stopped;
    auto id = store.insert_trip(t);
    EXPECT_TRUE(id) << id.error().full();
    return id.value_or(0);
  }

  // Undo of the protected folder, with the copies in `copy_home`.
  UndoScope scope(const std::string& copy_home = "") const {
    return UndoScope{.copy_home = copy_home.empty() ? data : copy_home, .roots = {proj}};
  }

  std::string status_of(int64_t trip_id) {
    auto t = store.trip_by_id(trip_id);
    return t && *t ? std::string(trip_status_word((*t)->status)) : "";
  }
};

}  // namespace quellmark::testing

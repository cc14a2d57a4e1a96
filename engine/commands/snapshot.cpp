/*
 * Loads the configuration, resolves its protected folders against the user's home, opens the data
 * folder and the database, then makes one folder copy of each protected root that exists. For each
 * copy it prints the root, where the copy went and how long it took, and says so when the copy
 * stopped for lack of room.
 */
#include "engine/commands/snapshot.h"

#include <chrono>
#include <cstdio>

#include "base/lang.h"
#include "base/text.h"
#include "engine/recovery/snapshot_copy.h"
#include "engine/session/config_load.h"
#include "engine/session/file_probe.h"
#include "engine/store/store.h"

namespace quellmark {

Result<void> run_snapshot(const UserHome& user, const std::string& data_dir, const std::optional<std::string>& config) {
  auto policy = load_config(config, data_dir, user.owner);
  if (!policy) return fail(std::move(policy.error()));
  SystemFileProbe files;
  const ResolvedPolicy resolved = policy->resolve(user.home, data_dir, files);

  auto data = DataFolder::open(data_dir, user.owner, /*create=*/true);
  if (!data) return fail(std::move(data.error()));
  auto store = Store::open(data->reach("quellmark.db"), links_for(user.owner));
  if (!store) return fail(std::move(store.error()));
  data->hand_over("quellmark.db");
  auto copy_home = copy_home_for(user.owner);
  if (!copy_home) return fail(std::move(copy_home.error()));
  // A subfolder that the resolved policy puts out of scope is left out of each copy.
  const LeaveOut leave_out = [&resolved](std::string_view folder) { return !resolved.folder_in_scope(folder); };

  for (const auto& root : existing_roots(resolved.protected_)) {
    const auto start = std::chrono::steady_clock::now();
    auto row = folder_snapshot(*store, *copy_home, root, tr("manual", "manuale"), leave_out, nullptr, user.owner);
    if (!row) return fail(std::move(row.error()));
    // A success with no row means no copy was made of this root: nothing is printed for it.
    if (!*row) continue;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Both paths are escaped first, since a folder name may hold bytes that would drive the
    // terminal.
    fmt::print("{} \u2192 {} ({:.1f} s)\n", terminal_text(root), terminal_text((*row)->location), took.count());
    if ((*row)->out_of_room) {
      fmt::print("  {}\n",
                 tr("copy stopped: the disk is nearly full (the space kept for the system stays free)",
                    "copia interrotta: il disco è quasi pieno (lo spazio riservato al sistema resta libero)"));
    }
    // Flushed after each root, so its line shows before the next copy, which may be long, begins.
    std::fflush(stdout);
  }
  return {};
}

}  // namespace quellmark

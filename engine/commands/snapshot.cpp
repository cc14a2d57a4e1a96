#include "engine/commands/snapshot.h"

#include <chrono>
#include <cstdio>

#include "engine/session/config_load.h"
#include "base/lang.h"
#include "engine/recovery/snapshot_copy.h"
#include "engine/store/store.h"
#include "base/text.h"
#include "core/paths.h"

namespace quellmark {

Result<void> run_snapshot(const UserHome& user, const std::string& data_dir,
                          const std::optional<std::string>& config) {
  auto policy = load_config(config, data_dir, user.owner);
  if (!policy) return fail(std::move(policy.error()));
  const ResolvedPolicy resolved = policy->resolve(user.home, data_dir);

  if (auto made = create_dir_all_owned(data_dir, user.owner); !made) return fail(std::move(made.error()));
  const std::string db = paths::join(data_dir, "quellmark.db");
  auto store = Store::open(db, user.owner ? LinkPolicy::RefuseFinalLink : LinkPolicy::Follow);
  if (!store) return fail(std::move(store.error()));
  chown_to_owner(db, user.owner);

  for (const auto& root : existing_roots(resolved.protected_)) {
    const auto start = std::chrono::steady_clock::now();
    auto row = folder_snapshot(*store, data_dir, root, tr("manual", "manuale"), user.owner);
    if (!row) return fail(std::move(row.error()));
    if (!*row) continue;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    fmt::print("{} \u2192 {} ({:.1f} s)\n", terminal_text(root), terminal_text((*row)->location), took.count());
    std::fflush(stdout);
  }
  return {};
}

}  // namespace quellmark

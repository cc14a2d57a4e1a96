#include "engine/commands/undo.h"

#include <cerrno>
#include <cstdio>

#include "base/lang.h"
#include "engine/store/store.h"
#include "engine/recovery/snapshot_copy.h"
#include "engine/recovery/undo.h"

namespace quellmark {

Result<void> run_undo(const std::string& data_dir, std::optional<Owner> owner, int64_t trip, bool dry_run) {
  // Working for a user, root must not follow a link planted at the data
  // folder or the database. A folder that is missing has no data yet.
  auto data = DataFolder::open(data_dir, owner, /*create=*/false);
  if (!data && data.error().os_code() != ENOENT) return fail(std::move(data.error()));
  auto store = Store::open_existing(data ? data->reach("") : data_dir,
                                    links_for(owner));
  if (!store) return fail(std::move(store.error()));
  auto report = undo_trip(*store, copy_home_path(owner), trip, dry_run, owner);
  if (!report) return fail(std::move(report.error()));
  fmt::print("{}{}\n{}\n", dry_run ? tr("[dry run] ", "[prova] ") : "",
             tr_format("Undo of trip {}:", "Annullamento dell'intervento {}:", trip),
             to_text(*report));
  std::fflush(stdout);
  return {};
}

}  // namespace quellmark

#include "engine/commands/undo.h"

#include <cstdio>

#include "base/lang.h"
#include "engine/store/store.h"
#include "engine/recovery/undo.h"

namespace quellmark {

Result<void> run_undo(const std::string& data_dir, std::optional<Owner> owner, int64_t trip, bool dry_run) {
  // Working for a user, root must not follow a link planted at the database.
  auto store = Store::open_existing(data_dir, owner ? LinkPolicy::RefuseFinalLink : LinkPolicy::Follow);
  if (!store) return fail(std::move(store.error()));
  auto report = undo_trip(*store, data_dir, trip, dry_run, owner);
  if (!report) return fail(std::move(report.error()));
  fmt::print("{}{}\n{}\n", dry_run ? tr("[dry run] ", "[prova] ") : "",
             tr_format("Undo of trip {}:", "Annullamento dell'intervento {}:", trip),
             to_text(*report));
  std::fflush(stdout);
  return {};
}

}  // namespace quellmark

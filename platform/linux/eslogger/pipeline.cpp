#include "platform/linux/eslogger/pipeline.h"

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/linux/eslogger/json_lines.h"

namespace quellmark::linux_sensor {

namespace {

// `image`, when given, is the executable at the time of the event; a bare
// task name there does not beat a path known since.
ProcessObject object(uint32_t pid, const ProcessFacts& f, std::string_view image = {}) {
  const bool use_image = !image.empty() && (image.starts_with('/') || f.exe.empty());
  return ProcessObject{.pid = pid, .ppid = f.ppid, .pgid = f.pgid, .exe = std::string(use_image ? image : f.exe)};
}

}  // namespace

Result<Selection> parse_selection(const std::vector<std::string_view>& names) {
  if (names.empty()) return fail("no event type given (unlink, rename, create, exec, fork, exit)");
  Selection s;
  for (const std::string_view name : names) {
    if (name == "unlink") {
      s.unlink = true;
    } else if (name == "rename") {
      s.rename = true;
    } else if (name == "create") {
      s.create = true;
    } else if (name == "exec") {
      s.exec = true;
    } else if (name == "fork") {
      s.fork = true;
    } else if (name == "exit") {
      s.exit = true;
    } else {
      return fail("unknown event type \"{}\"", name);
    }
  }
  return s;
}

Pipeline::Pipeline(Selection selection, uint32_t own_pgid, platform::ProcessTable& proc, FolderLookup& kernel)
    : selection_(selection),
      own_pgid_(own_pgid),
      processes_(proc),
      paths_(kernel, [this](const FileRecord& r, const std::string& at, const std::string& to) {
        emit_file(r, at, to);
      }) {}

void Pipeline::process(std::vector<FileRecord>& files, const std::vector<ProcRecord>& procs,
                       Clock::time_point now, bool caught_up, std::string& out) {
  now_ = now;
  if (!caught_up) paths_.note_behind(now);

  // The file queue is in order per process: an exec seen there marks which
  // image made the events that follow it, whatever /proc says by now.
  std::unordered_map<uint32_t, std::string> image;
  for (FileRecord& r : files) {
    if (r.kind == FileKind::Exec) {
      std::optional<std::string> dir = paths_.folder(r.at.dir);
      if (!dir) continue;
      std::string path = join_path(*dir, r.at.name);
      if (is_elf_interpreter(path)) continue;
      image[r.pid] = path;
      processes_.opened_for_exec(r.pid, std::move(path), now);
    } else if (const auto it = image.find(r.pid); it != image.end()) {
      r.exe = it->second;
    } else if (const ProcessFacts* known = processes_.peek(r.pid)) {
      r.exe = known->exe;
    }
  }

  // Behind a backlog, the connector runs ahead of the file queue: an exec
  // of a process already gone waits for its executable's file event.
  std::vector<ProcRecord> todo = std::exchange(deferred_, {});
  todo.insert(todo.end(), procs.begin(), procs.end());
  std::unordered_set<uint32_t> waiting;
  std::string exits;
  for (const ProcRecord& p : todo) {
    if (p.kind != ProcRecord::Kind::Fork && waiting.contains(p.pid)) {
      deferred_.push_back(p);
      continue;
    }
    switch (p.kind) {
      case ProcRecord::Kind::Fork: {
        const ProcessFacts parent = processes_.facts(p.parent, now);
        const ProcessFacts& child = processes_.forked(p.parent, p.pid, now);
        if (selection_.fork && !own(parent)) append_fork(out, object(p.pid, child), object(p.parent, parent));
        break;
      }
      case ProcRecord::Kind::Exec: {
        const ProcessFacts* known = processes_.peek(p.pid);
        const ProcessFacts before = known ? *known : ProcessFacts{};
        const std::optional<ProcessCache::Image> image_now = processes_.executed(p.pid, now, caught_up);
        if (!image_now) {
          deferred_.push_back(p);
          waiting.insert(p.pid);
        } else if (selection_.exec && !own(image_now->facts)) {
          append_exec(out, object(p.pid, image_now->facts), image_now->args, object(p.pid, before));
        }
        break;
      }
      case ProcRecord::Kind::Exit: {
        const ProcessFacts& f = processes_.exited(p.pid, now);
        if (selection_.exit && !own(f)) append_exit(exits, object(p.pid, f));
        break;
      }
    }
  }

  for (FileRecord& r : files) {
    if (r.kind != FileKind::Exec) paths_.submit(std::move(r), now);
  }
  files.clear();
  out += file_lines_;
  file_lines_.clear();
  out += exits;
  processes_.sweep(now);
}

void Pipeline::expire(Clock::time_point now) { losses_.paths += paths_.expire(now); }

void Pipeline::emit_file(const FileRecord& r, const std::string& at_dir, const std::string& to_dir) {
  const bool wanted = (r.kind == FileKind::Create && selection_.create) ||
                      (r.kind == FileKind::Rename && selection_.rename) ||
                      (r.kind == FileKind::Delete && selection_.unlink);
  if (!wanted) return;
  const ProcessFacts& f = processes_.facts(r.pid, now_);
  if (own(f)) return;
  if (!f.ppid) ++losses_.without_parent;
  const ProcessObject process = object(r.pid, f, r.exe);
  switch (r.kind) {
    case FileKind::Create:
      append_create(file_lines_, at_dir, r.at.name, process);
      break;
    case FileKind::Rename:
      append_rename(file_lines_, join_path(at_dir, r.at.name), to_dir, r.to.name, process);
      break;
    case FileKind::Delete:
      append_unlink(file_lines_, join_path(at_dir, r.at.name), process);
      break;
    case FileKind::Exec:
      break;
  }
}

}  // namespace quellmark::linux_sensor

#include "platform/linux/eslogger/pipeline.h"

#include <climits>
#include <cstdint>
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

Result<Arguments> parse_arguments(const std::vector<std::string_view>& args) {
  Arguments out;
  std::vector<std::string_view> names;
  size_t i = 0;
  for (; i < args.size() && !args[i].starts_with("--"); ++i) names.push_back(args[i]);
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--verbose") {
      out.verbose = true;
    } else if (arg == "--root") {
      if (i + 1 == args.size()) return fail("--root needs a folder");
      const std::string_view root = args[++i];
      if (!root.starts_with('/')) return fail("--root needs an absolute path, not \"{}\"", root);
      out.roots.emplace_back(root);
    } else {
      return fail("unknown option \"{}\" (options follow the event types)", arg);
    }
  }
  Result<Selection> selection = parse_selection(names);
  if (!selection) return fail(std::move(selection.error()));
  out.selection = *selection;
  return out;
}

Pipeline::Pipeline(Selection selection, uint32_t own_pgid, platform::ProcessTable& proc, FolderLookup& kernel)
    : selection_(selection),
      own_pgid_(own_pgid),
      processes_(proc),
      paths_(kernel,
             [this](const FileRecord& r, const std::string& at, const std::string& to) { emit_file(r, at, to); }) {}

std::vector<Pipeline::Place> Pipeline::places(const std::vector<FileRecord>& files,
                                              const std::vector<ProcRecord>& procs,
                                              std::optional<Clock::time_point> files_read) const {
  std::vector<Place> out(procs.size());
  if (procs.empty()) return out;
  struct Marks {
    std::vector<size_t> exec_opens;  // indices of the process's opens for execution
    size_t paired = 0;               // how many of them an exec has taken
    size_t end = 0;                  // one past its last file event
  };
  std::unordered_map<uint32_t, Marks> marks;
  for (size_t i = 0; i < files.size(); ++i) {
    Marks& m = marks[files[i].pid];
    m.end = i + 1;
    if (files[i].kind == FileKind::Exec && !is_elf_interpreter(files[i].at.name)) m.exec_opens.push_back(i);
  }
  // A process event stamped after the file read ended goes after all of it.
  const uint64_t read_ns =
      files_read ? static_cast<uint64_t>(
                       std::chrono::duration_cast<std::chrono::nanoseconds>(files_read->time_since_epoch()).count())
                 : UINT64_MAX;
  // A pid forked anew within the read: its file events there cannot be
  // told from its predecessor's, and are taken for the new process's.
  std::unordered_map<uint32_t, size_t> last_fork;
  for (size_t i = 0; i < procs.size(); ++i) {
    if (procs[i].kind == ProcRecord::Kind::Fork && procs[i].at_ns <= read_ns) last_fork[procs[i].pid] = i;
  }
  // An open read in an earlier step and not yet confirmed is the next
  // exec's to take, unless the pid was forked anew since.
  std::unordered_set<uint32_t> forked, forked_late, pending_taken;
  const auto take_pending = [&](uint32_t pid) {
    return !forked.contains(pid) && processes_.exec_pending(pid) && pending_taken.insert(pid).second;
  };

  for (size_t i = 0; i < procs.size(); ++i) {
    const ProcRecord& p = procs[i];
    const bool late = p.at_ns > read_ns;
    const auto found = marks.find(p.pid);
    Marks* m = found == marks.end() ? nullptr : &found->second;
    if (late) out[i].after = files.size();
    switch (p.kind) {
      case ProcRecord::Kind::Fork:
        forked.insert(p.pid);
        if (late) {
          forked_late.insert(p.pid);
          if (m) m->paired = m->exec_opens.size();  // none of the read is this process's
        }
        break;
      case ProcRecord::Kind::Exec:
        if (late) {
          if (forked_late.contains(p.pid)) break;
          // It may have opened its program within the read, as the
          // process's last open there.
          if (m && m->paired < m->exec_opens.size()) {
            m->paired = m->exec_opens.size();
            out[i].paired = true;
          } else {
            out[i].paired = take_pending(p.pid);
          }
        } else if (take_pending(p.pid)) {
          out[i].paired = true;
        } else if (m && m->paired < m->exec_opens.size()) {
          out[i] = Place{m->exec_opens[m->paired++] + 1, true};
        }
        // Otherwise its open is not read yet, or never will be (a program
        // on a filesystem not watched): the exec goes first, so that no
        // event made after it can carry the image it replaced.
        break;
      case ProcRecord::Kind::Exit:
        if (late || !m) break;
        if (const auto again = last_fork.find(p.pid); again != last_fork.end() && again->second > i) break;
        out[i].after = m->end;
        break;
    }
  }
  return out;
}

void Pipeline::process(std::vector<FileRecord>& files, const std::vector<ProcRecord>& procs, Clock::time_point now,
                       bool drained, std::string& out, std::optional<Clock::time_point> files_read) {
  now_ = now;
  out_ = &out;
  processes_.begin_step(now);
  if (!drained) paths_.note_behind(now);

  // Behind a backlog, an exec of a process already gone from /proc waits
  // for the file event that names its executable.
  std::vector<ProcRecord> todo = std::exchange(deferred_, {});
  const size_t carried = todo.size();
  todo.insert(todo.end(), procs.begin(), procs.end());
  const std::vector<Place> where = places(files, todo, files_read);
  for (const ProcRecord& p : todo) {
    if (p.kind == ProcRecord::Kind::Exit) processes_.exiting(p.pid);
  }

  // A held exec whose pid is forked anew has waited long enough: its
  // process is gone, and what comes next belongs to another.
  std::unordered_set<uint32_t> reused;
  for (size_t i = carried; i < todo.size(); ++i) {
    if (todo[i].kind == ProcRecord::Kind::Fork) reused.insert(todo[i].pid);
  }
  size_t next = 0;
  std::unordered_set<uint32_t> waiting;
  for (size_t i = 0; i < todo.size(); ++i) {
    const ProcRecord& p = todo[i];
    if (p.kind != ProcRecord::Kind::Fork && waiting.contains(p.pid)) {
      deferred_.push_back(p);
      continue;
    }
    for (; next < where[i].after; ++next) take(files[next]);
    if (!apply(p, where[i].paired, i < carried && (drained || reused.contains(p.pid)))) {
      deferred_.push_back(p);
      waiting.insert(p.pid);
    }
  }
  for (; next < files.size(); ++next) take(files[next]);
  files.clear();
  out_ = nullptr;
  processes_.sweep(now);
}

void Pipeline::take(FileRecord& r) {
  if (r.kind == FileKind::Exec) {
    if (is_elf_interpreter(r.at.name)) return;
    const std::optional<std::string> dir = paths_.folder(r.at.dir);
    processes_.opened_for_exec(r.pid, dir ? join_path(*dir, r.at.name) : std::string(), now_);
    return;
  }
  // Fixed now: the event may wait for its folder while the process moves on.
  r.exe = processes_.image(r.pid);
  paths_.submit(std::move(r), now_);
}

bool Pipeline::apply(const ProcRecord& p, bool paired, bool last_chance) {
  switch (p.kind) {
    case ProcRecord::Kind::Fork: {
      const ProcessFacts parent = processes_.facts(p.parent, now_);
      const std::string parent_image = processes_.image(p.parent);
      const ProcessFacts& child = processes_.forked(p.parent, p.pid, now_);
      if (selection_.fork && !own(parent)) {
        append_fork(*out_, object(p.pid, child), object(p.parent, parent, parent_image));
      }
      return true;
    }
    case ProcRecord::Kind::Exec: {
      const ProcessFacts* known = processes_.peek(p.pid);
      const ProcessObject before = object(p.pid, known ? *known : ProcessFacts{});
      const std::optional<ProcessCache::Image> image = processes_.executed(p.pid, now_, paired, last_chance);
      if (!image) return false;
      if (selection_.exec && !own(image->facts)) append_exec(*out_, object(p.pid, image->facts), image->args, before);
      return true;
    }
    case ProcRecord::Kind::Exit: {
      const std::string image = processes_.image(p.pid);
      const ProcessFacts& f = processes_.exited(p.pid, now_);
      if (selection_.exit && !own(f)) append_exit(*out_, object(p.pid, f, image));
      return true;
    }
  }
  return true;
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
    case FileKind::Create: append_create(*out_, at_dir, r.at.name, process); break;
    case FileKind::Rename:
      append_rename(*out_, join_path(at_dir, r.at.name), to_dir, r.to.name, process, r.is_dir);
      break;
    case FileKind::Delete: append_unlink(*out_, join_path(at_dir, r.at.name), process, r.is_dir); break;
    case FileKind::Exec: break;
  }
}

}  // namespace quellmark::linux_sensor

// Throughput of the eslogger line parser on lines shaped like eslogger's own
// (audit tokens, code-signing data, stat blocks, time stamps: the bulk of
// every line is what the parser skips), beside a plain nlohmann::json parse
// of the same lines that looks up the same keys, as the baseline.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/sensor/eslogger_parse.h"

namespace {

// Builds an audit-token object for `pid`; the doubled braces are fmt escapes that come out as
// literal braces, and pidversion is derived as pid % 7 + 1, so pid 41005 gives 41005 % 7 = 6 and a
// pidversion of 7.
std::string audit_token(uint32_t pid) {
  return fmt::format(
      R"({{"asid":100012,"auid":501,"egid":20,"euid":501,"pid":{},"pidversion":{},"rgid":20,"ruid":501}})", pid,
      pid % 7 + 1);
}

// Builds the stat block of a file; only the inode, the mode and a size of ino % 65536 vary, so
// inode 70000 gets a size of 4464.
std::string stat_block(uint64_t ino, unsigned mode) {
  return fmt::format(
      R"({{"st_atimespec":"2026-03-02T09:14:21.000000000Z","st_birthtimespec":"2026-02-27T17:02:11.000000000Z",)"
      R"("st_blksize":4096,"st_blocks":8,"st_ctimespec":"2026-03-02T09:14:20.000000000Z","st_dev":16777232,"st_flags":0,)"
      R"("st_gen":0,"st_gid":20,"st_ino":{},"st_mode":{},"st_mtimespec":"2026-03-02T09:14:20.000000000Z","st_nlink":1,)"
      R"("st_rdev":0,"st_size":{},"st_uid":501}})",
      ino, mode, ino % 65536);
}

// Wraps a path and its stat block as one file object. The path is pasted in without escaping, so
// it must hold no quote or backslash for the line to stay valid JSON.
std::string file(const std::string& path, uint64_t ino, unsigned mode = 33188) {
  return fmt::format(R"({{"path":"{}","path_truncated":false,"stat":{}}})", path, stat_block(ino, mode));
}

// Builds a process object. `ppid` fills group_id, original_ppid and ppid alike. The executable's
// inode is pid * 31, with 31ull so the product is 64-bit; pid 41000 gives 1271000.
std::string process(uint32_t pid, uint32_t ppid, const char* exe, const char* signing_id) {
  return fmt::format(
      R"({{"audit_token":{},"cdhash":"8F2C1A9D0E7B44C3A1D95E0B3C7F6A2E19D4B8C0","codesigning_flags":570522385,)"
      R"("cs_validation_category":1,"executable":{},"group_id":{},"is_es_client":false,"is_platform_binary":true,)"
      R"("original_ppid":{},"parent_audit_token":{},"ppid":{},"responsible_audit_token":{},"session_id":40002,)"
      R"("signing_id":"{}","start_time":"2026-03-02T09:14:19.482113Z","team_id":null,"tty":null}})",
      audit_token(pid), file(exe, pid * 31ull, 33261), ppid, ppid, audit_token(ppid), ppid, audit_token(40110),
      signing_id);
}

// Wraps one event body under its type key inside a full line. The counters all move with `seq`:
// for seq 5, global_seq_num is 884205, seq_num 3105 and the time's fraction reads 000005512,
// because seq % 1000000 is zero-padded to six digits.
std::string line(uint64_t seq, const std::string& type, int event_num, const std::string& proc,
                 const std::string& body) {
  return fmt::format(
      R"({{"action":{{"result":{{"result":{{"auth":0}},"result_type":0}}}},"action_type":1,"event":{{"{}":{}}},)"
      R"("event_type":{},"global_seq_num":{},"mach_time":{},"process":{},"schema_version":1,"seq_num":{},)"
      R"("thread":{{"thread_id":5123370}},"time":"2026-03-02T09:14:21.{:06}512Z","version":7}})",
      type, body, event_num, 884200 + seq, 2815537120931 + seq * 4113, proc, 3100 + seq, seq % 1000000);
}

// A storm of deletions with the renames, creations and process churn that
// come with it.
std::vector<std::string> corpus() {
  std::vector<std::string> lines;
  const std::string dir = "/Users/dev/work/monorepo/packages/web-client/node_modules/.cache/babel-loader";
  // Makes 2000 lines, cycling by i % 10: four unlinks, two renames, then one create, exec, fork
  // and exit in each ten.
  for (uint64_t i = 0; i < 2000; ++i) {
    // The rm pids cycle through 300 values from 41000, so pid 41000 is sometimes rm and is also
    // the zsh parent of the exec and fork lines.
    const uint32_t pid = 41000 + static_cast<uint32_t>(i % 300);
    const std::string rm = process(pid, 41000, "/bin/rm", "com.apple.rm");
    // Spreads the files over 97 subfolders named in hex; i = 1234 gives 1234 % 97 = 70, so the
    // path is .../46/module-1234.json.
    const std::string path = fmt::format("{}/{:x}/module-{}.json", dir, i % 97, i);
    switch (i % 10) {
      case 0:
      case 1:
      case 2:
      case 3:
        lines.push_back(line(i, "unlink", 32, rm,
                             fmt::format(R"({{"parent_dir":{},"target":{}}})", file(dir, i, 16877), file(path, i))));
        break;
      // A rename to a new path, whose destination folder is the Trash.
      case 4:
        lines.push_back(line(
            i, "rename", 25, rm,
            fmt::format(
                R"({{"destination":{{"new_path":{{"dir":{},"filename":"module-{}.json"}}}},"destination_type":1,"source":{}}})",
                file("/Users/dev/.Trash", 77, 16877), i, file(path, i))));
        break;
      // A rename over an existing file, path + ".old", instead of to a new path.
      case 5:
        lines.push_back(line(i, "rename", 25, rm,
                             fmt::format(R"({{"destination":{{"existing_file":{}}},"destination_type":0,"source":{}}})",
                                         file(path + ".old", i + 1), file(path, i))));
        break;
      case 6:
        lines.push_back(line(
            i, "create", 13, rm,
            fmt::format(
                R"({{"acl":null,"destination":{{"new_path":{{"dir":{},"filename":"module-{}.json","mode":420}}}},"destination_type":1}})",
                file(dir, i, 16877), i)));
        break;
      case 7:
        // An exec line comes from zsh, and its target is the rm process object, not a file.
        lines.push_back(
            line(i, "exec", 9, process(41000, 40990, "/bin/zsh", "com.apple.zsh"),
                 fmt::format(R"({{"args":["rm","-rf","{}"],"cwd":{},"dyld_exec_path":"/bin/rm","image_cpusubtype":3,)"
                             R"("image_cputype":16777223,"last_fd":2,"script":null,"target":{}}})",
                             path, file(dir, i, 16877), rm)));
        break;
      case 8:
        lines.push_back(line(i, "fork", 11, process(41000, 40990, "/bin/zsh", "com.apple.zsh"),
                             fmt::format(R"({{"child":{}}})", rm)));
        break;
      default: lines.push_back(line(i, "exit", 14, rm, R"({"stat":0})"));
    }
  }
  return lines;
}

// Built once on first call as a function-local static, so the corpus is made before any timed loop
// reads it, and both benchmarks share the same lines.
const std::vector<std::string>& lines() {
  static const std::vector<std::string> all = corpus();
  return all;
}

// Each iteration parses one line, wrapping back to the first after the last. Bytes and items are
// counted so the library can report throughput per second for both parsers alike.
template <typename ParseOne>
void run(benchmark::State& state, ParseOne parse_one) {
  const auto& all = lines();
  size_t i = 0, bytes = 0, items = 0;
  for (auto _ : state) {
    const std::string& l = all[i];
    benchmark::DoNotOptimize(parse_one(l));
    bytes += l.size();
    ++items;
    if (++i == all.size()) i = 0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(static_cast<int64_t>(items));
}

void BM_ParseLine(benchmark::State& state) {
  // Only whether a line parses is kept, so the result stays a bool that DoNotOptimize can hold.
  run(state, [](const std::string& l) { return quellmark::eslogger::parse_line(l, 1700000000000).has_value(); });
}

// Yields the length of a file object's "path" string, or 0 when the value is not an object or has
// no string path; get_ref reads the string in place.
size_t path_of(const nlohmann::json& file) {
  if (!file.is_object()) return 0;
  const auto p = file.find("path");
  return p != file.end() && p->is_string() ? p->get_ref<const std::string&>().size() : 0;
}

// Sums the pids and the executable path length only so the lookups have a result to keep.
// Non-negative JSON integers are stored as unsigned by nlohmann, which is why is_number_unsigned
// matches them.
size_t process_of(const nlohmann::json& proc) {
  if (!proc.is_object()) return 0;
  size_t n = 0;
  if (const auto t = proc.find("audit_token"); t != proc.end() && t->is_object()) {
    if (const auto pid = t->find("pid"); pid != t->end() && pid->is_number_unsigned()) n += pid->get<uint64_t>();
  }
  for (const char* key : {"pid", "ppid", "group_id"}) {
    if (const auto v = proc.find(key); v != proc.end() && v->is_number_unsigned()) n += v->get<uint64_t>();
  }
  if (const auto exe = proc.find("executable"); exe != proc.end()) n += path_of(*exe);
  return n;
}

// The same lookups as the parser makes, on nlohmann's document.
size_t nlohmann_lookup(const std::string& l) {
  // With no callback and exceptions off, a malformed line gives a discarded value instead of
  // throwing, and it counts as 0.
  const auto doc = nlohmann::json::parse(l, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return 0;
  const auto event = doc.find("event");
  if (event == doc.end() || !event->is_object() || event->empty()) return 0;
  // Each line's "event" object holds a single key, the event type, so its first member is that
  // type and its body.
  const auto& [type, body] = *event->items().begin();
  size_t n = type.size();
  if (const auto proc = doc.find("process"); proc != doc.end()) n += process_of(*proc);
  if (!body.is_object()) return n;
  // "target" is a file for unlink but a process for exec, so both readers run on it and the one
  // that does not fit adds 0; only "child", the sole key starting with 'c', is always a process.
  for (const char* key : {"target", "source", "child"}) {
    if (const auto v = body.find(key); v != body.end())
      n += key[0] == 'c' ? process_of(*v) : path_of(*v) + process_of(*v);
  }
  // A destination holds either "existing_file" or a "new_path" made of a folder object and a bare
  // file name.
  if (const auto d = body.find("destination"); d != body.end() && d->is_object()) {
    if (const auto e = d->find("existing_file"); e != d->end()) n += path_of(*e);
    if (const auto np = d->find("new_path"); np != d->end() && np->is_object()) {
      if (const auto dir = np->find("dir"); dir != np->end()) n += path_of(*dir);
      if (const auto f = np->find("filename"); f != np->end() && f->is_string())
        n += f->get_ref<const std::string&>().size();
    }
  }
  if (const auto args = body.find("args"); args != body.end() && args->is_array()) {
    for (const auto& a : *args) {
      if (a.is_string()) n += a.get_ref<const std::string&>().size();
    }
  }
  return n;
}

// Runs through the same loop over the same lines, so its per-line and per-byte figures compare
// directly with BM_ParseLine.
void BM_NlohmannBaseline(benchmark::State& state) { run(state, nlohmann_lookup); }

BENCHMARK(BM_ParseLine);
BENCHMARK(BM_NlohmannBaseline);

}  // namespace

BENCHMARK_MAIN();

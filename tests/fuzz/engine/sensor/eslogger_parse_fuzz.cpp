// The sensor's lines carry names that any program on the machine chose, so
// the parser must take any bytes: no crash, no read past the line, and the
// same answer whatever line came before.
#include "engine/sensor/eslogger_parse.h"
#include "tests/fuzz/check.h"

namespace {

constexpr std::string_view kOtherLine =
    R"({"event":{"unlink":{"target":{"path":"/w/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/u/v/w/x/y/z"}}},)"
    R"("process":{"audit_token":{"pid":42},"ppid":1,"group_id":42,"executable":{"path":"/bin/rm"}}})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quellmark;
  const std::string_view line = fuzz::text_of(data, size);
  const std::optional<SensorEvent> first = eslogger::parse_line(line, 7);
  if (first) (void)to_text(*first);
  // The parser keeps a buffer and a document per thread between lines:
  // nothing of another line may show through.
  fuzz::check(eslogger::parse_line(kOtherLine, 7).has_value(), "the fixed line parses");
  fuzz::check(eslogger::parse_line(line, 7) == first, "a line means the same after another line");
  return 0;
}

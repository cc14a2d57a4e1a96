/*
 * Rewrites the protected list under [scope] in config.toml text and leaves every other byte as it
 * was written. Scanner walks the text once and records the byte offsets of keys, values, array
 * elements and table headers in a Document; edit uses these to choose a place and splices the new
 * array in. withProtected then reads the old and the new text with the engine's Policy::from_toml
 * and accepts the edit only if it reads back as the written list. readConfigText and startingList
 * supply the list to edit, and the sameFolder helpers add to it or remove from it.
 */
#include "app/core/config_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include "app/core/texts.h"
#include "core/paths.h"
#include "core/policy.h"

namespace quellmark::app {

namespace {

// ---------------------------------------------------------------------------
// A scan of the TOML text that records where every key, value and table
// header stands. It follows TOML's lexical rules (four kinds of string,
// comments, nested arrays and inline tables, CR LF line ends) but checks no
// more than it needs to find its way: the engine's own reader judges the
// edited text afterwards.

struct ScanError {
  // Byte offset into the scanned text where scanning stopped.
  std::size_t at;
  std::string what;
};

struct KeyValue {
  std::vector<std::string> path;  // from the document root, table header included
  std::size_t tableDepth = 0;     // how many leading components the header gave
  // True for keys written inside an inline table; edit only rewrites such keys' values, never
  // their whole line.
  bool inInline = false;
  // Offset of the first byte of the line that holds the key, used to rewrite or insert whole
  // lines.
  std::size_t lineStart = 0;
  std::size_t keyStart = 0;
  std::size_t keyEnd = 0;
  // The value's span, from its first byte to just past its last; this includes the brackets of an
  // array or an inline table.
  std::size_t valueStart = 0;
  std::size_t valueEnd = 0;
  char kind = 's';             // '[' array, '{' inline table, 's' any other value
  std::size_t innerStart = 0;  // just after the opening bracket of an array or inline table
  // Stays true unless an inline table is found to hold at least one key.
  bool emptyInline = true;
  std::vector<std::pair<std::size_t, std::size_t>> elements;  // of an array
};

struct Header {
  std::vector<std::string> path;
  bool arrayOfTables = false;
  std::size_t lineEnd = 0;  // before the line end of the header's line (its comment included)
};

struct Document {
  std::vector<KeyValue> keys;  // in the order of their keys in the text
  std::vector<Header> headers;
};

bool is_bare(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  Document scan() {
    // A UTF-8 byte order mark at the start is skipped so the first key or header is seen.
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    std::vector<std::string> table;
    while (true) {
      skip_blanks();
      if (eof()) break;
      if (peek() == '#') {
        skip_comment();
      } else if (at_newline()) {
        skip_newline();
      } else if (peek() == '[') {
        table = header();
      } else {
        key_value(table, table.size(), false);
        end_of_line();
      }
    }
    // Keys inside an inline table are stored before the key that holds them, because key_value
    // records its key only once the value has been scanned. Sorting by keyStart puts them back in
    // the order of the text; the sort is stable, so equal starts keep their order.
    std::stable_sort(doc_.keys.begin(), doc_.keys.end(),
                     [](const KeyValue& a, const KeyValue& b) { return a.keyStart < b.keyStart; });
    return std::move(doc_);
  }

 private:
  bool eof() const { return i_ >= s_.size(); }
  // Returns '\0' past the end, so lookahead needs no bounds checks.
  char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  bool looking_at(std::string_view what) const { return s_.substr(i_).starts_with(what); }
  // Every scan error leaves through this throw, which carries the current offset; withProtected
  // turns that offset into a line and a column.
  [[noreturn]] void fail(std::string what) const { throw ScanError{i_, std::move(what)}; }

  void skip_blanks() {
    while (peek() == ' ' || peek() == '\t') ++i_;
  }
  bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
  // Called only when at_newline holds, so a CR here always comes before an LF: two bytes, else
  // one.
  void skip_newline() { i_ += peek() == '\r' ? 2 : 1; }
  void skip_comment() {
    while (!eof() && !at_newline()) ++i_;
  }
  // White space, comments and line ends, as allowed between array items.
  void skip_space() {
    while (true) {
      skip_blanks();
      if (peek() == '#') {
        skip_comment();
      } else if (at_newline()) {
        skip_newline();
      } else {
        return;
      }
    }
  }
  void end_of_line() {
    skip_blanks();
    if (peek() == '#') skip_comment();
    if (eof()) return;
    if (!at_newline()) fail("expected the end of the line");
    skip_newline();
  }

  std::vector<std::string> header() {
    const bool array_of_tables = peek(1) == '[';
    i_ += array_of_tables ? 2 : 1;
    Header h;
    h.path = key();
    if (peek() != ']') fail("expected ] to close a table header");
    ++i_;
    if (array_of_tables) {
      if (peek() != ']') fail("expected ]] to close an array-of-tables header");
      ++i_;
    }
    h.arrayOfTables = array_of_tables;
    skip_blanks();
    if (peek() == '#') skip_comment();
    // The offset is taken before the line end, so text inserted here stands after the header and
    // its comment but before the line break.
    h.lineEnd = i_;
    if (!eof()) {
      if (!at_newline()) fail("expected the end of the line after a table header");
      skip_newline();
    }
    std::vector<std::string> table = h.path;
    // Keys under [[x]] belong to one element of x, never to x itself.
    if (array_of_tables) table.emplace_back();
    doc_.headers.push_back(std::move(h));
    return table;
  }

  // A dotted key; blanks around the dots and after the key are consumed.
  std::vector<std::string> key() {
    std::vector<std::string> parts;
    while (true) {
      skip_blanks();
      parts.push_back(key_part());
      // Recorded before trailing blanks are skipped, so key_end_ marks the end of the last key
      // part itself.
      key_end_ = i_;
      skip_blanks();
      if (peek() != '.') return parts;
      ++i_;
    }
  }

  std::string key_part() {
    std::string out;
    if (looking_at("\"\"\"") || looking_at("'''")) fail("a key cannot be a multi-line string");
    if (peek() == '"') {
      basic_string(&out);
    } else if (peek() == '\'') {
      literal_string(&out);
    } else {
      const std::size_t start = i_;
      while (is_bare(peek())) ++i_;
      if (i_ == start) fail("expected a key");
      out = s_.substr(start, i_ - start);
    }
    return out;
  }

  void key_value(const std::vector<std::string>& table, std::size_t depth, bool in_inline) {
    skip_blanks();
    KeyValue kv;
    kv.keyStart = i_;
    kv.tableDepth = depth;
    kv.inInline = in_inline;
    // Looks back from the key for the previous line feed; with none, the line starts at offset 0.
    const std::size_t nl = i_ == 0 ? std::string_view::npos : s_.rfind('\n', i_ - 1);
    kv.lineStart = nl == std::string_view::npos ? 0 : nl + 1;
    kv.path = table;
    // The dotted key's parts are appended to the table path, so "a.b = 1" under [scope] gives the
    // path scope, a, b.
    for (auto& part : key()) kv.path.push_back(std::move(part));
    kv.keyEnd = key_end_;
    if (peek() != '=') fail("expected = after a key");
    ++i_;
    skip_blanks();
    kv.valueStart = i_;
    value(&kv, kv.path);
    kv.valueEnd = i_;
    doc_.keys.push_back(std::move(kv));
  }

  void value(KeyValue* kv, const std::vector<std::string>& path) {
    if (looking_at("\"\"\"")) {
      multiline_string('"');
    } else if (looking_at("'''")) {
      multiline_string('\'');
    } else if (peek() == '"') {
      basic_string(nullptr);
    } else if (peek() == '\'') {
      literal_string(nullptr);
    } else if (peek() == '[') {
      array(kv, path);
    } else if (peek() == '{') {
      inline_table(kv, path);
    } else {
      scalar();
    }
  }

  void array(KeyValue* kv, const std::vector<std::string>& path) {
    ++i_;
    if (kv) {
      kv->kind = '[';
      kv->innerStart = i_;
    }
    std::vector<std::string> element_path = path;
    // The empty component keeps inline tables nested in array elements from looking like keys of
    // the enclosing table.
    element_path.emplace_back();  // an element is no key of the table
    while (true) {
      skip_space();
      if (peek() == ']') break;
      const std::size_t start = i_;
      value(nullptr, element_path);
      if (kv) kv->elements.emplace_back(start, i_);
      skip_space();
      if (peek() == ',') {
        ++i_;
      } else if (peek() != ']') {
        fail("expected , or ] in an array");
      }
    }
    ++i_;
  }

  void inline_table(KeyValue* kv, const std::vector<std::string>& path) {
    ++i_;
    if (kv) {
      kv->kind = '{';
      kv->innerStart = i_;
    }
    while (true) {
      skip_space();
      if (peek() == '}') break;
      if (eof()) fail("unterminated inline table");
      // Keys of an inline table get the full path of the inline table's own key as their table
      // depth, and are marked as inline.
      key_value(path, path.size(), true);
      if (kv) kv->emptyInline = false;
      skip_space();
      if (peek() == ',') {
        ++i_;
      } else if (peek() != '}') {
        fail("expected , or } in an inline table");
      }
    }
    ++i_;
  }

  // A single-line basic string; its decoded text goes to `out` when given.
  void basic_string(std::string* out) {
    ++i_;
    while (true) {
      if (eof() || at_newline()) fail("unterminated string");
      const char c = peek();
      if (c == '"') {
        ++i_;
        return;
      }
      if (c != '\\') {
        if (out) *out += c;
        ++i_;
        continue;
      }
      ++i_;
      const char e = peek();
      ++i_;
      // Pairs of an escape letter and the character it stands for; the letter must be at an even
      // index, so a match on a decoded character (odd index) is not taken as an escape. For
      // example 'n' is found at index 4 and gives the line feed at index 5.
      std::string_view simple = "b\bt\tn\nf\fr\re\x1b\"\"\\\\";
      if (const auto k = simple.find(e); k != std::string_view::npos && k % 2 == 0) {
        if (out) *out += simple[k + 1];
      } else if (e == 'u' || e == 'U') {
        const std::size_t digits = e == 'u' ? 4 : 8;
        std::uint32_t cp = 0;
        for (std::size_t d = 0; d < digits; ++d, ++i_) {
          const char h = peek();
          int v;
          if (is_digit(h)) v = h - '0';
          else if (h >= 'a' && h <= 'f') v = h - 'a' + 10;
          else if (h >= 'A' && h <= 'F') v = h - 'A' + 10;
          else fail("bad unicode escape");
          cp = cp * 16 + static_cast<std::uint32_t>(v);
        }
        // Anything above the last Unicode code point, and the surrogate range, cannot be written
        // as UTF-8 text.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail("unicode escape out of range");
        if (out) append_utf8(*out, cp);
      } else {
        fail("unknown escape in a string");
      }
    }
  }

  void literal_string(std::string* out) {
    ++i_;
    while (true) {
      if (eof() || at_newline()) fail("unterminated string");
      if (peek() == '\'') {
        ++i_;
        return;
      }
      if (out) *out += peek();
      ++i_;
    }
  }

  // Up to two quotes may stand right before the closing three, as content.
  void multiline_string(char quote) {
    i_ += 3;
    while (true) {
      if (eof()) fail("unterminated multi-line string");
      // A backslash and whatever follows it are stepped over together, so an escaped quote cannot
      // close a basic multi-line string.
      if (quote == '"' && peek() == '\\') {
        i_ += 2;
        continue;
      }
      if (peek() == quote && peek(1) == quote && peek(2) == quote) {
        std::size_t run = 0;
        while (peek(run) == quote) ++run;
        // Three quotes close the string and at most two more can be content, so a run of six or
        // more cannot be placed.
        if (run > 5) fail("too many quotes at the end of a multi-line string");
        i_ += run;
        return;
      }
      ++i_;
    }
  }

  // Numbers, booleans, dates and times. A date may be followed by a blank
  // and a time ("1979-05-27 07:32:00").
  void scalar() {
    const std::size_t start = i_;
    auto stop = [&] { return eof() || std::string_view(" \t,]}#\r\n").find(peek()) != std::string_view::npos; };
    while (!stop()) ++i_;
    const std::string_view token = s_.substr(start, i_ - start);
    // A token shaped like YYYY-MM-DD, for example "1979-05-27", may take a following blank and a
    // time as part of the same value.
    const bool is_date = token.size() == 10 && is_digit(token[0]) && token[4] == '-' && token[7] == '-';
    if (is_date && peek() == ' ' && is_digit(peek(1))) {
      ++i_;
      while (!stop()) ++i_;
    }
    if (i_ == start) fail("expected a value");
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t key_end_ = 0;
  Document doc_;
};

// ---------------------------------------------------------------------------

bool is_utf8(std::string_view text) {
  if (text.empty()) return true;
  UErrorCode err = U_ZERO_ERROR;
  int32_t length = 0;
  // ICU takes an int32_t length; longer text is reported as not UTF-8.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  // With no output buffer this only checks the input: valid UTF-8 leaves U_BUFFER_OVERFLOW_ERROR
  // or success, and invalid bytes set another error.
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &err);
  return err == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(err);
}

// For messages only: invalid bytes shown as U+FFFD.
std::string lossy(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))).toUTF8String(out);
  return out;
}

std::string_view line_end_of(std::string_view text) {
  const auto nl = text.find('\n');
  // Only the first line is tested: text whose first line feed follows a CR is taken as CR LF
  // throughout, and text with no line feed at all as LF.
  return nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t at) {
  at = std::min(at, text.size());
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + at, '\n'));
  const auto nl = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
  return {line, at - (nl == std::string_view::npos ? 0 : nl + 1) + 1};
}

// The engine reader's report in one line: its position line and its message.
std::string one_line(const std::string& report) {
  const auto first_end = report.find('\n');
  if (first_end == std::string::npos) return report;
  std::string_view rest(report);
  while (rest.ends_with('\n')) rest.remove_suffix(1);
  const auto last_start = rest.rfind('\n');
  // Joins the report's first line with its last non-empty line, dropping any lines between them.
  return fmt::format("{}: {}", report.substr(0, first_end), rest.substr(last_start + 1));
}

std::string written_form(std::string_view folder, std::string_view home) { return displayPath(folder, home); }

std::string splice(std::string_view text, std::size_t from, std::size_t to, std::string_view with) {
  std::string out;
  out.reserve(text.size() + with.size());
  out.append(text.substr(0, from));
  out.append(with);
  out.append(text.substr(to));
  return out;
}

bool is_blank_run(std::string_view text) { return text.find_first_not_of(" \t") == std::string_view::npos; }

const std::vector<std::string> kScope = {"scope"};
const std::vector<std::string> kScopeProtected = {"scope", "protected"};

std::string edit(std::string_view text, const Document& doc, const std::string& array, std::string_view eol) {
  const std::string block = "protected = " + array;

  // An existing value is replaced; written the usual way, as a line of its
  // own under [scope], the whole line is rewritten from its start.
  for (const KeyValue& kv : doc.keys) {
    if (kv.path != kScopeProtected) continue;
    // Only a bare "protected" key with nothing but blanks before it on its line counts as a line
    // of its own; quoted, dotted or inline forms keep their key and only the value changes.
    const bool plain_line = !kv.inInline && kv.tableDepth == 1 &&
                            text.substr(kv.keyStart, kv.keyEnd - kv.keyStart) == "protected" &&
                            is_blank_run(text.substr(kv.lineStart, kv.keyStart - kv.lineStart));
    // Rewriting from the line's start also drops the key's indentation and the blanks around its
    // equals sign.
    if (plain_line) return splice(text, kv.lineStart, kv.valueEnd, block);
    return splice(text, kv.valueStart, kv.valueEnd, array);
  }

  // Otherwise the key joins the scope table, wherever and however it is written.
  for (const Header& h : doc.headers) {
    // The new key goes on its own line just after the [scope] header line; an array-of-tables
    // [[scope]] is never used.
    if (h.path == kScope && !h.arrayOfTables) return splice(text, h.lineEnd, h.lineEnd, std::string(eol) + block);
  }
  for (const KeyValue& kv : doc.keys) {
    if (kv.path != kScope || kv.inInline || kv.tableDepth != 0) continue;
    if (kv.kind == '{') {
      // An empty inline table "{}" becomes "{ protected = [...] }", with the closing brace kept
      // from the text.
      if (kv.emptyInline) return splice(text, kv.innerStart, kv.valueEnd - 1, " " + block + " ");
      // A non-empty inline table gets the key as its first entry, followed by a comma.
      return splice(text, kv.innerStart, kv.innerStart, " " + block + ",");
    }
    if (kv.kind == '[') {
      // The array form lists the table's keys in order; protected is the first.
      if (!kv.elements.empty()) return splice(text, kv.elements[0].first, kv.elements[0].second, array);
      // The span from just inside the brackets up to the closing bracket is replaced, so "[]"
      // becomes "[" + array + "]".
      return splice(text, kv.innerStart, kv.valueEnd - 1, array);
    }
  }
  for (const KeyValue& kv : doc.keys) {
    // A root dotted key such as "scope.x = 1" means the scope table exists without a header; a
    // dotted line for protected is inserted above that key's line.
    if (kv.tableDepth == 0 && !kv.inInline && kv.path.size() > 1 && kv.path[0] == "scope") {
      return splice(text, kv.lineStart, kv.lineStart, fmt::format("scope.protected = {}{}", array, eol));
    }
  }

  // With no scope table anywhere, a new [scope] table is appended after a blank line; text lacking
  // a final line end gets one first, and empty text gets no blank line.
  std::string out(text);
  if (!out.empty()) {
    if (!out.ends_with('\n')) out += eol;
    out += eol;
  }
  out += fmt::format("[scope]{}{}{}", eol, block, eol);
  return out;
}

}  // namespace

std::string configPath(std::string_view home) { return paths::join(home, ".quellmark/config.toml"); }

Result<std::optional<std::string>> readConfigText(const std::string& path) {
  // O_NONBLOCK: a FIFO planted in place of the file must not hang the app.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // A missing file is no error: the empty optional lets startingList fall back to the policy
    // defaults.
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(Error::last_os().context("reading {}", path));
  }
  struct stat st {};
  // A directory, FIFO or device at the path is refused here, before any read could block or return
  // nonsense.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("{} is not a regular file", path);
  }
  std::string text;
  char buf[16384];
  int err = 0;
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The read error is kept so the descriptor can be closed before the error is reported.
    if (n < 0) err = errno;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (err != 0) return fail(Error::os(err).context("reading {}", path));
  if (!is_utf8(text)) return fail("{} is not UTF-8 text", path);
  return std::optional<std::string>(std::move(text));
}

Result<std::string> protectedArray(const std::vector<std::string>& folders, std::string_view home,
                                   std::string_view eol) {
  // An empty list stays on one line; any other list puts one folder per line, indented, using the
  // text's own line end.
  if (folders.empty()) return std::string("[]");
  std::string out = fmt::format("[{}", eol);
  for (const std::string& folder : folders) {
    if (!is_utf8(folder)) return fail("the folder {} cannot be written: its name is not UTF-8", lossy(folder));
    out += "    \"";
    for (const char c : written_form(folder, home)) {
      const auto b = static_cast<unsigned char>(c);
      if (c == '"') out += "\\\"";
      else if (c == '\\') out += "\\\\";
      else if (b < 0x20 || b == 0x7F) out += fmt::format("\\u{:04X}", b);
      else out += c;
    }
    // Each item carries a trailing comma, which TOML allows in arrays.
    out += fmt::format("\",{}", eol);
  }
  out += "]";
  return out;
}

Result<std::string> withProtected(std::string_view text, const std::vector<std::string>& folders,
                                  std::string_view home) {
  const std::string_view eol = line_end_of(text);
  auto array = protectedArray(folders, home, eol);
  if (!array) return fail(array.error());

  Document doc;
  try {
    doc = Scanner(text).scan();
  } catch (const ScanError& e) {
    const auto [line, column] = line_and_column(text, e.at);
    return fail("config.toml cannot be edited: {} at line {}, column {}", e.what, line, column);
  }
  std::string out = edit(text, doc, *array, eol);

  // The engine reads the file at its next session start; an edit must not be
  // what keeps it from reading the file.
  const auto before = Policy::from_toml(text);
  const auto after = Policy::from_toml(out);
  if (!after) {
    if (!before) return out;  // unreadable already; only the list changed
    return fail("the new list would make config.toml unreadable ({})", one_line(after.error().message()));
  }
  std::vector<std::string> written;
  for (const std::string& folder : folders) written.push_back(written_form(folder, home));
  // The reread list must equal the written forms item for item and in order; otherwise the array
  // ended up somewhere other than scope.protected.
  if (after->scope.protected_ != written) return fail("the folder list could not be placed in [scope] of config.toml");
  return out;
}

Result<std::vector<std::string>> startingList(std::string_view home, const std::optional<DaemonStatus>& status) {
  auto text = readConfigText(configPath(home));
  if (!text) return fail(text.error());
  // No config file means the engine's default folders are the starting list.
  if (!*text) return Policy::defaults().scope.protected_;
  auto policy = Policy::from_toml(**text);
  if (policy) return policy->scope.protected_;
  // An unreadable file falls back to the folders the service last reported, when a status is at
  // hand.
  if (status) return status->protectedRoots;
  return fail("config.toml cannot be read ({}) and the background service has not reported its folders",
              one_line(policy.error().message()));
}

bool sameFolder(std::string_view entry, std::string_view path, std::string_view home) {
  const std::string expanded = policy::expand_home(entry, home);
  // Entries are compared after home expansion first, and then by their resolved real paths; if
  // either path does not resolve, the second test fails.
  if (paths::equal(expanded, path)) return true;
  auto real = [](const std::string& p) -> std::optional<std::string> {
    char* r = ::realpath(p.c_str(), nullptr);
    if (!r) return std::nullopt;
    std::string out(r);
    std::free(r);
    return out;
  };
  const auto a = real(expanded);
  const auto b = real(std::string(path));
  return a && b && paths::equal(*a, *b);
}

std::vector<std::string> withFoldersAdded(std::vector<std::string> list, const std::vector<std::string>& chosen,
                                          std::string_view home) {
  // Each chosen folder is checked against the growing list, so duplicates within chosen are added
  // once, and existing entries keep their place and wording.
  for (const std::string& folder : chosen) {
    const bool listed =
        std::any_of(list.begin(), list.end(), [&](const std::string& e) { return sameFolder(e, folder, home); });
    if (!listed) list.push_back(folder);
  }
  return list;
}

std::vector<std::string> withFolderRemoved(std::vector<std::string> list, std::string_view path,
                                           std::string_view home) {
  // Every entry naming the same folder is removed, including entries written in different forms.
  std::erase_if(list, [&](const std::string& e) { return sameFolder(e, path, home); });
  return list;
}

}  // namespace quellmark::app

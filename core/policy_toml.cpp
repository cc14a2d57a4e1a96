// Reading and writing config.toml. Both directions are written by hand: the
// error texts and the layout `init` writes are fixed, and the reader must
// report the first problem in file order, which a table sorted by key name
// does not give by itself.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/utf8.h"
#include "core/policy.h"

namespace quellmark {

namespace {

// A reading problem and where in the file it lies.
struct Problem {
  std::string message;
  toml::source_region where;
};
using Outcome = std::optional<Problem>;  // nullopt: read fine

std::size_t count_code_points(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

// The report of a problem: position, the offending line with the span
// underlined, then the message.
std::string report(std::string_view text, std::string_view message, const toml::source_region& where) {
  const auto line_no = static_cast<std::size_t>(where.begin.line);
  const auto column = static_cast<std::size_t>(where.begin.column);
  if (line_no == 0 || column == 0) return fmt::format("{}\n", message);

  std::string_view line;
  std::size_t start = 0;
  for (std::size_t n = 1; n <= line_no; ++n) {
    const std::size_t end = text.find('\n', start);
    line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end == std::string_view::npos) {
      if (n < line_no) line = {};
      break;
    }
    start = end + 1;
  }
  if (line.ends_with('\r')) line.remove_suffix(1);

  const std::size_t line_chars = count_code_points(line);
  std::size_t width = 1;
  if (where.end.line == where.begin.line && where.end.column > where.begin.column) {
    width = static_cast<std::size_t>(where.end.column - where.begin.column);
  } else if (where.end.line > where.begin.line && line_chars >= column) {
    width = line_chars - column + 1;
  }
  width = std::max<std::size_t>(1, std::min(width, line_chars >= column ? line_chars - column + 1 : 1));

  const std::string number = std::to_string(line_no);
  const std::string gutter(number.size() + 1, ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}\n", line_no, column, gutter,
                     number, line, gutter, std::string(column, ' '), std::string(width, '^'), message);
}

// A float the way the reader's messages show it: every digit, no exponent,
// and ".0" when it would otherwise look like an integer.
std::string float_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", x);  // shortest form that reads back exactly
  const std::size_t e = s.find('e');
  if (e != std::string::npos) {
    std::string mantissa = s.substr(0, e);
    const int exponent = std::stoi(s.substr(e + 1));
    std::string sign;
    if (mantissa.starts_with('-')) {
      sign = "-";
      mantissa.erase(0, 1);
    }
    const std::size_t dot = mantissa.find('.');
    std::string digits = mantissa;
    if (dot != std::string::npos) digits.erase(dot, 1);
    const long point = static_cast<long>(dot == std::string::npos ? mantissa.size() : dot) + exponent;
    if (point <= 0) {
      s = sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      s = sign + digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
      s = sign + digits.substr(0, static_cast<std::size_t>(point)) + "." +
          digits.substr(static_cast<std::size_t>(point));
    }
  }
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// What was found, for "invalid type" and "invalid value" messages.
std::string found(const toml::node& node) {
  if (const auto* v = node.as_boolean()) return fmt::format("boolean `{}`", v->get());
  if (const auto* v = node.as_integer()) return fmt::format("integer `{}`", v->get());
  if (const auto* v = node.as_floating_point()) return fmt::format("floating point `{}`", float_text(v->get()));
  if (const auto* v = node.as_string()) {
    std::string out = "string ";
    text_form::append_quoted(out, v->get());
    return out;
  }
  if (node.is_array()) return "sequence";
  return "map";  // a table, or a date or time
}

// The TOML name of a value's kind.
std::string_view kind_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return node.as_table()->is_inline() ? "inline table" : "table";
    case toml::node_type::none: break;
  }
  return "value";
}

bool is_date_or_time(const toml::node& node) { return node.is_date() || node.is_time() || node.is_date_time(); }

std::string date_time_text(const toml::node& node) {
  std::ostringstream out;
  if (const auto* d = node.as_date()) out << *d;
  if (const auto* t = node.as_time()) out << *t;
  if (const auto* dt = node.as_date_time()) out << *dt;
  return out.str();
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

Problem invalid_type(const toml::node& node, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", found(node), expected), node.source()};
}

Problem invalid_value(const toml::node& node, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", found(node), expected), node.source()};
}

Outcome read_integer(const toml::node& node, uint64_t max, std::string_view expected, uint64_t& out) {
  const auto* v = node.as_integer();
  if (!v) return invalid_type(node, expected);
  const int64_t n = v->get();
  if (n < 0 || static_cast<uint64_t>(n) > max) return invalid_value(node, expected);
  out = static_cast<uint64_t>(n);
  return std::nullopt;
}

Outcome read_u32(const toml::node& node, uint32_t& out) {
  uint64_t n = 0;
  if (auto problem = read_integer(node, std::numeric_limits<uint32_t>::max(), "u32", n)) return problem;
  out = static_cast<uint32_t>(n);
  return std::nullopt;
}

Outcome read_u64(const toml::node& node, uint64_t& out) {
  return read_integer(node, std::numeric_limits<uint64_t>::max(), "u64", out);
}

Outcome read_usize(const toml::node& node, std::size_t& out) {
  uint64_t n = 0;
  if (auto problem = read_integer(node, std::numeric_limits<std::size_t>::max(), "usize", n)) return problem;
  out = static_cast<std::size_t>(n);
  return std::nullopt;
}

Outcome read_bool(const toml::node& node, bool& out) {
  const auto* v = node.as_boolean();
  if (!v) return invalid_type(node, "a boolean");
  out = v->get();
  return std::nullopt;
}

Outcome read_strings(const toml::node& node, std::vector<std::string>& out) {
  const auto* array = node.as_array();
  if (!array) return invalid_type(node, "a sequence");
  std::vector<std::string> items;
  items.reserve(array->size());
  for (const auto& element : *array) {
    const auto* s = element.as_string();
    if (!s) return invalid_type(element, "a string");
    items.push_back(s->get());
  }
  out = std::move(items);
  return std::nullopt;
}

// One key of a table and how to read its value into the record being built.
struct Field {
  std::string_view key;
  std::function<Outcome(const toml::node&)> read;
};

// A table's entries in the order they stand in the file.
std::vector<std::pair<const toml::key*, const toml::node*>> in_file_order(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [key, value] : table) entries.emplace_back(&key, &value);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return entries;
}

Outcome read_table_keys(const toml::table& table, std::span<const Field> fields) {
  for (const auto& [key, value] : in_file_order(table)) {
    const auto field = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.key == key->str(); });
    if (field == fields.end()) {
      std::vector<std::string_view> names;
      for (const auto& f : fields) names.push_back(f.key);
      return Problem{fmt::format("unknown field `{}`, expected {}", key->str(), expected_names(names)), key->source()};
    }
    if (auto problem = field->read(*value)) return problem;
  }
  return std::nullopt;
}

// A table value may be a table of either kind, or an array whose elements
// stand for the keys in declared order.
Outcome read_struct(const toml::node& node, std::span<const Field> fields, std::string_view struct_name) {
  if (const auto* table = node.as_table()) return read_table_keys(*table, fields);
  if (const auto* array = node.as_array()) {
    const std::size_t n = std::min(array->size(), fields.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (auto problem = fields[i].read(*array->get(i))) return problem;
    }
    return std::nullopt;
  }
  if (is_date_or_time(node)) {
    std::vector<std::string_view> names;
    for (const auto& f : fields) names.push_back(f.key);
    return Problem{fmt::format("unknown field `{}`, expected {}", date_time_text(node), expected_names(names)),
                   node.source()};
  }
  return invalid_type(node, fmt::format("struct {}", struct_name));
}

constexpr std::string_view kModeWords[] = {"observe", "protect"};

Outcome mode_variant(std::string_view word, const toml::source_region& where, Mode& out) {
  if (word == "observe") {
    out = Mode::Observe;
  } else if (word == "protect") {
    out = Mode::Protect;
  } else {
    return Problem{fmt::format("unknown variant `{}`, expected {}", word, expected_names(kModeWords)), where};
  }
  return std::nullopt;
}

// `mode` is a word, or a table holding one of the words with an empty value.
Outcome read_mode(const toml::node& node, Mode& out) {
  if (const auto* s = node.as_string()) return mode_variant(s->get(), node.source(), out);
  const auto* table = node.as_table();
  if (!table) return Problem{"wanted string or table", node.source()};
  if (table->empty()) return Problem{"wanted exactly 1 element, found 0 elements", node.source()};
  if (table->size() > 1) return Problem{"wanted exactly 1 element, more than 1 element", node.source()};
  const auto entry = table->begin();
  const toml::key& key = entry->first;
  const toml::node& value = entry->second;
  Mode mode = Mode::Protect;
  if (auto problem = mode_variant(key.str(), key.source(), mode)) return problem;
  if (const auto* inner = value.as_table()) {
    if (!inner->empty()) return Problem{"expected empty table", value.source()};
  } else if (const auto* array = value.as_array()) {
    if (!array->empty()) {
      const bool of_tables = std::all_of(
          array->begin(), array->end(), [](const toml::node& e) { return e.is_table() && !e.as_table()->is_inline(); });
      return Problem{of_tables ? "expected empty array" : "expected empty table", value.source()};
    }
  } else {
    return Problem{fmt::format("expected table, found {}", kind_name(value)), value.source()};
  }
  out = mode;
  return std::nullopt;
}

Outcome read_policy(const toml::table& root, Policy& p) {
  Thresholds& t = p.thresholds;
  const Field threshold_fields[] = {
      {"window_secs", [&](const toml::node& n) { return read_u64(n, t.window_secs); }},
      {"max_deletes", [&](const toml::node& n) { return read_u32(n, t.max_deletes); }},
      {"max_renames", [&](const toml::node& n) { return read_u32(n, t.max_renames); }},
  };
  Scope& s = p.scope;
  const Field scope_fields[] = {
      {"protected", [&](const toml::node& n) { return read_strings(n, s.protected_); }},
      {"ignore_dir_names", [&](const toml::node& n) { return read_strings(n, s.ignore_dir_names); }},
      {"rebuildable_markers", [&](const toml::node& n) { return read_strings(n, s.rebuildable_markers); }},
      {"ignore_paths", [&](const toml::node& n) { return read_strings(n, s.ignore_paths); }},
  };
  Actors& a = p.actors;
  const Field actor_fields[] = {
      {"agents", [&](const toml::node& n) { return read_strings(n, a.agents); }},
      {"boundaries", [&](const toml::node& n) { return read_strings(n, a.boundaries); }},
      {"trusted", [&](const toml::node& n) { return read_strings(n, a.trusted); }},
      {"git_internal_ok", [&](const toml::node& n) { return read_bool(n, a.git_internal_ok); }},
      {"recoverable_commands", [&](const toml::node& n) { return read_strings(n, a.recoverable_commands); }},
  };
  Snapshots& sn = p.snapshots;
  const Field snapshot_fields[] = {
      {"enabled", [&](const toml::node& n) { return read_bool(n, sn.enabled); }},
      {"interval_mins", [&](const toml::node& n) { return read_u64(n, sn.interval_mins); }},
      {"on_agent_start", [&](const toml::node& n) { return read_bool(n, sn.on_agent_start); }},
      {"min_gap_secs", [&](const toml::node& n) { return read_u64(n, sn.min_gap_secs); }},
      {"keep", [&](const toml::node& n) { return read_usize(n, sn.keep); }},
  };
  const Field top_fields[] = {
      {"mode", [&](const toml::node& n) { return read_mode(n, p.mode); }},
      {"thresholds", [&](const toml::node& n) { return read_struct(n, threshold_fields, "Thresholds"); }},
      {"scope", [&](const toml::node& n) { return read_struct(n, scope_fields, "Scope"); }},
      {"actors", [&](const toml::node& n) { return read_struct(n, actor_fields, "Actors"); }},
      {"snapshots", [&](const toml::node& n) { return read_struct(n, snapshot_fields, "Snapshots"); }},
  };
  return read_table_keys(root, top_fields);
}

// ---- what toml++ is given ----

// toml++ 3.3 asks at a few places whether a character is Unicode white space,
// and for many letters outside ASCII (é, ж, か) the question runs into a
// branch its generator marked unreachable: undefined behaviour in the root
// engine, on a file that any agent can write. So the parser is given a text
// in which it meets, at those places, only ASCII and U+FFFD, which it
// answers soundly, and a valid file still means what it says:
// - outside strings and comments, and after a backslash in a multi-line
//   basic string, a character outside ASCII is never valid TOML: it becomes
//   U+FFFD, so that the same place, or an earlier one, is reported (a quote
//   where no string can start starts none here: the error is there);
// - the first character after a line-ending backslash in a multi-line basic
//   string may be anything: it becomes its \u escape, the same text. (A
//   later error on that line is then reported a few columns to the right.)
struct Shielded {
  struct Replaced {
    toml::source_index line = 0;
    toml::source_index column = 0;
    std::string original;
  };
  std::string text;
  std::vector<Replaced> replaced;  // by toml++'s position of the U+FFFD

  // The parser's description of a problem at `where`, naming the character
  // that the U+FFFD there replaced.
  std::string describe(std::string_view description, const toml::source_position& where) const {
    std::string out(description);
    for (const Replaced& r : replaced) {
      if (r.line != where.line || r.column != where.column) continue;
      if (const std::size_t at = out.find(kReplacement); at != std::string::npos) {
        out.replace(at, kReplacement.size(), r.original);
      }
    }
    return out;
  }

  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
};

// The code point of the valid UTF-8 sequence that starts `s`, and its length;
// none for ASCII and for bytes that start no valid sequence.
std::optional<std::pair<char32_t, std::size_t>> non_ascii_code_point(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  std::size_t n = 0;
  char32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    cp = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (s.size() < n) return std::nullopt;
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < smallest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{cp, n};
}

Shielded shield_from_parser_faults(std::string_view in) {
  enum class Region { Plain, Comment, Basic, Literal, MultiBasic, MultiLiteral };
  // Within a multi-line basic string: right after a backslash, after a
  // backslash and blanks, and after a line-ending backslash while blanks and
  // line breaks are skipped.
  enum class AfterBackslash { No, Escaped, Blanks, Skipping };

  Shielded out;
  out.text.reserve(in.size());
  Region region = Region::Plain;
  AfterBackslash after = AfterBackslash::No;
  bool escaped = false;  // in a basic string, after a backslash
  toml::source_index line = 1;
  toml::source_index column = 1;                           // toml++ counts code points
  std::size_t i = in.starts_with("\xEF\xBB\xBF") ? 3 : 0;  // a byte order mark is no character to it
  out.text.append(in.substr(0, i));

  const auto emit = [&](std::string_view bytes, std::size_t columns) {
    out.text.append(bytes);
    column += static_cast<toml::source_index>(columns);
  };
  const auto replace = [&](std::string_view original) {
    out.replaced.push_back({line, column, std::string(original)});
    emit(Shielded::kReplacement, 1);
  };
  // Where in TOML's grammar the text stands, followed only as far as is
  // needed to say whether a quote starts a string. A quote starts one only
  // where a key or a value may begin; anywhere else it is an error where it
  // stands, and toml++, still reading the token before it (it reads a bare
  // value on up to 127 characters, past quotes and brackets, until white
  // space, "]}," or "#"), must not meet raw text outside ASCII there.
  enum class Expect { LineStart, Key, AfterKey, Value, Other };
  Expect expect = Expect::LineStart;
  std::string open;  // innermost last: '[' array, '{' inline table, 'h' table header
  char previous = '\n';
  bool key_string = false;  // the string now open is a quoted key
  const auto in_array = [&] { return !open.empty() && open.back() == '['; };
  const auto step = [&](char c) {  // an ASCII character outside strings and comments
    const char was = previous;
    previous = c;
    switch (c) {
      case ' ':
      case '\t':
      case '\r': previous = was; return;
      case '\n':
        if (!in_array()) {
          open.clear();
          expect = Expect::LineStart;
        }
        return;
      case '=': expect = expect == Expect::AfterKey ? Expect::Value : Expect::Other; return;
      case '.': expect = expect == Expect::AfterKey ? Expect::Key : Expect::Other; return;
      case '[':
        if (expect == Expect::Value) {
          open += '[';
        } else if (expect == Expect::LineStart) {
          open += 'h';
          expect = Expect::Key;
        } else if (!(expect == Expect::Key && !open.empty() && open.back() == 'h' && was == '[')) {
          expect = Expect::Other;  // "[[" opens one header; anything else opens nothing
        }
        return;
      case '{':
        if (expect == Expect::Value) {
          open += '{';
          expect = Expect::Key;
        } else {
          expect = Expect::Other;
        }
        return;
      case ']':
      case '}':
        if (!open.empty() && (open.back() == '{') == (c == '}')) open.pop_back();
        expect = Expect::Other;
        return;
      case ',':
        expect = open.empty()         ? Expect::Other
                 : open.back() == '[' ? Expect::Value
                 : open.back() == '{' ? Expect::Key
                                      : Expect::Other;
        return;
      default:  // a bare key goes on; a bare value leaves no room for a string
        const bool in_key = expect == Expect::LineStart || expect == Expect::Key || expect == Expect::AfterKey;
        expect = in_key ? Expect::AfterKey : Expect::Other;
    }
  };
  const auto opens_string = [&] {
    return expect == Expect::LineStart || expect == Expect::Key || expect == Expect::Value;
  };
  const auto close_string = [&] {
    region = Region::Plain;
    expect = key_string ? Expect::AfterKey : Expect::Other;
    previous = '"';
  };
  const auto line_break = [&] {
    out.text += '\n';
    ++line;
    column = 1;
  };

  while (i < in.size()) {
    const char c = in[i];
    const auto code_point = non_ascii_code_point(in.substr(i, 4));
    const std::size_t size = code_point ? code_point->second : 1;
    const std::string_view bytes = in.substr(i, size);
    i += size;

    if (region == Region::MultiBasic && after != AfterBackslash::No) {
      const bool blank = c == ' ' || c == '\t' || c == '\r';
      if (code_point && after == AfterBackslash::Skipping) {
        const auto cp = static_cast<uint32_t>(code_point->first);
        const std::string escape = cp <= 0xFFFF ? fmt::format("\\u{:04X}", cp) : fmt::format("\\U{:08X}", cp);
        emit(escape, escape.size());
        after = AfterBackslash::No;
      } else if (code_point) {
        replace(bytes);
        after = AfterBackslash::No;
      } else if (c == '\n') {
        line_break();
        after = AfterBackslash::Skipping;
      } else if (blank) {
        emit(bytes, 1);
        if (after == AfterBackslash::Escaped) after = AfterBackslash::Blanks;
      } else if (after == AfterBackslash::Escaped) {
        emit(bytes, 1);  // the escaped character itself
        after = AfterBackslash::No;
      } else {
        after = AfterBackslash::No;
        i -= size;  // read again below, as any character of the string
      }
      continue;
    }

    if (c == '\n') {
      if (region != Region::MultiBasic && region != Region::MultiLiteral) {
        region = Region::Plain;
        step(c);
      }
      escaped = false;
      line_break();
      continue;
    }
    const bool triple = (c == '"' || c == '\'') && in.substr(i - 1).starts_with(std::string(3, c));
    switch (region) {
      case Region::Plain:
        if (c == '#') {
          region = Region::Comment;
        } else if ((c == '"' || c == '\'') && opens_string()) {
          key_string = expect != Expect::Value;
          region = c == '"' ? (triple ? Region::MultiBasic : Region::Basic)
                            : (triple ? Region::MultiLiteral : Region::Literal);
          if (triple) {
            emit(in.substr(i - 1, 3), 3);
            i += 2;
            continue;
          }
        } else if (code_point) {
          step('?');  // as toml++ sees U+FFFD: a character of no token
          replace(bytes);
          continue;
        } else {
          step(c);
        }
        break;
      case Region::Comment: break;
      case Region::Basic:
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') close_string();
        break;
      case Region::Literal:
        if (c == '\'') close_string();
        break;
      case Region::MultiBasic:
      case Region::MultiLiteral:
        if (c == '\\' && region == Region::MultiBasic) {
          after = AfterBackslash::Escaped;
        } else if (triple && c == (region == Region::MultiBasic ? '"' : '\'')) {
          // Three quotes close the string; up to two more belong to its text.
          std::size_t n = 3;
          while (n < 5 && i - 1 + n < in.size() && in[i - 1 + n] == c) ++n;
          emit(in.substr(i - 1, n), n);
          i += n - 1;
          close_string();
          continue;
        }
        break;
    }
    emit(bytes, 1);
  }
  return out;
}

// ---- writing ----

void append_string(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

class Writer {
 public:
  void header(std::string_view table) { out_ += fmt::format("\n[{}]\n", table); }
  void boolean(std::string_view key, bool v) { out_ += fmt::format("{} = {}\n", key, v); }
  void integer(std::string_view key, uint64_t v) {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) ok_ = false;
    out_ += fmt::format("{} = {}\n", key, v);
  }
  void text(std::string_view key, std::string_view v) {
    out_ += fmt::format("{} = ", key);
    add_string(v);
    out_ += '\n';
  }
  void list(std::string_view key, const std::vector<std::string>& items) {
    out_ += fmt::format("{} = [", key);
    if (items.size() == 1) {
      add_string(items[0]);
    } else if (items.size() > 1) {
      out_ += '\n';
      for (const auto& item : items) {
        out_ += "    ";
        add_string(item);
        out_ += ",\n";
      }
    }
    out_ += "]\n";
  }
  // The text, or the empty text when something could not be written.
  std::string finish() { return ok_ ? std::move(out_) : std::string(); }

 private:
  void add_string(std::string_view s) {
    if (!is_valid_utf8(s)) ok_ = false;  // TOML holds only UTF-8 text
    append_string(out_, s);
  }

  std::string out_;
  bool ok_ = true;
};

}  // namespace

Result<Policy> Policy::from_toml(std::string_view text) {
  const Shielded shielded = shield_from_parser_faults(text);
  toml::table root;
  try {
    root = toml::parse(shielded.text);
  } catch (const toml::parse_error& e) {
    return fail(Error(report(text, shielded.describe(e.description(), e.source().begin), e.source())));
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
  Policy policy;
  if (auto problem = read_policy(root, policy)) return fail(Error(report(text, problem->message, problem->where)));
  return policy;
}

std::string Policy::to_toml() const {
  Writer w;
  w.text("mode", mode_word(mode));
  w.header("thresholds");
  w.integer("window_secs", thresholds.window_secs);
  w.integer("max_deletes", thresholds.max_deletes);
  w.integer("max_renames", thresholds.max_renames);
  w.header("scope");
  w.list("protected", scope.protected_);
  w.list("ignore_dir_names", scope.ignore_dir_names);
  w.list("rebuildable_markers", scope.rebuildable_markers);
  w.list("ignore_paths", scope.ignore_paths);
  w.header("actors");
  w.list("agents", actors.agents);
  w.list("boundaries", actors.boundaries);
  w.list("trusted", actors.trusted);
  w.boolean("git_internal_ok", actors.git_internal_ok);
  w.list("recoverable_commands", actors.recoverable_commands);
  w.header("snapshots");
  w.boolean("enabled", snapshots.enabled);
  w.integer("interval_mins", snapshots.interval_mins);
  w.boolean("on_agent_start", snapshots.on_agent_start);
  w.integer("min_gap_secs", snapshots.min_gap_secs);
  w.integer("keep", snapshots.keep);
  return w.finish();
}

}  // namespace quellmark

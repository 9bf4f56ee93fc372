/*
 * Maps file name extensions to media types. The constructor seeds built-in entries into two maps,
 * one keyed by the extension as written and one by its lower-case form. Every later entry goes
 * through set, which drops values without a slash and adds a UTF-8 charset to text types. The
 * globs2 loader keeps the first entry seen for each extension, while the mime.types loader lets
 * later lines replace earlier ones. mimeTable loads the host's files once per process, and lookup
 * tries the exact key before the lower-case one.
 */
#include "platform/fileserve/mime_table.h"

#include <fstream>
#include <mutex>
#include <sstream>

namespace platform::fileserve {
namespace {

// Lowers ASCII letters only; every other byte is copied unchanged.
std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// True when the parameters of a media type name a charset.
bool hasCharset(std::string_view type) {
  // Only the text after the first ';' is searched, case-insensitively. "text/x-c;CharSet=latin1"
  // counts, but a type with no parameters never does.
  std::size_t semi = type.find(';');
  if (semi == std::string_view::npos) return false;
  return toLower(type.substr(semi)).find("charset=") != std::string::npos;
}

// Splits on spaces, tabs and CR and drops empty fields. getline leaves a CR on CRLF lines, and it
// must not end up in a field.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace

MimeTable::MimeTable() {
  // Every built-in key is already lower-case, so the same pair goes into both maps.
  static constexpr std::pair<std::string_view, std::string_view> kBuiltin[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  for (auto [ext, type] : kBuiltin) {
    exact_.emplace(ext, type);
    lower_.emplace(ext, type);
  }
}

void MimeTable::set(const std::string& ext, std::string type) {
  // Rejects empty or slashless types, so such a line adds nothing.
  if (type.empty() || type.find('/') == std::string::npos) return;
  // "text/x-log" is stored as "text/x-log; charset=utf-8", while "text/x-c;charset=latin1" is
  // stored unchanged.
  if (type.starts_with("text/") && !hasCharset(type)) type += "; charset=utf-8";
  // ".Up" is kept as written in exact_ and as ".up" in lower_. A lookup of ".UP" misses exact_ and
  // then finds ".up".
  exact_[ext] = type;
  lower_[toLower(ext)] = std::move(type);
}

bool MimeTable::loadGlobs2(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  // Lines are "weight:type:glob[:flags...]", heaviest first: the first entry of
  // an extension wins, and built-in entries are never replaced.
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::size_t a = line.find(':');
    // A colon at position 0 means an empty weight, so the line is skipped.
    if (a == 0 || a == std::string::npos) continue;
    std::size_t b = line.find(':', a + 1);
    if (b == std::string::npos) continue;
    std::size_t c = line.find(':', b + 1);
    std::string type = line.substr(a + 1, b - a - 1);
    // The glob ends at the third colon, or at the end of the line, so any flags after it are
    // dropped.
    std::string glob = line.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
    // Only "*.ext" globs are used. The extension keeps its dot, and plain names such as "README"
    // are skipped.
    if (glob.size() < 3 || glob[0] != '*' || glob[1] != '.') continue;
    std::string ext = glob.substr(1);
    // Globs still holding wildcards or brackets, such as "*.[ch]x", are not plain extensions.
    if (ext.find_first_of("?*[") != std::string::npos) continue;
    // This check makes the first entry for an extension win and protects built-ins. Earlier
    // entries are already in exact_, and set would otherwise overwrite them.
    if (exact_.contains(ext)) continue;
    set(ext, type);
  }
  return true;
}

bool MimeTable::loadMimeTypes(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  // Lines are "type ext ext ..."; a later entry replaces an earlier one.
  while (std::getline(in, line)) {
    auto fields = splitFields(line);
    // A line with only a type, or one starting with '#', adds nothing. Fields are never empty, so
    // indexing [0] is in range.
    if (fields.size() <= 1 || fields[0][0] == '#') continue;
    for (std::size_t i = 1; i < fields.size(); ++i) {
      // A trailing '#' comment ends the extension list.
      if (fields[i][0] == '#') break;
      set("." + std::string(fields[i]), std::string(fields[0]));
    }
  }
  return true;
}

void MimeTable::loadHost(const std::vector<std::string>& globs2Paths,
                         const std::vector<std::string>& mimeTypesPaths) {
  for (const auto& p : globs2Paths) {
    // Stops at the first globs2 file that opens. The mime.types files are read only when none
    // could be opened.
    if (loadGlobs2(p)) return;
  }
  // Every readable mime.types file is loaded, and set's assignment lets a later file replace an
  // earlier one.
  for (const auto& p : mimeTypesPaths) loadMimeTypes(p);
}

std::string MimeTable::lookup(std::string_view ext) const {
  // An empty extension always yields "", so names without an extension never match an entry.
  if (ext.empty()) return "";
  if (auto it = exact_.find(std::string(ext)); it != exact_.end()) return it->second;
  if (auto it = lower_.find(toLower(ext)); it != lower_.end()) return it->second;
  return "";
}

const MimeTable& mimeTable() {
  static MimeTable table;
  static std::once_flag once;
  // call_once runs loadHost once, even when several threads make the first call together. After
  // that, callers only read the table.
  std::call_once(once, [] {
    table.loadHost({"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"},
                   {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
                    "/etc/httpd/conf/mime.types"});
  });
  return table;
}

std::string_view extension(std::string_view name) {
  // The scan runs backward and stops at '/', so a dot in a directory name is never taken. "trail."
  // yields ".".
  for (std::size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

std::string typeByExtension(std::string_view name) { return mimeTable().lookup(extension(name)); }

}  // namespace platform::fileserve

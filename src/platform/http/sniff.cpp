/*
 * Guesses a media type from a body's first bytes by trying fixed tests in order and returning the
 * first that matches. HTML tags and XML are tried after leading whitespace; PDF and PostScript
 * prefixes, masked image, audio and byte-order-mark patterns, an MP4 box test and more exact
 * prefixes are tried on the untrimmed bytes. A scan for binary control bytes then picks
 * octet-stream over plain text. Every returned view points at a literal or a constant, so it
 * outlives the call.
 */
#include "platform/http/sniff.h"

#include <array>
#include <cstdint>
#include <string>

namespace platform::http {
namespace {

// Input past this many bytes is cut off before any test, so a pattern or control byte beyond it
// has no effect.
constexpr std::size_t kSniffBytes = 512;
constexpr std::string_view kHtml = "text/html; charset=utf-8";

// Only these five bytes are skipped as leading whitespace; a vertical tab (0x0B) is not skipped
// and later makes the body binary.
bool isWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// An HTML tag pattern: matched after leading whitespace, letters without regard
// to case, and followed by a blank or ">".
bool matchesHtml(std::string_view data, std::string_view pattern) {
  // One byte past the pattern is needed for the terminator, so "<a" alone (size 2, pattern size 1
  // + 1) fails.
  if (data.size() < pattern.size() + 1) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    unsigned char p = static_cast<unsigned char>(pattern[i]);
    // Clearing bit 5 folds an ASCII lowercase data byte to uppercase, e.g. 'h' 0x68 & 0xDF = 0x48
    // 'H'; pattern bytes that are not letters, such as '<' or '!', are compared exactly.
    if (p >= 'A' && p <= 'Z') b &= 0xDF;
    if (b != p) return false;
  }
  // Only a space or '>' ends a tag, so "<abbr>" fails against "<A" because 'b' follows.
  char end = data[pattern.size()];
  return end == ' ' || end == '>';
}

// Each data byte is ANDed with its mask byte before comparison, so a 0x00 mask byte lets that
// position match anything. Data shorter than the pattern never matches, even when its last bytes
// are masked out.
bool matchesMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

// Reads the first four bytes as a big-endian box size and accepts the body when the box is
// labelled "ftyp" and a 4-byte entry from offset 8 on starts with "mp4".
bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
  std::uint32_t boxSize = u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
  // The box must lie inside the window of at most 512 bytes and be a multiple of 4; this bounds
  // the loop. A size of 0 passes here, but the loop then never runs.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // For a 24-byte box, st takes 8, 16 and 20, with 12 skipped; a match at 8 returns at once.
  for (std::uint32_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

struct Exact {
  std::string_view prefix;
  std::string_view type;
};

using namespace std::string_view_literals;

// Tried in order against the trimmed body; "<B" cannot shadow "<BODY" or "<BR" because matchesHtml
// needs a blank or '>' right after the pattern.
constexpr std::array kHtmlTags = {
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,
    "<DIV"sv, "<FONT"sv, "<TABLE"sv, "<A"sv, "<STYLE"sv, "<TITLE"sv,
    "<B"sv, "<BODY"sv, "<BR"sv, "<P"sv, "<!--"sv,
};

struct Masked {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

// Each mask has the length of its pattern; 0xFF bytes must match exactly and 0x00 bytes are
// ignored. These are matched on the untrimmed body, so leading whitespace defeats them.
constexpr std::array kImagesBoms = {
    Masked{"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    Masked{"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    Masked{"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
    Masked{"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    Masked{"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
    Masked{"BM"sv, "\xFF\xFF"sv, "image/bmp"},
    Masked{"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    Masked{"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    Masked{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
           "image/webp"},
    Masked{"\x89PNG\x0D\x0A\x1A\x0A"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"},
    Masked{"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"},
    Masked{".snd"sv, "\xFF\xFF\xFF\xFF"sv, "audio/basic"},
    Masked{"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "audio/aiff"},
    Masked{"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
    Masked{"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
    Masked{"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
    Masked{"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "video/avi"},
    Masked{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "audio/wave"},
};

// After the MP4 box test.
constexpr std::array kLater = {
    Exact{"\x1A\x45\xDF\xA3"sv, "video/webm"},
};

// Plain prefix comparisons on the untrimmed body, reached only after the embedded OpenType test.
constexpr std::array kFontsArchives = {
    Exact{"\x00\x01\x00\x00"sv, "font/ttf"},
    Exact{"OTTO"sv, "font/otf"},
    Exact{"ttcf"sv, "font/collection"},
    Exact{"wOFF"sv, "font/woff"},
    Exact{"wOF2"sv, "font/woff2"},
    Exact{"\x1F\x8B\x08"sv, "application/x-gzip"},
    Exact{"PK\x03\x04"sv, "application/zip"},
    Exact{"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    Exact{"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    Exact{"\x00" "asm"sv, "application/wasm"},
};

// Tab, LF, FF, CR and 0x1B are outside these ranges, so text with those bytes, escape sequences
// included, stays plain text.
bool isBinaryControl(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

}  // namespace

std::string_view detectContentType(std::string_view data) {
  if (data.size() > kSniffBytes) data = data.substr(0, kSniffBytes);
  std::size_t firstNonWs = 0;
  while (firstNonWs < data.size() && isWhitespace(static_cast<unsigned char>(data[firstNonWs]))) {
    ++firstNonWs;
  }
  // Only the HTML, XML and control-byte tests use this trimmed view; the other tests use the full
  // data.
  std::string_view trimmed = data.substr(firstNonWs);

  for (auto tag : kHtmlTags) {
    if (matchesHtml(trimmed, tag)) return kHtml;
  }
  // Every mask byte is 0xFF, so this check is case-sensitive, unlike the HTML tags.
  if (matchesMasked(trimmed, "<?xml", "\xFF\xFF\xFF\xFF\xFF")) return "text/xml; charset=utf-8";
  if (data.starts_with("%PDF-")) return "application/pdf";
  if (data.starts_with("%!PS-Adobe-")) return "application/postscript";
  for (const auto& m : kImagesBoms) {
    if (matchesMasked(data, m.pattern, m.mask)) return m.type;
  }
  if (isMp4(data)) return "video/mp4";
  for (const auto& e : kLater) {
    if (data.starts_with(e.prefix)) return e.type;
  }
  // Embedded OpenType: 34 bytes of anything, then "LP".
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  for (const auto& e : kFontsArchives) {
    if (data.starts_with(e.prefix)) return e.type;
  }
  // Empty or all-whitespace input has no byte to scan here and falls through to plain text.
  for (unsigned char b : trimmed) {
    if (isBinaryControl(b)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace platform::http

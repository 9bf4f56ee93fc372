/*
 * Checks detectContentType with one table row per sniffing rule plus edge cases, and separately
 * that only the first 512 bytes are read.
 */
#include "platform/http/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::http {
namespace {

using namespace std::string_literals;

TEST(DetectContentType, OneRowPerRule) {
  const std::string html = "text/html; charset=utf-8";
  // The s suffix keeps the embedded zero bytes, which a char pointer would stop at. The box
  // declares size 0x18 = 24 and holds "ftyp" followed by "mp42" at offset 8, where isMp4 matches.
  const std::string mp4Box = "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00" "isommp42"s;
  // Both fields are std::string so that rows with zero bytes keep their full length.
  struct Case {
    std::string data;
    std::string want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"<!DOCTYPE HTML>", html},
      {"<!doctype html><p>", html},
      {"<HTML>", html},
      {" \t\r\n<html lang=en>", html},
      {"<head>", html},
      {"<script>", html},
      {"<iframe ", html},
      {"<h1>x", html},
      {"<div>", html},
      {"<font>", html},
      {"<table>", html},
      {"<a href=x>", html},
      {"<style>", html},
      {"<title>", html},
      {"<b>", html},
      {"<body>", html},
      {"<br>", html},
      {"<p>", html},
      {"<!-- c -->", html},
      {"<a", "text/plain; charset=utf-8"},         // a tag needs a terminating byte
      {"<abbr>", "text/plain; charset=utf-8"},     // "<a" followed by a letter is no tag
      {"  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00\x01"s, "image/x-icon"},
      {"\x00\x00\x02\x00\x01"s, "image/x-icon"},
      {"BM\x01\x02"s, "image/bmp"},
      {"GIF87a...", "image/gif"},
      {"GIF89a...", "image/gif"},
      {"RIFF\x01\x02\x03\x04WEBPVP8 "s, "image/webp"},
      {"\x89PNG\r\n\x1A\n\x00"s, "image/png"},
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {".snd\x00"s, "audio/basic"},
      {"FORM\x00\x00\x00\x10" "AIFF"s, "audio/aiff"},
      {"ID3\x04"s, "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06\x00"s, "audio/midi"},
      {"RIFF\x00\x00\x00\x00" "AVI LIST"s, "video/avi"},
      {"RIFF\x00\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {mp4Box, "video/mp4"},
      {"\x1A\x45\xDF\xA3\x01"s, "video/webm"},
      {std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00\x00"s, "font/ttf"},
      {"OTTO\x00"s, "font/otf"},
      {"ttcf\x00"s, "font/collection"},
      {"wOFF\x00"s, "font/woff"},
      {"wOF2\x00"s, "font/woff2"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04"s, "application/zip"},
      {"Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"\x00" "asm\x01"s, "application/wasm"},
      {"hello, world\n\ttabs\x0c\x1b[0m", "text/plain; charset=utf-8"},
      {"build log line\x01", "application/octet-stream"},
      {"\x0b", "application/octet-stream"},
      {"\x1f", "application/octet-stream"},
      {"\x00"s, "application/octet-stream"},
  };
  // EXPECT_EQ does not stop the test, so one failing rule still lets every other row run.
  for (const auto& c : cases) EXPECT_EQ(detectContentType(c.data), c.want) << "data " << c.data;
}

TEST(DetectContentType, LooksAtFirst512BytesOnly) {
  std::string text(512, 'a');
  // The zero byte is byte 513 and falls outside the window, so the body reads as text.
  EXPECT_EQ(detectContentType(text + std::string(1, '\0')), "text/plain; charset=utf-8");
  // A control byte as byte 512, the last one kept, still makes the body binary.
  EXPECT_EQ(detectContentType(std::string(511, 'a') + '\x01'), "application/octet-stream");
  // A box size past the sniffed window is no MP4.
  std::string box = std::string("\x00\x00\x04\x00" "ftypmp42", 12) + std::string(1100, '\x01');
  // The declared size 0x400 = 1024 exceeds the 512-byte window, so isMp4 rejects the box and the
  // 0x01 bytes then make the body binary; the length 12 keeps the leading zero bytes.
  EXPECT_EQ(detectContentType(box), "application/octet-stream");
}

}  // namespace
}  // namespace platform::http

// Local file names and the names that travel in messages.
//
// Paths of this computer travel as text in its own form ("/home/a/x.txt"). Names inside a
// transfer (relative to the transfer's folder) travel with "\" between their parts, since
// peers may be Windows; a "\" that is part of a local name travels as U+F05C (Windows peers
// keep it as an ordinary character), so such names survive the round trip.
//
// Received names are untrusted: ParseWireName refuses anything that could reach outside the
// folder it is meant for.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "values/types.h"

namespace px {

// Text <-> local path (UTF-8 on this system). PathOf throws std::runtime_error for text that
// cannot be a path (a lone surrogate); TextOf never throws (undecodable bytes become U+FFFD).
std::filesystem::path PathOf(PxTextView text);
PxText TextOf(const std::filesystem::path& path);

// A local path as a command's target or a chosen destination: absolute, without ".." parts,
// NUL or control characters.
std::optional<std::filesystem::path> CheckedLocalPath(PxTextView text, std::string* why = nullptr);

// The name part and the folder part (with its trailing separator) of a local path text.
PxText NamePart(PxTextView path);
PxText FolderPart(PxTextView path);

// One part of a local relative name in wire form.
PxText WirePart(const std::filesystem::path& part);

struct TPxWireName {
  std::vector<std::filesystem::path> parts;  // each a single, checked name
  bool folder = false;                       // it ended with a separator
  std::filesystem::path Relative() const;
};

// Splits a received name at "\" and "/". Refused (nothing, the reason in *why): empty, a
// leading separator (absolute), a ":" anywhere (a drive or a stream), a ".." part, NUL or
// control characters, parts over 255 bytes or a whole over 4095 bytes. "." and empty parts
// are dropped.
std::optional<TPxWireName> ParseWireName(PxTextView wire, std::string* why = nullptr);

}  // namespace px

// File-system steps of a get: where the data is received, the cut of the
// XMODEM fill, and putting the result (or the partial data) in place. A get
// never touches the target before the data is complete, so a failed get leaves
// an older file of the same name as it was.
#pragma once

#include <string>
#include <string_view>

namespace q418::link {

// The part of a local path after its last "/" (the whole path without one).
std::string FileNamePart(std::string_view path);
// The part up to and including the last "/" (empty without one).
std::string FolderPart(std::string_view path);

// A path in target's folder that no file holds yet, for receiving into.
std::string TemporaryPathBeside(const std::string& target);

// Cuts the file at its first 0x1A byte (removing it and all after it); leaves
// a file without one unchanged. Throws std::system_error on a file-system fault.
void CutAtFirstCtrlZ(const std::string& path);

// Moves from over to, replacing to. Throws std::filesystem::filesystem_error.
void MoveOver(const std::string& from, const std::string& to);

// Best effort: keeps the partial data of a failed get as "<target>.part".
void KeepPartial(const std::string& received, const std::string& target);

}  // namespace q418::link

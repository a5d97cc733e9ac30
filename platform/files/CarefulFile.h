// Writing a whole file so that a crash, a power cut or a full disk leaves
// either the old contents or the new ones, never a mix or an empty file: the
// new contents go to a fresh file beside the old one, are flushed to disk,
// then take the old one's name in one step, and the folder is flushed too.
// A symbolic link planted at the name is replaced, never followed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace q418::platform {

// 0 on success, else the errno of the step that failed (nothing is changed
// then). The new file keeps the permission bits of the file it replaces (it
// is private to the user until then); a new one gets 0666 less the umask.
// The new contents are written beside it first, under `tempPattern` (a path
// ending in XXXXXX; path + ".XXXXXX" when empty), which a process killed
// midway leaves behind.
int ReplaceFileContents(const std::string& path, std::string_view contents,
                        const std::string& tempPattern = {});

// The permission bits a newly created file gets: 0666 less the process's
// umask, read without changing it (a umask change is process-wide and would
// race with other threads creating files). 0600 when it cannot be read.
mode_t NewFileMode();

// Moves from to to unless something exists at to: 0, EEXIST when the name is
// taken (a file, a folder, a link, whoever owns it), else the errno. Where
// the file system has no no-replace move and no hard links, an empty
// placeholder created exclusively claims the name and the move replaces it.
int MoveWithoutReplacing(const std::string& from, const std::string& to);

// Appends contents and flushes them to disk; a symbolic link at the name is
// refused (ELOOP). 0 or the errno.
int AppendToFile(const std::string& path, std::string_view contents);

// Reads the open file fd to its end, appending to out: 0, the errno, or
// EFBIG once out would pass limit bytes. fd stays open.
int ReadToEnd(int fd, std::string& out, std::size_t limit);

// Whether two lstat/fstat results are of the same file.
bool SameFile(const struct stat& a, const struct stat& b);

// Removes path when it still names the file `mine` (best effort): a name
// that was made to lead to another file meanwhile is left alone.
void UnlinkIfSame(const std::string& path, const struct stat& mine);

// Flushes the folder holding path, so that a new name in it survives a power
// cut. File systems that cannot flush a folder (EINVAL) count as done.
int FlushFolderOf(const std::string& path);

}  // namespace q418::platform

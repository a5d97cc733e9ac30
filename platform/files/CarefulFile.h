// Writing a whole file so that a crash, a power cut or a full disk leaves
// either the old contents or the new ones, never a mix or an empty file: the
// new contents go to a fresh file beside the old one, are flushed to disk,
// then take the old one's name in one step, and the folder is flushed too.
// A symbolic link planted at the name is replaced, never followed.
#pragma once

#include <string>
#include <string_view>

namespace q418::platform {

// 0 on success, else the errno of the step that failed (nothing is changed
// then). The new file keeps the permission bits of the file it replaces; a
// new one gets 0666 less the umask.
int ReplaceFileContents(const std::string& path, std::string_view contents);

// Appends contents and flushes them to disk; a symbolic link at the name is
// refused (ELOOP). 0 or the errno.
int AppendToFile(const std::string& path, std::string_view contents);

// Flushes the folder holding path, so that a new name in it survives a power
// cut. File systems that cannot flush a folder (EINVAL) count as done.
int FlushFolderOf(const std::string& path);

}  // namespace q418::platform

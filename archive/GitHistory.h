// The git history of a backup folder: one commit per backup that changed
// something. Local only: never a fetch, a push or any other network use.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace q418::archive {

class GitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when folder is the top of a git work tree (folder/.git); a folder
// inside another project's work tree does not count.
bool IsGitWorkTree(const std::string& folder);
// True when the folder's repository has a commit on HEAD.
bool HasHistory(const std::string& folder);
// Makes folder a git repository (git init); a no-op for one already.
void InitGitRepository(const std::string& folder);

struct HistoryCommit {
  std::string message;
  std::vector<std::string> paths;    // local names to add (written or kept)
  std::vector<std::string> removed;  // local names gone from the folder
};

// Stages exactly these paths and removals (never the operator's other files)
// and commits them on HEAD. The author is the user's git identity (the
// repository's or the global configuration) when one is set, else
// "Q418 File Manager" <q418@HOST>. Returns the commit's id (hex), or nullopt
// when the staged tree equals HEAD's (nothing committed). Throws GitError.
std::optional<std::string> CommitBackup(const std::string& folder, const HistoryCommit& commit);

}  // namespace q418::archive

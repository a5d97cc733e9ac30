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
  std::vector<std::string> paths;    // local names of the backup's files, and the manifest
  std::vector<std::string> removed;  // local names gone from the folder
  std::string author;  // the author's name when another than the default identity asked for it
};

// Commits HEAD's tree with these paths as the folder holds them and these
// removals, on the branch HEAD names: the operator's staged changes and
// other files stay out of it, and the index is brought up to date for these
// paths alone. Refuses (GitError) a detached HEAD and a branch without a
// commit other than the default one. The author is the user's git identity
// (the repository's or the global configuration) when one is set, else
// "Q418 File Manager" <q418@HOST>; commit.author, when set, names the author
// instead (that identity stays the committer). Returns the commit's id (hex), or nullopt
// when the tree equals HEAD's (nothing committed). Throws GitError.
std::optional<std::string> CommitBackup(const std::string& folder, const HistoryCommit& commit);

// Pushes the folder's current branch to `remote` (any git URL or path) as
// refs/heads/<remoteBranch>, without force: a branch that moved on there
// is refused. The one use of the network in this layer, for the service's
// central history. Throws GitError naming the remote and the reason.
void PushHistory(const std::string& folder, const std::string& remote, const std::string& remoteBranch);

struct LogEntry {
  std::string commit;   // full id, hex
  std::string time;     // ISO 8601 UTC
  std::string author;   // "Name <email>"
  std::string message;  // the whole message
  std::vector<std::string> changed;  // paths changed against the first parent (all for a root commit)
};

// HEAD's history, newest first, at most limit commits; empty for a folder
// without history. Throws GitError.
std::vector<LogEntry> ReadLog(const std::string& folder, std::size_t limit);

// The contents of path in that commit (a full or abbreviated id of 4 hex
// digits or more); nullopt when the commit or the path is not there.
// Throws GitError for a damaged repository.
std::optional<std::string> FileAtCommit(const std::string& folder, const std::string& commit,
                                        const std::string& path);

}  // namespace q418::archive

#include "archive/GitHistory.h"

#include <git2.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

namespace q418::archive {

namespace {

// libgit2 counts its users; each call holds it for its own duration.
struct Library {
  Library() { git_libgit2_init(); }
  ~Library() { git_libgit2_shutdown(); }
};

template <typename T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  ~Owned() {
    if (p) Free(p);
  }
};

void Check(int rc, const std::string& what) {
  if (rc >= 0) return;
  const git_error* e = git_error_last();
  throw GitError("git: " + what + ": " + (e && e->message ? e->message : "error " + std::to_string(rc)));
}

std::string HostName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "localhost";
  return host;
}

}  // namespace

bool IsGitWorkTree(const std::string& folder) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::path(folder) / ".git", ec)) return false;
  Library lib;
  Owned<git_repository, git_repository_free> repo;
  if (git_repository_open_ext(&repo.p, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0)
    return false;
  return !git_repository_is_bare(repo.p);
}

bool HasHistory(const std::string& folder) {
  Library lib;
  Owned<git_repository, git_repository_free> repo;
  if (git_repository_open_ext(&repo.p, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0)
    return false;
  git_oid head;
  return git_reference_name_to_id(&head, repo.p, "HEAD") == 0;
}

void InitGitRepository(const std::string& folder) {
  if (IsGitWorkTree(folder)) return;
  Library lib;
  Owned<git_repository, git_repository_free> repo;
  Check(git_repository_init(&repo.p, folder.c_str(), 0), "cannot make a repository in " + folder);
}

std::optional<std::string> CommitBackup(const std::string& folder, const HistoryCommit& commit) {
  Library lib;
  Owned<git_repository, git_repository_free> repo;
  Check(git_repository_open_ext(&repo.p, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr),
        "cannot open the repository of " + folder);
  Owned<git_index, git_index_free> index;
  Check(git_repository_index(&index.p, repo.p), "cannot read the index");
  for (const auto& path : commit.paths) Check(git_index_add_bypath(index.p, path.c_str()), "cannot stage " + path);
  for (const auto& path : commit.removed) {
    // A file that was never committed is not in the index: nothing to stage.
    if (git_index_get_bypath(index.p, path.c_str(), 0) != nullptr)
      Check(git_index_remove_bypath(index.p, path.c_str()), "cannot stage the removal of " + path);
  }
  Check(git_index_write(index.p), "cannot write the index");
  git_oid treeId;
  Check(git_index_write_tree(&treeId, index.p), "cannot write the tree");

  Owned<git_commit, git_commit_free> parent;
  git_oid headId;
  if (git_reference_name_to_id(&headId, repo.p, "HEAD") == 0) {
    Check(git_commit_lookup(&parent.p, repo.p, &headId), "cannot read HEAD");
    if (git_oid_equal(git_commit_tree_id(parent.p), &treeId)) return std::nullopt;
  }
  Owned<git_tree, git_tree_free> tree;
  Check(git_tree_lookup(&tree.p, repo.p, &treeId), "cannot read the new tree");

  Owned<git_signature, git_signature_free> author;
  if (git_signature_default(&author.p, repo.p) != 0) {
    Check(git_signature_now(&author.p, "Q418 File Manager", ("q418@" + HostName()).c_str()),
          "cannot make the author");
  }
  git_oid id;
  const git_commit* parents[1] = {parent.p};
  Check(git_commit_create(&id, repo.p, "HEAD", author.p, author.p, nullptr, commit.message.c_str(),
                          tree.p, parent.p ? 1 : 0, parents),
        "cannot commit");
  char hex[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(hex, sizeof hex, &id);
  return std::string(hex);
}

}  // namespace q418::archive

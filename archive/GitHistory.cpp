/*
 * Records the state of a backup folder as git commits through libgit2, reads those commits back
 * and pushes the current branch to a remote. Each public function opens the repository anew and
 * frees it on return, so calls share nothing but the library's one-time setup. The folder itself
 * has to be the top of the repository, since the search through parent folders is switched off. A
 * commit passes through fixed stages: HEAD is checked, a tree is built on HEAD's tree, the index
 * is written, and last the branch moves. Failed libgit2 calls become GitError through one helper,
 * except where a failure is an ordinary answer such as "no history".
 */
#include "archive/GitHistory.h"

#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <memory>

namespace q418::archive {

namespace {

// libgit2 is set up once for the whole process and never shut down: each
// thread that calls it keeps an error record of its own, which a shutdown
// while another thread still uses the library would leave behind; its few
// global allocations stay reachable to the end.
struct Library {
  // A function that calls libgit2 makes a Library first; the helpers that take a repository rely
  // on their caller's. The function-local static runs the setup once, and a second thread arriving
  // meanwhile waits for it to finish.
  Library() {
    static const int once = git_libgit2_init();
    (void)once;
  }
};

// Frees a libgit2 object at the end of its scope, and does nothing when p was left null. Locals
// are destroyed in reverse order, so declare the repository before whatever is read from it. Hand
// one on by reference, as OpenRepository takes it, because two holders of one pointer would both
// free it.
template <typename T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  ~Owned() {
    if (p) Free(p);
  }
};

// libgit2 reports errors as negative numbers; zero and positive results pass. The text comes from
// the calling thread's last error record, or from the number when there is none: rc -3 without a
// record gives "git: cannot read HEAD: error -3".
void Check(int rc, const std::string& what) {
  if (rc >= 0) return;
  const git_error* e = git_error_last();
  throw GitError("git: " + what + ": " + (e && e->message ? e->message : "error " + std::to_string(rc)));
}

std::string HostName() {
  // Zeroed, and offered to gethostname one byte short, so that a name cut off at the buffer's end
  // is still terminated.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "localhost";
  return host;
}

}  // namespace

// The test for .git comes before any libgit2 work, so a plain folder is answered cheaply. Errors
// count as "no": nothing is thrown for a folder that cannot be looked at or opened.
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
  // Resolves HEAD through its branch to a commit id. On a branch without a commit there is no id
  // to find, so a freshly made repository gives false.
  return git_reference_name_to_id(&head, repo.p, "HEAD") == 0;
}

void InitGitRepository(const std::string& folder) {
  if (IsGitWorkTree(folder)) return;
  Library lib;
  Owned<git_repository, git_repository_free> repo;
  // The 0 asks for a repository that is not bare, which is what IsGitWorkTree accepts, so a second
  // call returns early.
  Check(git_repository_init(&repo.p, folder.c_str(), 0), "cannot make a repository in " + folder);
}

namespace {

// The branch a new repository starts on: init.defaultBranch, else "master".
std::string DefaultBranch(git_repository* repo) {
  Owned<git_config, git_config_free> config;
  std::string branch = "master";
  // A configuration that cannot be read is no error here: the name simply stays "master".
  if (git_repository_config_snapshot(&config.p, repo) == 0) {
    git_buf value = GIT_BUF_INIT;
    if (git_config_get_string_buf(&value, config.p, "init.defaultBranch") == 0 && value.size > 0)
      branch.assign(value.ptr, value.size);
    // A git_buf is a plain value that Owned does not cover; its memory has to be given back on
    // both outcomes of the lookup.
    git_buf_dispose(&value);
  }
  return "refs/heads/" + branch;
}

// A backup commits onto a branch: never onto a detached HEAD (the commit
// would be lost at the next checkout), nor start a branch the operator did
// not choose.
void CheckHead(git_repository* repo, const std::string& folder) {
  if (git_repository_head_detached(repo) == 1) {
    throw GitError("git: HEAD of " + folder +
                   " is detached (not on a branch): check out a branch (git switch NAME) and back "
                   "up again; nothing was committed");
  }
  // Unborn means that HEAD names a branch without a commit. A branch that has commits is accepted
  // here whatever its name.
  if (git_repository_head_unborn(repo) != 1) return;
  Owned<git_reference, git_reference_free> head;
  // The reference HEAD itself is looked up, not the branch behind it: that branch does not exist
  // yet, and resolving HEAD would fail.
  Check(git_reference_lookup(&head.p, repo, "HEAD"), "cannot read HEAD");
  const char* target = git_reference_symbolic_target(head.p);
  const std::string branch = target ? target : "";
  // Both sides are full reference names. With init.defaultBranch set to "main", an unborn
  // refs/heads/main passes and an unborn refs/heads/topic is refused.
  if (branch != DefaultBranch(repo)) {
    throw GitError("git: HEAD of " + folder + " names the branch " + branch +
                   ", which has no commit and is not the default branch: check out a branch with "
                   "history, or the default one, and back up again; nothing was committed");
  }
}

bool IsExecutable(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

// Uses lstat, so a symbolic link is not regular even when it leads to a regular file; CommitBackup
// then treats its path as gone.
bool IsRegular(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Up to the index write a failure leaves HEAD and the index as they were; at most some objects
// that nothing refers to remain in the repository. The tree is built from HEAD and the folder, not
// from the index, so a call repeated after a failure starts from the same base. Names in paths and
// removed must be plain file names, because a tree builder handles a single folder level.
std::optional<std::string> CommitBackup(const std::string& folder, const HistoryCommit& commit) {
  Library lib;
  Owned<git_repository, git_repository_free> repo;
  Check(git_repository_open_ext(&repo.p, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr),
        "cannot open the repository of " + folder);
  CheckHead(repo.p, folder);

  Owned<git_commit, git_commit_free> parent;
  Owned<git_tree, git_tree_free> parentTree;
  git_oid headId;
  // Without a commit on HEAD both parent and parentTree stay null: the builder then starts empty
  // and the commit is made as a root commit.
  if (git_reference_name_to_id(&headId, repo.p, "HEAD") == 0) {
    Check(git_commit_lookup(&parent.p, repo.p, &headId), "cannot read HEAD");
    Check(git_commit_tree(&parentTree.p, parent.p), "cannot read HEAD's tree");
  }

  // The commit is HEAD's tree with the backup's own files as the folder
  // holds them: whatever the operator has staged, or committed of their own,
  // stays as it is.
  Owned<git_treebuilder, git_treebuilder_free> builder;
  Check(git_treebuilder_new(&builder.p, repo.p, parentTree.p), "cannot start a tree");
  for (const auto& path : commit.paths) {
    const std::string full = folder + "/" + path;
    if (!IsRegular(full)) {
      // The result is ignored on purpose, as removing a name the tree does not hold is an error to
      // libgit2 but nothing to worry about here.
      git_treebuilder_remove(builder.p, path.c_str());
      continue;
    }
    git_oid blob;
    Check(git_blob_create_from_workdir(&blob, repo.p, path.c_str()), "cannot store " + path);
    Check(git_treebuilder_insert(nullptr, builder.p, path.c_str(), &blob,
                                 IsExecutable(full) ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB),
          "cannot add " + path + " to the tree");
  }
  for (const auto& path : commit.removed) {
    // Asked first, because a removal of an absent name would fail and Check would give up the
    // whole commit.
    if (git_treebuilder_get(builder.p, path.c_str()) != nullptr)
      Check(git_treebuilder_remove(builder.p, path.c_str()), "cannot remove " + path + " from the tree");
  }
  git_oid treeId;
  Check(git_treebuilder_write(&treeId, builder.p), "cannot write the tree");

  // The index follows for the backup's own paths only, so that git status
  // shows them clean; it is written before the commit is made, so that an
  // index another git holds (index.lock) refuses the whole commit and the
  // next backup makes it.
  Owned<git_index, git_index_free> index;
  Check(git_repository_index(&index.p, repo.p), "cannot read the index");
  // The 1 forces a fresh read from disk, so that entries the operator staged are kept when the
  // index is written back.
  Check(git_index_read(index.p, 1), "cannot read the index");
  for (const auto& path : commit.paths) {
    if (IsRegular(folder + "/" + path))
      Check(git_index_add_bypath(index.p, path.c_str()), "cannot stage " + path);
    else if (git_index_get_bypath(index.p, path.c_str(), 0) != nullptr)
      Check(git_index_remove_bypath(index.p, path.c_str()), "cannot unstage " + path);
  }
  for (const auto& path : commit.removed) {
    if (git_index_get_bypath(index.p, path.c_str(), 0) != nullptr)
      Check(git_index_remove_bypath(index.p, path.c_str()), "cannot stage the removal of " + path);
  }
  Check(git_index_write(index.p), "cannot write the index");

  // A tree's id is a hash of its contents, so equal ids mean that nothing changed. This comes
  // after the index write, so the index is brought up to date even when no commit follows. Without
  // a parent a commit is made in any case.
  if (parent.p && git_oid_equal(git_commit_tree_id(parent.p), &treeId)) return std::nullopt;
  Owned<git_tree, git_tree_free> tree;
  Check(git_tree_lookup(&tree.p, repo.p, &treeId), "cannot read the new tree");

  Owned<git_signature, git_signature_free> committer;
  // Fails when no user name or e-mail is configured; the fallback then takes this machine's name,
  // such as q418@host1.
  if (git_signature_default(&committer.p, repo.p) != 0) {
    Check(git_signature_now(&committer.p, "Q418 File Manager", ("q418@" + HostName()).c_str()),
          "cannot make the author");
  }
  // The person who asked, when another than this identity did.
  Owned<git_signature, git_signature_free> asker;
  // Only the name is the asker's; the e-mail is borrowed from the committer.
  if (!commit.author.empty())
    Check(git_signature_now(&asker.p, commit.author.c_str(), committer.p->email), "cannot make the author");
  git_oid id;
  const git_commit* parents[1] = {parent.p};
  // Naming "HEAD" moves the branch it points to, or creates that branch when it is unborn. libgit2
  // refuses when the branch's tip is no longer the first parent, so a commit made meanwhile by
  // someone else is not dropped.
  Check(git_commit_create(&id, repo.p, "HEAD", asker.p ? asker.p : committer.p, committer.p, nullptr,
                          commit.message.c_str(),
                          tree.p, parent.p ? 1 : 0, parents),
        "cannot commit");
  char hex[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(hex, sizeof hex, &id);
  return std::string(hex);
}

namespace {

// Converts to UTC, which the literal Z promises; the offset stored in the commit is not applied. 0
// gives "1970-01-01T00:00:00Z", 20 characters.
std::string IsoTime(git_time_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Compares with the first parent alone, so a merge lists what it brought to its branch. For a root
// commit parentTree stays null, which libgit2 takes as an empty tree, and every file is listed.
// Renames are not looked for: one shows as two paths, the old and the new.
std::vector<std::string> ChangedPaths(git_repository* repo, git_commit* commit) {
  Owned<git_tree, git_tree_free> tree, parentTree;
  Check(git_commit_tree(&tree.p, commit), "cannot read a commit's tree");
  if (git_commit_parentcount(commit) > 0) {
    Owned<git_commit, git_commit_free> parent;
    Check(git_commit_parent(&parent.p, commit, 0), "cannot read a parent commit");
    Check(git_commit_tree(&parentTree.p, parent.p), "cannot read a parent's tree");
  }
  Owned<git_diff, git_diff_free> diff;
  Check(git_diff_tree_to_tree(&diff.p, repo, parentTree.p, tree.p, nullptr), "cannot compare trees");
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < git_diff_num_deltas(diff.p); ++i) {
    const git_diff_delta* d = git_diff_get_delta(diff.p, i);
    paths.emplace_back(d->new_file.path ? d->new_file.path : d->old_file.path);
  }
  return paths;
}

// Leaves the meaning of a failure to the caller: the two readers return an empty result, while
// PushHistory throws.
bool OpenRepository(Owned<git_repository, git_repository_free>& repo, const std::string& folder) {
  return git_repository_open_ext(&repo.p, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) == 0;
}

}  // namespace

std::vector<LogEntry> ReadLog(const std::string& folder, std::size_t limit) {
  Library lib;
  Owned<git_repository, git_repository_free> repo;
  std::vector<LogEntry> log;
  if (!OpenRepository(repo, folder)) return log;
  git_oid head;
  if (git_reference_name_to_id(&head, repo.p, "HEAD") != 0) return log;
  Owned<git_revwalk, git_revwalk_free> walk;
  Check(git_revwalk_new(&walk.p, repo.p), "cannot walk the history");
  // Orders by commit time, so commits from machines with differing clocks may not follow their
  // parent order.
  git_revwalk_sorting(walk.p, GIT_SORT_TIME);
  Check(git_revwalk_push(walk.p, &head), "cannot walk the history");
  git_oid id;
  // The limit is tested before the walk steps on, so a limit of 0 gives an empty log.
  while (log.size() < limit && git_revwalk_next(&id, walk.p) == 0) {
    Owned<git_commit, git_commit_free> commit;
    Check(git_commit_lookup(&commit.p, repo.p, &id), "cannot read a commit");
    LogEntry e;
    char hex[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(hex, sizeof hex, &id);
    e.commit = hex;
    // This is the committer's time, while the name below is the author's.
    e.time = IsoTime(git_commit_time(commit.p));
    const git_signature* author = git_commit_author(commit.p);
    e.author = std::string(author->name ? author->name : "") + " <" + (author->email ? author->email : "") + ">";
    e.message = git_commit_message(commit.p) ? git_commit_message(commit.p) : "";
    e.changed = ChangedPaths(repo.p, commit.p);
    log.push_back(std::move(e));
  }
  return log;
}

std::optional<std::string> FileAtCommit(const std::string& folder, const std::string& commit,
                                        const std::string& path) {
  // Accepts lower-case hex digits alone, so "HEAD", a branch name or "abc" (too short) gives
  // nullopt before the repository is opened.
  if (commit.size() < 4 || commit.size() > GIT_OID_HEXSZ ||
      commit.find_first_not_of("0123456789abcdef") != std::string::npos)
    return std::nullopt;
  Library lib;
  Owned<git_repository, git_repository_free> repo;
  if (!OpenRepository(repo, folder)) return std::nullopt;
  git_oid prefix;
  if (git_oid_fromstrn(&prefix, commit.c_str(), commit.size()) != 0) return std::nullopt;
  Owned<git_commit, git_commit_free> found;
  // The length tells libgit2 how many digits count. A prefix that fits several objects fails too
  // and gives nullopt, not one of them at random.
  if (git_commit_lookup_prefix(&found.p, repo.p, &prefix, commit.size()) != 0) return std::nullopt;
  Owned<git_tree, git_tree_free> tree;
  Check(git_commit_tree(&tree.p, found.p), "cannot read a commit's tree");
  Owned<git_tree_entry, git_tree_entry_free> entry;
  if (git_tree_entry_bypath(&entry.p, tree.p, path.c_str()) != 0) return std::nullopt;
  // A folder or a submodule can also stand under this path; neither has contents to return.
  if (git_tree_entry_type(entry.p) != GIT_OBJECT_BLOB) return std::nullopt;
  Owned<git_blob, git_blob_free> blob;
  Check(git_blob_lookup(&blob.p, repo.p, git_tree_entry_id(entry.p)), "cannot read a file of a commit");
  // Built with its length, so that zero bytes within the file are kept.
  return std::string(static_cast<const char*>(git_blob_rawcontent(blob.p)),
                     static_cast<std::size_t>(git_blob_rawsize(blob.p)));
}

namespace {

// A reference the remote refused comes back through this callback, not as
// the push's own result.
int OnPushStatus(const char* refname, const char* status, void* payload) {
  // A null status means the reference was accepted. One string is enough as a single reference is
  // pushed; returning 0 lets the push finish.
  if (status) *static_cast<std::string*>(payload) = std::string(refname) + ": " + status;
  return 0;
}

}  // namespace

void PushHistory(const std::string& folder, const std::string& remote, const std::string& remoteBranch) {
  Library lib;
  Owned<git_repository, git_repository_free> repo;
  if (!OpenRepository(repo, folder)) throw GitError("git: " + folder + " is no repository");
  Owned<git_reference, git_reference_free> head;
  // Fails for a branch without a commit, so there is something to push from here on. A detached
  // HEAD gets through and is refused on the next line.
  Check(git_repository_head(&head.p, repo.p), "cannot read HEAD of " + folder);
  if (!git_reference_is_branch(head.p)) throw GitError("git: HEAD of " + folder + " is not a branch");
  // An anonymous remote, taken as written: the URL rewriting of the user's
  // git configuration (insteadOf) is not applied, which also keeps clear of
  // a leak of libgit2 1.5 in that lookup.
  git_remote_create_options create;
  git_remote_create_options_init(&create, GIT_REMOTE_CREATE_OPTIONS_VERSION);
  create.repository = repo.p;
  create.flags = GIT_REMOTE_CREATE_SKIP_INSTEADOF;
  Owned<git_remote, git_remote_free> target;
  Check(git_remote_create_with_opts(&target.p, remote.c_str(), &create), "cannot use the remote " + remote);
  // "refs/heads/<local branch>:refs/heads/<machine>": which branch goes where.
  const std::string mapping = std::string(git_reference_name(head.p)) + ":refs/heads/" + remoteBranch;
  // git_strarray wants non-const pointers; mapping owns the characters and has to outlive the
  // push.
  char* mappings[] = {const_cast<char*>(mapping.c_str())};
  const git_strarray pushed{mappings, 1};
  git_push_options options;
  git_push_options_init(&options, GIT_PUSH_OPTIONS_VERSION);
  std::string refused;
  options.callbacks.push_update_reference = OnPushStatus;
  options.callbacks.payload = &refused;
  Check(git_remote_push(target.p, &pushed, &options), "cannot push to " + remote);
  // The push can succeed as an exchange while the remote turned the reference down, so both have
  // to be tested.
  if (!refused.empty()) throw GitError("git: " + remote + " refused " + refused);
}

}  // namespace q418::archive

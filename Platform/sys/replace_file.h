// Files that replace an entry of a folder only once they are complete. The new contents go into
// a fresh hidden file created beside the target (never through a link, never over an existing
// entry) and are renamed over the target in one step. A rename replaces whatever entry has the
// target's name, a link planted there included, without following it: the link's own target is
// never written and a dangling link never creates its target. Readers see the old file or the
// new one, never half of one.
#pragma once

#include <cstddef>
#include <string>

#include "sys/result.h"

namespace quorvane::sys {

// How far the folder itself is trusted.
struct FolderRule {
    // The folder may be reached through a symbolic link (a folder the user named is the user's
    // choice); otherwise a folder that is a link is refused.
    bool may_be_link = true;
    // The folder must belong to this user and be closed to everybody else.
    bool must_be_private = false;
};

// Failures are the operating system's error numbers.
template <class T>
using FileResult = BasicResult<T, int>;

class ReplacementFile {
  public:
    ReplacementFile() = default;
    ReplacementFile(ReplacementFile&& other) noexcept;
    ReplacementFile& operator=(ReplacementFile&& other) noexcept;
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;
    // An uncommitted file is removed; the target stays as it was.
    ~ReplacementFile();

    // Opens `folder` by `rule` and creates the fresh file that will become `name` (a plain name,
    // no '/'), with `mode` before the umask.
    static FileResult<ReplacementFile> create(const std::string& folder, const std::string& name,
                                              unsigned mode, FolderRule rule = {});

    // Appends `size` bytes.
    FileResult<void> write(const void* bytes, std::size_t size);
    // Syncs and closes the file and renames it over the target; after a failed write it removes
    // the file instead and returns that write's error.
    FileResult<void> commit();

  private:
    void discard();

    int folder_ = -1;
    int fd_ = -1;
    std::string temporary_;
    std::string target_;
    int write_error_ = 0;  // of the first write that failed
};

}  // namespace quorvane::sys

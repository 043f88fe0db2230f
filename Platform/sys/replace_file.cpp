/*
 * Writes a file's new contents under a fresh hidden name beside the target and renames it into
 * place only when complete. The folder is opened once as a descriptor, and every later create,
 * rename and unlink goes through that descriptor. Calls run in the order create, any number of
 * writes, then commit. A failed write is remembered and blocks the commit. Destruction, move
 * assignment and every failing commit step remove the temporary file.
 */
#include "sys/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <utility>

namespace quorvane::sys {

namespace {

int open_folder(const std::string& path, FolderRule rule, int& error) {
    // O_NOFOLLOW makes the open fail when the folder's last path element is a symbolic link,
    // unless the rule allows links.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (rule.may_be_link ? 0 : O_NOFOLLOW);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    struct stat info {};
    // The checks use fstat on the descriptor already open, so they concern the same folder that
    // later operations will use.
    if (::fstat(fd, &info) != 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    // Private means owned by the effective user with no group or other bits: 0700 passes, while
    // 0750 fails with EACCES.
    if (rule.must_be_private && (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)) {
        error = EACCES;
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string fresh_suffix() {
    // Each thread seeds its own generator once, so threads do not share its state.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string suffix;
    // The 64-bit value is written in base 36, lowest digit first, which gives at most 13
    // characters.
    for (std::uint64_t value = random(); value != 0; value /= 36) {
        suffix.push_back(kDigits[value % 36]);
    }
    return suffix;
}

}  // namespace

// The source is left with -1 descriptors, so its destructor neither closes nor unlinks anything.
ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : folder_(std::exchange(other.folder_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      temporary_(std::move(other.temporary_)),
      target_(std::move(other.target_)),
      write_error_(std::exchange(other.write_error_, 0)) {}

ReplacementFile& ReplacementFile::operator=(ReplacementFile&& other) noexcept {
    if (this != &other) {
        // This object's own uncommitted file is removed before it takes over the other's.
        discard();
        folder_ = std::exchange(other.folder_, -1);
        fd_ = std::exchange(other.fd_, -1);
        temporary_ = std::move(other.temporary_);
        target_ = std::move(other.target_);
        write_error_ = std::exchange(other.write_error_, 0);
    }
    return *this;
}

ReplacementFile::~ReplacementFile() {
    discard();
}

void ReplacementFile::discard() {
    // The temporary file is unlinked only while it is still open. After a commit fd_ is -1, so the
    // renamed target is never removed. The unlink needs folder_, so it must come before the folder
    // is closed.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        ::unlinkat(folder_, temporary_.c_str(), 0);
    }
    if (folder_ >= 0) {
        ::close(folder_);
        folder_ = -1;
    }
}

FileResult<ReplacementFile> ReplacementFile::create(const std::string& folder,
                                                    const std::string& name, unsigned mode,
                                                    FolderRule rule) {
    // The name must be a single entry directly inside the folder.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return EINVAL;
    }
    ReplacementFile file;
    int error = 0;
    file.folder_ = open_folder(folder, rule, error);
    if (file.folder_ < 0) {
        return error;
    }
    file.target_ = name;
    // O_EXCL with O_NOFOLLOW: a name someone else got to first, link or file, is never opened.
    for (int attempt = 0; attempt < 8 && file.fd_ < 0; ++attempt) {
        // For target "a.wav" the temporary name is ".a.wav." followed by the suffix. Any failure,
        // not only a name collision, is retried with a new name up to 8 times, and the last errno
        // is returned.
        file.temporary_ = "." + name + "." + fresh_suffix();
        file.fd_ = ::openat(file.folder_, file.temporary_.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            static_cast<mode_t>(mode));
        error = errno;
    }
    if (file.fd_ < 0) {
        return error;
    }
    return file;
}

FileResult<void> ReplacementFile::write(const void* bytes, std::size_t size) {
    const auto* at = static_cast<const char*>(bytes);
    while (size > 0) {
        // A short write moves `at` forward and writes the rest; EINTR is retried, and a size of 0
        // returns success without a call.
        const ssize_t n = ::write(fd_, at, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // The error is kept so that commit refuses these contents even if the caller ignores
            // this result.
            write_error_ = errno;
            return write_error_;
        }
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

FileResult<void> ReplacementFile::commit() {
    if (fd_ < 0) {
        return EBADF;
    }
    // Taking fd_ first means a later discard does not close this descriptor a second time.
    const int fd = std::exchange(fd_, -1);
    // Contents a write failed to complete never replace the target.
    if (write_error_ != 0) {
        ::close(fd);
        ::unlinkat(folder_, temporary_.c_str(), 0);
        return write_error_;
    }
    // On the disk before it takes the target's name: a crash right after the rename leaves the
    // new file whole, never an empty one in place of the old.
    if (::fsync(fd) != 0 && errno != EINVAL) {
        const int error = errno;
        ::close(fd);
        ::unlinkat(folder_, temporary_.c_str(), 0);
        return error;
    }
    // On Linux the descriptor is released even when close reports EINTR, so that case counts as
    // closed.
    if (::close(fd) != 0 && errno != EINTR) {
        const int error = errno;
        ::unlinkat(folder_, temporary_.c_str(), 0);
        return error;
    }
    // The rename replaces the target within the same folder, so readers see the old entry or the
    // new one. After a failure the folder stays open until discard.
    if (::renameat(folder_, temporary_.c_str(), folder_, target_.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(folder_, temporary_.c_str(), 0);
        return error;
    }
    ::close(folder_);
    folder_ = -1;
    return {};
}

}  // namespace quorvane::sys

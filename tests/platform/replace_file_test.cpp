// Files replaced only once complete: the new contents arrive whole, and every way the
// replacement can fail leaves the old entry as it was, no hidden temporary beside it and no
// descriptor open.
#include "sys/replace_file.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include "temp_dir.h"

namespace {

using quorvane::sys::FolderRule;
using quorvane::sys::ReplacementFile;
namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The names in `folder`, hidden ones included.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// This process's descriptors that lead into `folder` or are `folder` itself.
std::set<std::string> descriptors_into(const fs::path& folder) {
    std::set<std::string> open;
    const std::string prefix = folder.string();
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        if (!ec && target.compare(0, prefix.size(), prefix) == 0) {
            open.insert(entry.path().filename().string() + " -> " + target);
        }
    }
    return open;
}

std::string write_all(ReplacementFile& file, const std::string& text) {
    auto written = file.write(text.data(), text.size());
    return written ? std::string() : std::to_string(written.error());
}

// A file size limit for the test's writes (the limit's signal ignored, so that a write past it
// fails with EFBIG instead of ending the process); the old limit comes back at the end.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        saved_signal_ = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, saved_signal_);
    }

  private:
    rlimit saved_{};
    sighandler_t saved_signal_ = SIG_DFL;
};

TEST(ReplacementFile, CommitReplacesTheTargetWholeAndLeavesNothingElse) {
    TempDir dir;
    write_text(dir / "settings", "old");
    write_text(dir / "unrelated", "kept");
    fs::create_symlink(dir / "unrelated", dir / "planted");
    const std::string contents = "new " + std::string(100000, 'x');
    for (const char* name : {"settings", "fresh", "planted"}) {
        SCOPED_TRACE(name);
        const std::string before = read_text(dir / name);
        auto file = ReplacementFile::create(dir.path().string(), name, 0600);
        ASSERT_TRUE(file) << file.error();
        EXPECT_EQ(write_all(*file, "new "), "");
        EXPECT_EQ(write_all(*file, contents.substr(4)), "");
        EXPECT_EQ(read_text(dir / name), before);  // untouched until the commit
        ASSERT_TRUE(file->commit());
        EXPECT_TRUE(read_text(dir / name) == contents);
        EXPECT_EQ(descriptors_into(dir.path()), std::set<std::string>{});
    }
    // The planted link was replaced, not followed.
    EXPECT_FALSE(fs::is_symlink(dir / "planted"));
    EXPECT_EQ(read_text(dir / "unrelated"), "kept");
    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{"settings", "fresh", "planted", "unrelated"}));
}

// Every way a replacement can fail: the old entry stays as it was, the fresh file is gone and no
// descriptor into the folder stays open.
TEST(ReplacementFile, AFailedReplacementLeavesTheOldEntryAndNothingElse) {
    struct Case {
        const char* name;
        const char* target;
        std::size_t bytes;       // written
        rlim_t size_limit;       // of the file while writing (0: none)
        bool commit;
        int error;               // the last error met (0: none)
    };
    const std::string folder_target = "a folder";
    const Case cases[] = {
        {"a write past the file size limit, then given up", "settings", 10000, 4096, false, EFBIG},
        {"a write past the file size limit, then committed anyway", "settings", 10000, 4096, true,
         EFBIG},
        {"abandoned before the commit", "settings", 3, 0, false, 0},
        {"the target is a folder", "a folder", 3, 0, true, EISDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_text(dir / "settings", "old");
        fs::create_directory(dir / folder_target);
        write_text(dir / folder_target / "inside", "old");
        {
            auto file = ReplacementFile::create(dir.path().string(), c.target, 0600);
            ASSERT_TRUE(file) << file.error();
            int error = 0;
            {
                std::optional<FileSizeLimit> limit;
                if (c.size_limit > 0) {
                    limit.emplace(c.size_limit);
                }
                if (auto written = file->write(std::string(c.bytes, 'x').data(), c.bytes);
                    !written) {
                    error = written.error();
                }
            }
            if (c.commit) {
                if (auto committed = file->commit(); !committed) {
                    error = committed.error();
                }
            }
            EXPECT_EQ(error, c.error);
        }
        if (std::string(c.target) == folder_target) {
            EXPECT_EQ(read_text(dir / folder_target / "inside"), "old");
        } else {
            EXPECT_EQ(read_text(dir / c.target), "old");
        }
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"settings", folder_target}));
        EXPECT_EQ(descriptors_into(dir.path()), std::set<std::string>{});
    }
}

TEST(ReplacementFile, RefusesNamesThatAreNotAPlainNameAndFoldersItMayNotTrust) {
    TempDir dir;
    write_text(dir / "settings", "old");
    fs::create_directory(dir / "real");
    fs::create_symlink(dir / "real", dir / "link");
    fs::permissions(dir / "real", fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
    struct Case {
        std::string folder;
        std::string name;
        FolderRule rule;
        int error;
    };
    const Case cases[] = {
        {dir.path().string(), ".", {}, EINVAL},
        {dir.path().string(), "..", {}, EINVAL},
        {dir.path().string(), "", {}, EINVAL},
        {dir.path().string(), "real/settings", {}, EINVAL},
        {dir.path().string(), "/settings", {}, EINVAL},
        {(dir / "missing").string(), "settings", {}, ENOENT},
        {(dir / "settings").string(), "settings", {}, ENOTDIR},
        {(dir / "link").string(), "settings", FolderRule{false, false}, ENOTDIR},
        {(dir / "real").string(), "settings", FolderRule{true, true}, EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder + " / " + c.name);
        auto file = ReplacementFile::create(c.folder, c.name, 0600, c.rule);
        ASSERT_FALSE(file);
        // O_NOFOLLOW on a link to a folder opened as a folder: ENOTDIR or ELOOP by the kernel.
        if (c.error == ENOTDIR && c.folder == (dir / "link").string()) {
            EXPECT_TRUE(file.error() == ENOTDIR || file.error() == ELOOP) << file.error();
        } else {
            EXPECT_EQ(file.error(), c.error);
        }
    }
    EXPECT_EQ(read_text(dir / "settings"), "old");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"settings", "real", "link"}));
    EXPECT_TRUE(fs::is_empty(dir / "real"));
    EXPECT_EQ(descriptors_into(dir.path()), std::set<std::string>{});
}

}  // namespace

// The virtual microphone on PipeWire: which engine feeds it, and the mode it presents itself in.
//
// One feeder: two engines playing into the loopback would be summed into what the call hears,
// and the application's single-instance guard covers only the application. The feeder holds an
// advisory lock on a file in the session's runtime folder while its stream runs; the kernel lets
// it go with the process, so a crashed engine never blocks the next one.
//
// The mode ('tvcm'): normal presents "Quorvane Microphone" as a virtual source (node.virtual),
// compatibility as a hardware-like USB microphone (device.bus "usb", form factor microphone),
// for applications and mixers that hide virtual sources. Both keep the class "Audio/Source": a
// loopback's source end of class "Audio/Source/Virtual" gets input ports on PipeWire 0.3 and
// cannot be read. The mode in effect is read from the source node the daemon shows. The
// installed drop-in is the one place the mode is written: a change rewrites its source
// properties, then the virtual-microphone script brings the loopback up again from it (the
// daemon would do the same at its next start).
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "pipewire/pw_host.h"
#include "pipewire/pw_host_internal.h"
#include "pipewire/pw_virtual_microphone_files.h"
#include "sys/executable_path.h"

extern char** environ;

namespace quorvane::pipewire {

namespace {

std::string feeder_lock_path() {
    const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
    if (dir == nullptr || *dir == '\0') {
        dir = std::getenv("XDG_RUNTIME_DIR");
    }
    if (dir == nullptr || *dir == '\0') {
        return "/tmp/quorvane-virtual-microphone-" + std::to_string(getuid()) + ".lock";
    }
    return std::string(dir) + "/quorvane-virtual-microphone.lock";
}

}  // namespace

namespace fs = std::filesystem;

fs::path config_home() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && *config != '\0') {
        return config;
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return fs::path(home) / ".config";
    }
    return {};
}

fs::path drop_in_path(const fs::path& config) {
    if (config.empty()) {
        return {};
    }
    return config / "pipewire" / "pipewire.conf.d" / kDropInName;
}

fs::path drop_in_path() {
    return drop_in_path(config_home());
}

namespace {

// Beside the application, as the build tree and an install lay things out: the folder given
// relative to the executable's own (bin/).
fs::path beside_executable(const fs::path& relative) {
    std::string error;
    const fs::path exe = sys::executable_path(error);
    if (exe.empty()) {
        return {};
    }
    return (exe.parent_path() / relative).lexically_normal();
}

}  // namespace

fs::path script_path() {
    return beside_executable(fs::path(QUORVANE_LIBEXECDIR_FROM_BIN) / "virtual-microphone");
}

fs::path drop_in_source_path() {
    return beside_executable(fs::path(QUORVANE_DATADIR_FROM_BIN) / "pipewire" / kDropInName);
}

namespace {

// The drop-in's text with the source ("playback.props") in the given mode; empty when the text
// has no such block.
std::string with_mode(const std::string& text, std::uint32_t mode) {
    std::istringstream in(text);
    std::string out;
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        const auto first = line.find_first_not_of(' ');
        const std::string trimmed = first == std::string::npos ? "" : line.substr(first);
        if (!inside && trimmed.rfind("playback.props", 0) == 0) {
            inside = true;
            out += line + "\n";
            const std::string indent(first + 4, ' ');
            // (A loopback is virtual unless it says otherwise.)
            out += indent + "media.class      = \"Audio/Source\"\n";
            out += indent + "node.virtual     = " + (mode != 0 ? "false" : "true") + "\n";
            if (mode != 0) {
                out += indent + "device.bus       = \"usb\"\n";
                out += indent + "device.form-factor = \"microphone\"\n";
            }
            continue;
        }
        if (inside && trimmed.rfind('}', 0) == 0) {
            inside = false;
        } else if (inside &&
                   (trimmed.rfind("media.class", 0) == 0 || trimmed.rfind("device.bus", 0) == 0 ||
                    trimmed.rfind("node.virtual", 0) == 0 ||
                    trimmed.rfind("device.form-factor", 0) == 0)) {
            continue;
        }
        out += line + "\n";
    }
    return out;
}

bool write_atomically(const fs::path& path, const std::string& text) {
    const fs::path next = path.parent_path() / ("." + path.filename().string() + ".new");
    {
        std::ofstream file(next, std::ios::binary | std::ios::trunc);
        file << text;
        if (!file.flush()) {
            return false;
        }
    }
    std::error_code ec;
    fs::rename(next, path, ec);  // PipeWire never reads half a file
    return !ec;
}

// The program started with `argument`: its pid, or -1 when it could not be started. Its report
// goes nowhere, and its errors keep to standard error.
pid_t spawn(const fs::path& program, const char* argument) {
    pid_t pid = 0;
    const std::string path = program.string();
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(argument), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int run(const fs::path& program, const char* argument) {
    const pid_t pid = spawn(program, argument);
    return pid < 0 ? -1 : wait_for(pid);
}

bool start(const fs::path& program, const char* argument) {
    const pid_t pid = spawn(program, argument);
    if (pid < 0) {
        return false;
    }
    std::thread([pid] { wait_for(pid); }).detach();  // reaped whenever it ends
    return true;
}

bool PwHost::claim_virtual_microphone(Proc& proc) {
    if (proc.claim_fd >= 0) {
        return true;
    }
    const int fd = ::open(feeder_lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return true;  // nowhere to keep the lock: nothing can be told, so nothing is refused
    }
    // Per open file: a second engine of this very process is refused like another process's.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    proc.claim_fd = fd;
    return true;
}

void PwHost::release_virtual_microphone(Proc& proc) {
    if (proc.claim_fd >= 0) {
        ::close(proc.claim_fd);  // closing the only descriptor lets the lock go
        proc.claim_fd = -1;
    }
}

std::optional<std::uint32_t> PwHost::compatibility_locked() const {
    const Node* source = node_named_locked(kVirtualMicSourceNode);
    if (source == nullptr) {
        return std::nullopt;
    }
    return source->bus == "usb" ? 1 : 0;
}

bool PwHost::compatibility_settable() const {
    std::error_code ec;
    const fs::path drop_in = drop_in_path();
    const fs::path script = script_path();
    return !drop_in.empty() && fs::is_regular_file(drop_in, ec) && !script.empty() &&
           ::access(script.c_str(), X_OK) == 0;
}

hal::Status PwHost::set_compatibility(std::uint32_t size, const void* data) {
    cf::Ref number = nullptr;
    std::int32_t mode = -1;
    if (size != sizeof number || data == nullptr) {
        return hal::kBadPropertySizeError;
    }
    std::memcpy(&number, data, sizeof number);
    if (!cf::is_number(number) || !cf::number_get_i32(number, &mode) || (mode != 0 && mode != 1)) {
        return hal::kIllegalOperationError;
    }
    if (!compatibility_settable()) {
        return hal::kUnsupportedOperationError;
    }
    {
        std::lock_guard lock(mu_);
        if (compatibility_locked() == static_cast<std::uint32_t>(mode)) {
            return hal::kNoError;
        }
    }
    const fs::path drop_in = drop_in_path();
    std::ifstream file(drop_in, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    const std::string next = with_mode(text.str(), static_cast<std::uint32_t>(mode));
    if (next.find("playback.props") == std::string::npos || !write_atomically(drop_in, next)) {
        return hal::kUnspecifiedError;
    }
    if (run(script_path(), "reload") != 0) {
        return hal::kUnspecifiedError;
    }
    // The new source node reaches our model a moment after the script saw it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(mu_);
            if (compatibility_locked() == static_cast<std::uint32_t>(mode) &&
                devices_.count(kVirtualMicUID) != 0) {
                return hal::kNoError;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return hal::kUnspecifiedError;
}

}  // namespace quorvane::pipewire

#include "sys/sound_file.h"

#include <mutex>

namespace quorvane::sys {

namespace {

// Held from the open until a failed open's text has been copied out of the library's slot.
std::mutex open_mutex;

}  // namespace

SoundFile open_sound_file(const char* path, SF_INFO& info, std::string& error) {
    std::lock_guard lock(open_mutex);
    SoundFile file(sf_open(path, SFM_READ, &info));
    if (!file) {
        error = sf_strerror(nullptr);
    }
    return file;
}

}  // namespace quorvane::sys

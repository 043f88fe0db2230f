// Opening sound files with libsndfile. The library keeps the error of a failed open in one
// process-wide slot; every open goes through here, one at a time, so that a caller always reads
// the text of its own failure, never that of another thread's.
#pragma once

#include <sndfile.h>

#include <memory>
#include <string>

namespace quorvane::sys {

struct SoundFileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using SoundFile = std::unique_ptr<SNDFILE, SoundFileCloser>;

// Opens `path` for reading and fills `info`. On failure the result is empty and `error` holds
// the library's text for this open. Errors on an open file are read with sf_strerror(file),
// which answers from the file's own state.
SoundFile open_sound_file(const char* path, SF_INFO& info, std::string& error);

}  // namespace quorvane::sys

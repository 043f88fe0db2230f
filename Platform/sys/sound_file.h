// Sound files: read with libsndfile, written in one WAV layout of our own. Every WAV file the
// project reads or writes goes through here.
//
// The library keeps the error of a failed open in one process-wide slot; every open goes through
// open_sound_file, one at a time, so that a caller always reads the text of its own failure,
// never that of another thread's.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sys/result.h"

namespace quorvane::sys {

struct SoundFileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using SoundFile = std::unique_ptr<SNDFILE, SoundFileCloser>;

// Opens `path` for reading and fills `info`. On failure the result is empty and `error` holds
// the library's text for this open. Errors on an open file are read with sf_strerror(file),
// which answers from the file's own state.
SoundFile open_sound_file(const char* path, SF_INFO& info, std::string& error);

// What the chunks of a RIFF (or big-endian RIFX) WAVE file declare, as far as a reader checks
// them itself: the library reads a data chunk that claims more than the file holds up to the end
// of the file, and refuses sample formats it does not know with an unspecified error.
struct WavChunks {
    bool has_format = false;
    std::uint16_t format_tag = 0;
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t bits_per_sample = 0;
    bool float_sub_format = false;  // an extensible format's sub-format is IEEE float

    bool has_data = false;
    std::uint64_t data_size = 0;       // as the data chunk declares it
    std::uint64_t data_available = 0;  // bytes the file holds after the data chunk's header

    bool float32_mono(std::uint32_t rate) const {
        const bool ieee_float = format_tag == 3 || (format_tag == 0xFFFE && float_sub_format);
        return ieee_float && channels == 1 && sample_rate == rate && bits_per_sample == 32;
    }
};

// Walks the chunks up to the data chunk. Nothing when the file cannot be read, is not a regular
// file or is no RIFF WAVE file. Never waits: a pipe without a writer is no file to check.
std::optional<WavChunks> read_wav_chunks(const std::filesystem::path& path);

// Both writers write under a fresh name in the folder and rename over `path` once complete: a
// link planted under that name is replaced, never followed. A file that cannot be completed is
// dropped, and so is the file of an earlier run under its name: a failed write leaves nothing
// that looks finished. Their failures are the operating system's texts (or the one length text
// below).
template <class T>
using WriteResult = BasicResult<T, std::string>;

// Writes a mono 32-bit float WAV file with the 68-byte extensible header. More samples than a
// WAV file can hold are refused with "Recording too long for a WAV file".
WriteResult<void> write_float_wav(const std::filesystem::path& path, std::span<const float> samples,
                                  std::uint32_t rate);

// Writes `bytes` as the whole of the file at `path`.
WriteResult<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quorvane::sys

// Sound files written through libsndfile in any format it supports.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>

#include <filesystem>
#include <vector>

// A failed open or a short write records a fatal failure and returns from here early, leaving the
// calling test failed.
inline void write_with_library(const std::filesystem::path& path, int format, int channels,
                               int rate, const std::vector<float>& interleaved) {
    SF_INFO info{};
    info.format = format;
    info.channels = channels;
    info.samplerate = rate;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    // With clipping off, samples beyond ±1 are not clamped when converted to the file's format.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_FALSE);
    // sf_write_float counts samples, not frames, so both sides use the vector's full size.
    ASSERT_EQ(sf_write_float(file, interleaved.data(), static_cast<sf_count_t>(interleaved.size())),
              static_cast<sf_count_t>(interleaved.size()));
    sf_close(file);
}

inline constexpr int kWavFloat = SF_FORMAT_WAV | SF_FORMAT_FLOAT;

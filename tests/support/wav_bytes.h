// WAV files put together byte by byte, for readers that must cope with what other writers (and
// damaged files) hold: any format tag and sample size, extra chunks, and a data chunk whose
// declared size may differ from the samples it holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

struct WavBytes {
    std::uint16_t format_tag = 3;  // IEEE float
    std::uint16_t channels = 1;
    std::uint32_t rate = 48000;
    std::uint16_t bits = 32;
    std::vector<float> samples{};                  // stored as 32-bit floats whatever `bits` says
    std::optional<std::uint32_t> declared_data{};  // the data chunk's size field; default: exact
    std::string before_data{};                     // whole chunks between fmt and data
    std::string after_data{};                      // whole chunks after the data

    std::string bytes() const {
        std::string out;
        const auto u32 = [&](std::uint32_t v) {
            for (int i = 0; i < 4; ++i) {
                out += static_cast<char>(v >> (8 * i));
            }
        };
        const auto u16 = [&](std::uint16_t v) {
            out += static_cast<char>(v);
            out += static_cast<char>(v >> 8);
        };
        const auto data = static_cast<std::uint32_t>(samples.size() * 4);
        const auto block = static_cast<std::uint16_t>(channels * bits / 8);
        out += "RIFF";
        u32(static_cast<std::uint32_t>(36 + before_data.size() + data + after_data.size()));
        out += "WAVEfmt ";
        u32(16);
        u16(format_tag);
        u16(channels);
        u32(rate);
        u32(rate * block);
        u16(block);
        u16(bits);
        out += before_data;
        out += "data";
        u32(declared_data.value_or(data));
        out.append(reinterpret_cast<const char*>(samples.data()), data);
        out += after_data;
        return out;
    }

    void write(const std::filesystem::path& path) const {
        std::ofstream(path, std::ios::binary) << bytes();
    }
};

// A chunk with its header and its pad byte when the size is odd.
inline std::string riff_chunk(const char (&id)[5], const std::string& body) {
    std::string out(id, 4);
    const auto size = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>(size >> (8 * i));
    }
    out += body;
    if (body.size() % 2 != 0) {
        out += '\0';
    }
    return out;
}

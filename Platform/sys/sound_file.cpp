/*
 * Handles sound files: it opens them for reading through libsndfile, scans a WAV file's chunk
 * headers without decoding audio, and writes mono 32-bit float WAV files or raw bytes. Every write
 * goes through write_file, which drives a BufferedWriter. The writer collects bytes in an 8 KiB
 * buffer and hands them to a ReplacementFile, so the target changes only after a complete commit.
 * Errors come back as the system's message text.
 */
#include "sys/sound_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <type_traits>

#include "sys/replace_file.h"

namespace quorvane::sys {

namespace {

// Held from the open until a failed open's text has been copied out of the library's slot.
std::mutex open_mutex;

std::string os_error_text(int code) {
    // Turns an errno value into the system's message for it.
    return std::generic_category().message(code);
}

// A file written front to back through a fixed 8 KiB buffer into a ReplacementFile.
class BufferedWriter {
  public:
    WriteResult<void> create(const std::filesystem::path& path) {
        // A bare file name is written in the current folder. The mode 0666 is reduced by the
        // umask.
        const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
        auto file = ReplacementFile::create(folder.string(), path.filename().string(), 0666);
        if (!file) {
            return os_error_text(file.error());
        }
        file_ = std::move(*file);
        return {};
    }

    WriteResult<void> put(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        while (size > 0) {
            // The buffer is flushed only when it is full, before more is copied, so the last
            // partial buffer waits for close(). Example: 10000 bytes into an empty buffer copy
            // 8192, flush them, then copy 1808.
            if (used_ == buffer_.size()) {
                if (auto flushed = flush(); !flushed) {
                    return flushed;
                }
            }
            const std::size_t take = std::min(size, buffer_.size() - used_);
            std::memcpy(buffer_.data() + used_, bytes, take);
            used_ += take;
            bytes += take;
            size -= take;
        }
        return {};
    }

    template <class T>
    WriteResult<void> put_le(T value) {
        static_assert(std::is_unsigned_v<T>);
        std::array<std::uint8_t, sizeof(T)> bytes{};
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            // Bytes are stored lowest first, whatever the host's order: 0x3F800000 (1.0f) becomes
            // 00 00 80 3F.
            bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
        return put(bytes.data(), bytes.size());
    }

    WriteResult<void> close() {
        if (auto flushed = flush(); !flushed) {
            return flushed;
        }
        // The commit syncs the file and renames it over the target; it also refuses after any
        // earlier failed write.
        if (auto committed = file_.commit(); !committed) {
            return os_error_text(committed.error());
        }
        return {};
    }

  private:
    WriteResult<void> flush() {
        auto written = file_.write(buffer_.data(), used_);
        // used_ is reset even on failure. The ReplacementFile keeps the error, so the later commit
        // fails too.
        used_ = 0;
        if (!written) {
            return os_error_text(written.error());
        }
        return {};
    }

    ReplacementFile file_;
    std::array<std::uint8_t, 8192> buffer_{};
    std::size_t used_ = 0;
};

// Writes the file at `path` with `fill`; a file that cannot be completed is dropped.
template <class Fill>
WriteResult<void> write_file(const std::filesystem::path& path, Fill&& fill) {
    BufferedWriter out;
    if (auto created = out.create(path); !created) {
        return created;
    }
    // The writer is closed only if filling succeeded. Otherwise the ReplacementFile inside `out`
    // removes the temporary file when `out` goes out of scope.
    WriteResult<void> written = fill(out);
    if (written) {
        written = out.close();
    }
    if (!written) {
        ::unlink(path.c_str());  // the entry itself: a link goes, its target stays
    }
    return written;
}

// Sub-format GUID of IEEE float samples: 00000003-0000-0010-8000-00AA00389B71.
constexpr std::array<std::uint8_t, 16> kFloatSubFormat = {
    0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

}  // namespace

SoundFile open_sound_file(const char* path, SF_INFO& info, std::string& error) {
    // sf_strerror(nullptr) reports the last failed open from a slot that all opens share. Holding
    // the lock across the open and the copy keeps another thread's failure from replacing this
    // one's text.
    std::lock_guard lock(open_mutex);
    SoundFile file(sf_open(path, SFM_READ, &info));
    if (!file) {
        error = sf_strerror(nullptr);
    }
    return file;
}

std::optional<WavChunks> read_wav_chunks(const std::filesystem::path& path) {
    // O_NONBLOCK keeps a FIFO from blocking the open. Non-regular files then fail the S_ISREG test
    // and give none.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat status {};
    const bool sized = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    const auto file_size = sized ? static_cast<std::uint64_t>(status.st_size) : 0;
    // Loops over short reads. End of file (n == 0) or an error other than EINTR gives false.
    const auto read_at = [&](std::uint64_t offset, std::uint8_t* bytes, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n =
                ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    };

    std::optional<WavChunks> found;
    std::array<std::uint8_t, 12> riff{};
    // Only a file of at least 12 bytes starting with RIFF or RIFX and carrying WAVE at offset 8 is
    // scanned. Anything else returns none.
    if (sized && read_at(0, riff.data(), riff.size()) &&
        (std::memcmp(riff.data(), "RIFF", 4) == 0 || std::memcmp(riff.data(), "RIFX", 4) == 0) &&
        std::memcmp(riff.data() + 8, "WAVE", 4) == 0) {
        const bool big_endian = riff[3] == 'X';
        // Assembles an unsigned number from `size` bytes in the file's order; for example,
        // little-endian 10 00 00 00 gives 16.
        const auto number = [&](const std::uint8_t* bytes, std::size_t size) {
            std::uint32_t value = 0;
            for (std::size_t i = 0; i < size; ++i) {
                const std::size_t at = big_endian ? i : size - 1 - i;
                value = (value << 8) | bytes[at];
            }
            return value;
        };
        WavChunks chunks;
        // Chunks follow each other, each padded to an even size.
        std::uint64_t at = riff.size();
        std::array<std::uint8_t, 8> header{};
        // The scan stops at the end of the file or at a failed read, and the chunks seen so far
        // are still reported.
        while (at + header.size() <= file_size && read_at(at, header.data(), header.size())) {
            const std::uint64_t size = number(header.data() + 4, 4);
            const std::uint64_t body = at + header.size();
            if (std::memcmp(header.data(), "data", 4) == 0) {
                chunks.has_data = true;
                chunks.data_size = size;
                // Counts the bytes from the data body to the end of the file, which can be fewer
                // than the declared size in a truncated file.
                chunks.data_available = file_size - body;
                break;
            }
            // Only the first fmt chunk of at least 16 bytes is used, and at most 40 of its bytes
            // are read.
            if (std::memcmp(header.data(), "fmt ", 4) == 0 && size >= 16 && !chunks.has_format) {
                std::array<std::uint8_t, 40> fmt{};
                const std::size_t length =
                    static_cast<std::size_t>(std::min<std::uint64_t>(size, 40));
                if (!read_at(body, fmt.data(), length)) {
                    break;
                }
                chunks.has_format = true;
                // The fields are read at their standard offsets: format tag at 0, channels at 2,
                // sample rate at 4 and bits per sample at 14.
                chunks.format_tag = static_cast<std::uint16_t>(number(fmt.data(), 2));
                chunks.channels = static_cast<std::uint16_t>(number(fmt.data() + 2, 2));
                chunks.sample_rate = number(fmt.data() + 4, 4);
                chunks.bits_per_sample = static_cast<std::uint16_t>(number(fmt.data() + 14, 2));
                // The GUID's first three fields follow the file's byte order, the rest does not;
                // only little-endian files are compared.
                chunks.float_sub_format =
                    length == 40 && !big_endian &&
                    std::equal(kFloatSubFormat.begin(), kFloatSubFormat.end(), fmt.begin() + 24);
            }
            // Example: a 17-byte chunk at 12 has its body at 20 and the next header at 20 + 17 + 1
            // = 38.
            at = body + size + (size & 1);
        }
        // Returned even without fmt or data; has_format and has_data tell which were found.
        found = chunks;
    }
    ::close(fd);
    return found;
}

WriteResult<void> write_float_wav(const std::filesystem::path& path, std::span<const float> samples,
                                  std::uint32_t rate) {
    const std::uint64_t data_bytes = std::uint64_t{4} * samples.size();
    // The RIFF size counts everything after its first 8 bytes, which is the 60 remaining header
    // bytes plus the data, and it must fit in 32 bits. For example, 1000 samples give 4000 data
    // bytes and a RIFF size of 4060.
    if (data_bytes > 0xFFFFFFFFull - 60) {
        return std::string("Recording too long for a WAV file");
    }
    const auto data_size = static_cast<std::uint32_t>(data_bytes);

    // The 68-byte header: RIFF chunk, 40-byte extensible fmt chunk, data chunk header.
    std::array<std::uint8_t, 68> header{};
    std::size_t at = 0;
    const auto tag = [&](const char(&text)[5]) {
        std::memcpy(header.data() + at, text, 4);
        at += 4;
    };
    const auto le = [&](std::uint32_t value, std::size_t bytes) {
        for (std::size_t i = 0; i < bytes; ++i) {
            header[at++] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    };
    tag("RIFF");
    le(data_size + 60, 4);
    tag("WAVE");
    tag("fmt ");
    // The fmt body follows the extensible layout: 1 channel, the rate, 4 bytes per frame per
    // second, a 4-byte block, 32 bits, 22 extension bytes, 32 valid bits and the channel mask,
    // then the sub-format.
    le(40, 4);
    le(0xFFFE, 2);
    le(1, 2);
    le(rate, 4);
    le(rate * 4, 4);
    le(4, 2);
    le(32, 2);
    le(22, 2);
    le(32, 2);
    le(1, 4);
    std::memcpy(header.data() + at, kFloatSubFormat.data(), kFloatSubFormat.size());
    at += kFloatSubFormat.size();
    tag("data");
    le(data_size, 4);

    // Writes the prepared header, then each sample's bit pattern in little-endian order.
    return write_file(path, [&](BufferedWriter& out) -> WriteResult<void> {
        if (auto step = out.put(header.data(), header.size()); !step) {
            return step;
        }
        for (const float sample : samples) {
            if (auto step = out.put_le(std::bit_cast<std::uint32_t>(sample)); !step) {
                return step;
            }
        }
        return {};
    });
}

WriteResult<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
    // Writes `bytes` as the whole new contents of `path` through the same replace-on-commit path.
    return write_file(path,
                      [&](BufferedWriter& out) { return out.put(bytes.data(), bytes.size()); });
}

}  // namespace quorvane::sys

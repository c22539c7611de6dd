// Feeds the map reader any file: a PNG, a PGM, r16 samples, a TIFF or an EXR, whole, cut, or with
// any header's claims. Every read either refuses with a reason on one line or gives samples of
// the size it says (heights with a scale), and touches no byte outside what it was given or took.
#include "read_map.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The reader opens a path: a file in memory, named through /proc.
    const int fd = memfd_create("read_map_fuzz", MFD_CLOEXEC);
    if (fd < 0)
        std::abort();
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            std::abort();
        done += static_cast<std::size_t>(n);
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    // As a file named .r16 (so all three kinds are tried), and as one of no such name.
    for (const bool r16 : {true, false}) {
        map_image image = {};
        const map_status read = read_map_file(path, r16, 0, &image);
        char why[512] = "";
        word_map_status(&read, nullptr, "", why, sizeof why);
        if (!failed(read)) {
            if (image.Wid < 1 || image.Hgt < 1 || image.Samples == nullptr || (image.Heights && !(image.Unit > 0)))
                std::abort();
            // Every sample is read once, so that the sanitizer sees any that was never written.
            unsigned sum = 0;
            for (std::int64_t i = 0; i < image.Wid * image.Hgt; ++i)
                sum += image.Samples[i];
            if (sum == 1u << 31)
                std::puts("");
            std::free(image.Samples);
        } else if (why[0] == '\0' || std::strchr(why, '\n') != nullptr || image.Samples != nullptr) {
            std::abort();
        }
    }
    close(fd);
    return 0;
}

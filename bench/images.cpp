// The image pipeline on 20 photos of 4000 x 3000: decode, Lanczos to 1600 x 1200, JPEG at
// quality 85 without subsampling; against Pillow doing the same to the same files in this run.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "bench_result.hpp"
#include "media/image.hpp"
#include "support/files.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"

using namespace nuvrel;
using Clock = std::chrono::steady_clock;

namespace {

// Two Python scripts and the photos they work on share one temporary folder. The first script
// makes the photos, which are then read into memory and put through our decode, resize and encode.
// The second script does the same work in a child process and prints its own time. Both sides keep
// file reads outside the clock and encode into memory, so the times compare pixel work, not disk
// work.
constexpr int kPhotos = 20;
// Bound on our time divided by Pillow's, so lower is better: 1200 ms against 1000 ms gives 1.2,
// within it.
constexpr double kTargetRatio = 1.5;

// Photos with detail everywhere (noise over gradients), as a camera's JPEG would hold.
constexpr const char* kMakePhotos = R"(
import os, sys
from PIL import Image, ImageChops
out, n = sys.argv[1], int(sys.argv[2])
base = Image.merge("RGB", [Image.linear_gradient("L").resize((4000, 3000)).rotate(a, expand=False) for a in (0, 90, 180)])
for i in range(n):
    noise = Image.effect_noise((4000, 3000), 40 + i).convert("RGB")
    ImageChops.add(base, noise, 2.0, -64 + i).save(os.path.join(out, "photo%02d.jpg" % i), quality=92)
)";

// All files are read before the clock starts. Image.open reads only the header, so the pixels are
// decoded inside resize, within the timed part. The time is printed in milliseconds, the unit
// ours_once returns.
constexpr const char* kPillow = R"(
import io, os, sys, time
from PIL import Image
folder, n = sys.argv[1], int(sys.argv[2])
data = [open(os.path.join(folder, "photo%02d.jpg" % i), "rb").read() for i in range(n)]
t = time.perf_counter()
for d in data:
    im = Image.open(io.BytesIO(d))
    im = im.resize((1600, 1200), Image.Resampling.LANCZOS)
    im.save(io.BytesIO(), "JPEG", quality=85, subsampling=0)
print("%.3f" % ((time.perf_counter() - t) * 1000))
)";

}  // namespace

int main() {
    testing::TempDir dir("nuvrel-bench-images");
    const auto folder = dir.path().string();
    testing::spit(dir / "make.py", std::string_view(kMakePhotos));
    testing::spit(dir / "pillow.py", std::string_view(kPillow));
    auto made = testing::run_command(fmt::format("/usr/bin/python3 {} {} {}", testing::shell_quote(folder + "/make.py"),
                                                 testing::shell_quote(folder), kPhotos));
    if (made.exit_code != 0) {
        std::fprintf(stderr, "could not make the photos with Pillow\n");
        return 1;
    }
    // The names must match the script's "photo%02d.jpg", photo00.jpg to photo19.jpg for 20 photos.
    std::vector<std::vector<std::uint8_t>> photos;
    for (int i = 0; i < kPhotos; ++i) photos.push_back(testing::slurp_bytes(dir / fmt::format("photo{:02}.jpg", i)));

    // Returns the milliseconds for the whole set, not for one photo. A failed decode or encode
    // ends the process, since a time over fewer photos would look too fast.
    auto ours_once = [&]() -> double {
        const auto t0 = Clock::now();
        std::size_t out_bytes = 0;
        for (const auto& p : photos) {
            auto img = media::decode_image(p);
            if (!img) {
                std::fprintf(stderr, "decode failed: %s\n", img.error().c_str());
                std::exit(1);
            }
            // Both sides shrink by 2.5, which keeps the 4:3 shape.
            auto small = media::resize(*img, 1600, 1200, media::Filter::Lanczos3);
            auto jpeg = media::encode_jpeg(small, 85);
            if (!jpeg) std::exit(1);
            out_bytes += jpeg->size();
        }
        (void)out_bytes;
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };
    auto pillow_once = [&]() -> double {
        auto r =
            testing::run_command(fmt::format("/usr/bin/python3 {} {} {}", testing::shell_quote(folder + "/pillow.py"),
                                             testing::shell_quote(folder), kPhotos));
        // The script times itself, so interpreter start and imports are not counted.
        if (r.exit_code != 0) std::exit(1);
        // std::stod stops at the newline that print adds.
        return std::stod(r.out);
    };
    // Best of three each, interleaved, so both see the same machine.
    double ours = 1e18, pillow = 1e18;
    for (int round = 0; round < 3; ++round) {
        // The minimum drops rounds slowed by other load: 900, 850 and 870 ms give 850.
        ours = std::min(ours, ours_once());
        pillow = std::min(pillow, pillow_once());
    }
    const double ratio = ours / pillow;
    std::printf("photos: %d of 4000x3000, decode + Lanczos-3 to 1600x1200 + JPEG q85 4:4:4\n", kPhotos);
    std::printf("ours: %.0f ms (%.1f ms a photo)\n", ours, ours / kPhotos);
    std::printf("Pillow: %.0f ms (%.1f ms a photo)\n", pillow, pillow / kPhotos);
    nuvrel::bench::print_result("photo resize and encode / Pillow", ours, pillow, "ms", ratio, true, kTargetRatio);
    return 0;
}

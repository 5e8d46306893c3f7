// NeuQuant colour quantisation (a self-organising map of 256 neurons trained on the pixels),
// here over four channels so transparency takes part like a colour.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

#include "media/image.hpp"

namespace nuvrel::media {
namespace {

// Builds a 256-entry palette and an index per pixel: neuquant trains a Net, rounds its neurons to
// 8-bit colours and gives each pixel the nearest one. In Net::learn, contest picks a neuron for
// each sample, alter_single pulls it towards the pixel, alter_neighbours pulls those beside it
// less, and alpha and radius shrink as training goes on. All of it is integer arithmetic on
// colours scaled by 16, so the shifts below depend on one another. Nothing is random: equal input
// gives an equal palette.
constexpr int kNet = 256;
constexpr int kCycles = 100;
constexpr int kNetBiasShift = 4;
constexpr int kIntBiasShift = 16;
constexpr int kIntBias = 1 << kIntBiasShift;
constexpr int kGammaShift = 10;
constexpr int kBetaShift = 10;
constexpr int kBeta = kIntBias >> kBetaShift;
constexpr int kBetaGamma = kIntBias << (kGammaShift - kBetaShift);
constexpr int kInitRad = kNet >> 3;
constexpr int kRadiusBiasShift = 6;
constexpr int kRadiusBias = 1 << kRadiusBiasShift;
// The radius is kept in 64ths, 2048 for 32 neurons, so that it can shrink in steps finer than one
// neuron.
constexpr int kInitRadius = kInitRad * kRadiusBias;
constexpr int kRadiusDec = 30;
constexpr int kAlphaBiasShift = 10;
constexpr int kInitAlpha = 1 << kAlphaBiasShift;
constexpr int kRadBiasShift = 8;
constexpr int kRadBias = 1 << kRadBiasShift;
// The scale of radpower: alpha's 1024 times the falloff's 256.
constexpr int kAlphaRadBias = 1 << (kAlphaBiasShift + kRadBiasShift);
constexpr std::array<int, 4> kPrimes = {499, 491, 487, 503};

struct Net {
    std::array<std::array<int, 4>, kNet> n{};  // r, g, b, a scaled by 1 << kNetBiasShift
    std::array<int, kNet> bias{};
    std::array<int, kNet> freq{};
    std::array<int, kInitRad> radpower{};

    Net() {
        for (int i = 0; i < kNet; ++i) {
            // Neurons start as opaque greys in rising order: i * 16 is grey i at the net's scale,
            // so neuron 10 starts at 160.
            const int v = (i << (kNetBiasShift + 8)) / kNet;
            n[i] = {v, v, v, 255 << kNetBiasShift};
            freq[i] = kIntBias / kNet;
        }
    }

    // Returns the neuron nearest after bias, but charges the win to the plainly nearest one. A win
    // lowers that neuron's bias by 65536, which adds 16 to its later biased distances, one 8-bit
    // step, so neurons that win often give way to others.
    int contest(const std::array<int, 4>& px) {
        int bestd = INT32_MAX, bestbiasd = INT32_MAX, bestpos = 0, bestbiaspos = 0;
        for (int i = 0; i < kNet; ++i) {
            int dist = 0;
            for (int c = 0; c < 4; ++c) dist += std::abs(n[i][c] - px[c]);
            if (dist < bestd) {
                bestd = dist;
                bestpos = i;
            }
            const int biasdist = dist - (bias[i] >> (kIntBiasShift - kNetBiasShift));
            if (biasdist < bestbiasd) {
                bestbiasd = biasdist;
                bestbiaspos = i;
            }
            // A freq below 1024 shifts to 0, so such a neuron neither decays nor gains bias here.
            const int betafreq = freq[i] >> kBetaShift;
            freq[i] -= betafreq;
            bias[i] += betafreq << kGammaShift;
        }
        freq[bestpos] += kBeta;
        bias[bestpos] -= kBetaGamma;
        return bestbiaspos;
    }

    // Moves the neuron by alpha / 1024 of its distance: at the starting alpha of 1024 it lands on
    // the pixel, at 512 it goes half way.
    void alter_single(int alpha, int i, const std::array<int, 4>& px) {
        for (int c = 0; c < 4; ++c) n[i][c] -= (alpha * (n[i][c] - px[c])) / kInitAlpha;
    }

    // lo and hi are exclusive and q is the distance from i, so it stays below rad and inside
    // radpower. At the ends of the net only one side moves.
    void alter_neighbours(int rad, int i, const std::array<int, 4>& px) {
        const int lo = std::max(i - rad, -1);
        const int hi = std::min(i + rad, kNet);
        int j = i + 1, k = i - 1, q = 0;
        while (j < hi || k > lo) {
            const int a = radpower[static_cast<std::size_t>(++q)];
            if (j < hi) {
                for (int c = 0; c < 4; ++c) n[j][c] -= (a * (n[j][c] - px[c])) / kAlphaRadBias;
                ++j;
            }
            if (k > lo) {
                for (int c = 0; c < 4; ++c) n[k][c] -= (a * (n[k][c] - px[c])) / kAlphaRadBias;
                --k;
            }
        }
    }

    // The pull falls off with the square of the distance: with rad 32, a neuron 16 away gets 192 /
    // 256 of alpha. A rad of 0 skips the loop and with it the division by zero; rad must not
    // exceed kInitRad.
    void set_radpower(int rad, int alpha) {
        for (int i = 0; i < rad; ++i)
            radpower[static_cast<std::size_t>(i)] = alpha * (((rad * rad - i * i) * kRadBias) / (rad * rad));
    }

    void learn(std::span<const std::uint8_t> rgba, int sample) {
        const std::size_t pixels = rgba.size() / 4;
        if (pixels == 0) return;
        const int alphadec = 30 + (sample - 1) / 3;
        const std::size_t samples = pixels / static_cast<std::size_t>(sample);
        // Spreads the shrinking over training: 50000 samples give a step every 500. Zero would
        // break the modulo below.
        std::size_t delta = samples / kCycles;
        if (delta == 0) delta = 1;
        int alpha = kInitAlpha;
        int radius = kInitRadius;
        int rad = radius >> kRadiusBiasShift;
        // With exclusive bounds a radius of 1 reaches no neighbour, so it counts as 0.
        if (rad <= 1) rad = 0;
        set_radpower(rad, alpha);
        // A step coprime with the pixel count visits every pixel once per round.
        std::size_t step = 1;
        // Fewer than 503 pixels are walked in order. For 998 pixels, 499 divides the count and the
        // step becomes 491.
        if (pixels >= static_cast<std::size_t>(kPrimes[3])) {
            step = static_cast<std::size_t>(kPrimes[3]);
            for (int p : kPrimes)
                if (pixels % static_cast<std::size_t>(p) != 0) {
                    step = static_cast<std::size_t>(p);
                    break;
                }
        }
        std::size_t pos = 0;
        for (std::size_t i = 1; i <= samples; ++i) {
            const std::uint8_t* p = rgba.data() + pos * 4;
            const std::array<int, 4> px = {p[0] << kNetBiasShift, p[1] << kNetBiasShift, p[2] << kNetBiasShift,
                                           p[3] << kNetBiasShift};
            const int j = contest(px);
            alter_single(alpha, j, px);
            if (rad) alter_neighbours(rad, j, px);
            pos = (pos + step) % pixels;
            if (i % delta == 0) {
                // The first round takes alpha from 1024 to 990 and radius from 2048 to 1980, so
                // rad drops from 32 to 30.
                alpha -= alpha / alphadec;
                radius -= radius / kRadiusDec;
                rad = radius >> kRadiusBiasShift;
                if (rad <= 1) rad = 0;
                set_radpower(rad, alpha);
            }
        }
    }
};

}  // namespace

// The palette has 256 entries whatever the input; empty input gives the untrained greys and an
// empty index. A sample_factor below 1 counts as 1.
Palette neuquant(std::span<const std::uint8_t> rgba, int sample_factor) {
    Net net;
    net.learn(rgba, std::max(sample_factor, 1));
    Palette pal;
    pal.rgba.resize(kNet * 4);
    std::array<std::array<int, 4>, kNet> colors{};
    for (int i = 0; i < kNet; ++i)
        for (int c = 0; c < 4; ++c) {
            // Adding 8 before the shift rounds to nearest: 1000 becomes 63, not 62.
            const int v = (net.n[i][c] + (1 << (kNetBiasShift - 1))) >> kNetBiasShift;
            colors[i][c] = std::clamp(v, 0, 255);
            pal.rgba[static_cast<std::size_t>(i) * 4 + c] = static_cast<std::uint8_t>(colors[i][c]);
        }
    // Each pixel takes its nearest entry; pixels repeat, so remember the last answers.
    const std::size_t pixels = rgba.size() / 4;
    pal.index.resize(pixels);
    std::uint32_t last_key = 0;
    std::uint8_t last_index = 0;
    bool have_last = false;
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* p = rgba.data() + i * 4;
        const std::uint32_t key = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
        // Only the previous colour is remembered, which serves runs of equal pixels. have_last is
        // needed because key 0 is a real pixel, clear black.
        if (have_last && key == last_key) {
            pal.index[i] = last_index;
            continue;
        }
        int best = 0, bestd = INT32_MAX;
        for (int k = 0; k < kNet; ++k) {
            int d = 0;
            for (int c = 0; c < 4; ++c) {
                const int e = colors[k][c] - p[c];
                // Squared distance is at most 4 * 255 * 255 = 260100, well within int. On a tie
                // the lower index stays.
                d += e * e;
            }
            if (d < bestd) {
                bestd = d;
                best = k;
            }
        }
        last_key = key;
        last_index = static_cast<std::uint8_t>(best);
        have_last = true;
        pal.index[i] = last_index;
    }
    return pal;
}

}  // namespace nuvrel::media

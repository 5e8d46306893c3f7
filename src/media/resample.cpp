// Colour conversions, exact-size resampling (Lanczos-3 and triangle, separable, horizontal
// pass first) and quarter turns.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "media/image.hpp"

namespace nuvrel::media {
namespace {

// 65535 / 255 is 257, so dividing by 257 maps the full 16-bit range onto the 8-bit one, and adding
// 128 rounds to nearest: 128 gives 0, 129 gives 1, 65535 gives 255.
std::uint8_t narrow(std::uint16_t v) {
    return static_cast<std::uint8_t>((v + 128u) / 257u);
}

// The weights add up to 10000, so equal inputs come back unchanged, and 5000 rounds to nearest.
// Pure red gives (2126 * 255 + 5000) / 10000 = 54. The largest sum fits 32 bits easily.
std::uint8_t luma(unsigned r, unsigned g, unsigned b) {
    return static_cast<std::uint8_t>((2126u * r + 7152u * g + 722u * b + 5000u) / 10000u);
}

// The image as 8-bit samples of its own channels.
const std::vector<std::uint8_t>& samples8(const Image& img, Image& scratch) {
    // The returned reference points either into `img` or into `scratch`, so both must outlive its
    // use.
    if (!is_16bit(img.type)) return img.px8;
    scratch = to_8bit(img);
    return scratch.px8;
}

ColorType eight_bit(ColorType t) {
    switch (t) {
        case ColorType::L16:
            return ColorType::L8;
        case ColorType::La16:
            return ColorType::La8;
        case ColorType::Rgb16:
            return ColorType::Rgb8;
        case ColorType::Rgba16:
            return ColorType::Rgba8;
        default:
            return t;
    }
}

// Weights for one axis. Output i sums count[i] consecutive source samples from start[i], with
// weights beginning at i * stride; the rest of its slots stay zero. start + count stays within the
// source, and the starts never decrease, which the ring in pass_v_lanes depends on.
struct Taps {
    std::vector<std::uint32_t> start;  // first source index per output
    std::vector<std::uint32_t> count;
    std::vector<float> weights;  // `stride` per output
    std::uint32_t stride = 0;
};

// The product sinc(x) * sinc(x / 3) as a single fraction. Near zero that fraction becomes 0 / 0,
// so the limit 1 is returned instead. Between 1 and 2 the result is negative, about -0.135 at 1.5,
// which is why sums can leave the sample range and need clamping.
double lanczos3(double x) {
    x = std::fabs(x);
    if (x >= 3.0) return 0.0;
    if (x < 1e-8) return 1.0;
    const double px = std::numbers::pi * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

double triangle(double x) {
    x = std::fabs(x);
    return x < 1.0 ? 1.0 - x : 0.0;
}

// Both sizes must be at least 1. Going from 4 to 2 samples with the triangle gives scale 2,
// support 2 and stride 5. Output 0 has its centre at 1.0 and takes samples 0 to 2 with raw weights
// 0.75, 0.75 and 0.25, which become about 0.43, 0.43 and 0.14 after division by their sum.
Taps make_taps(std::uint32_t in, std::uint32_t out, Filter f) {
    const double radius = f == Filter::Lanczos3 ? 3.0 : 1.0;
    const double scale = static_cast<double>(in) / out;
    // When shrinking, the kernel is stretched by the scale so that source samples between output
    // centres still count. When enlarging it keeps its natural width and interpolates.
    const double fscale = std::max(scale, 1.0);
    const double support = radius * fscale;
    Taps t;
    t.stride = static_cast<std::uint32_t>(std::ceil(support) * 2 + 1);
    t.start.resize(out);
    t.count.resize(out);
    t.weights.assign(std::size_t{out} * t.stride, 0.0f);
    std::vector<double> w(t.stride);
    for (std::uint32_t i = 0; i < out; ++i) {
        // Sample i covers i to i + 1, so its middle is i + 0.5. Mapping middles and not left edges
        // keeps the picture from shifting.
        const double center = (i + 0.5) * scale;
        // `lo` is the first sample whose middle falls inside the support and `hi` is one past the
        // last. At the borders the window is cut short, not filled with repeated samples.
        const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(center - support + 0.5)));
        const auto hi = static_cast<std::int64_t>(std::min<double>(in, std::floor(center + support + 0.5)));
        std::uint32_t n = static_cast<std::uint32_t>(std::max<std::int64_t>(hi - lo, 1));
        n = std::min(n, t.stride);
        double sum = 0;
        for (std::uint32_t k = 0; k < n; ++k) {
            const double x = (static_cast<double>(lo + k) - center + 0.5) / fscale;
            w[k] = f == Filter::Lanczos3 ? lanczos3(x) : triangle(x);
            sum += w[k];
        }
        t.start[i] = static_cast<std::uint32_t>(std::min<std::int64_t>(lo, in - 1));
        t.count[i] = n;
        // Dividing by the sum makes the weights add up to 1, so a flat colour stays flat even
        // where a border cut the window. If the sum is zero, the first tap takes the whole weight.
        for (std::uint32_t k = 0; k < n; ++k)
            t.weights[std::size_t{i} * t.stride + k] = static_cast<float>(sum != 0 ? w[k] / sum : (k == 0 ? 1.0 : 0.0));
    }
    return t;
}

// Rounds to nearest with ties to even, so 2.5 becomes 2. The clamp must precede the cast, since
// converting a float outside the target's range is undefined; a Lanczos sum of -12.3 has to end as
// 0.
template <class T>
T clamp_round(float v) {
    constexpr float top = static_cast<float>(sizeof(T) == 1 ? 255 : 65535);
    v = std::nearbyint(v);
    return static_cast<T>(v < 0 ? 0 : v > top ? top : v);
}

// The plain horizontal pass. Samples are interleaved, so pixel offsets are multiplied by C and
// each channel keeps its own sum. The order of the taps is part of the contract with pass_h_lanes,
// because float sums depend on it.
template <class T, unsigned C>
void pass_h(const T* src, std::uint32_t in_w, std::uint32_t rows, T* dst, std::uint32_t out_w, const Taps& t) {
    for (std::uint32_t y = 0; y < rows; ++y) {
        const T* s = src + std::size_t{y} * in_w * C;
        T* d = dst + std::size_t{y} * out_w * C;
        for (std::uint32_t x = 0; x < out_w; ++x) {
            const float* w = t.weights.data() + std::size_t{x} * t.stride;
            const T* p = s + std::size_t{t.start[x]} * C;
            float acc[C] = {};
            for (std::uint32_t k = 0; k < t.count[x]; ++k)
                for (unsigned c = 0; c < C; ++c) acc[c] += w[k] * static_cast<float>(p[k * C + c]);
            for (unsigned c = 0; c < C; ++c) d[x * C + c] = clamp_round<T>(acc[c]);
        }
    }
}

// Adds whole source rows into one accumulator row, so memory is read in storage order. `row_len`
// counts samples, that is width times channels, and the channels need no separate handling.
template <class T>
void pass_v(const T* src, std::size_t row_len, T* dst, std::uint32_t out_h, const Taps& t) {
    std::vector<float> acc(row_len);
    for (std::uint32_t y = 0; y < out_h; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        const float* w = t.weights.data() + std::size_t{y} * t.stride;
        for (std::uint32_t k = 0; k < t.count[y]; ++k) {
            const T* s = src + (std::size_t{t.start[y]} + k) * row_len;
            const float wk = w[k];
            for (std::size_t i = 0; i < row_len; ++i) acc[i] += wk * static_cast<float>(s[i]);
        }
        T* d = dst + std::size_t{y} * row_len;
        for (std::size_t i = 0; i < row_len; ++i) d[i] = clamp_round<T>(acc[i]);
    }
}

// The fast passes work on four samples side by side, the width of the baseline's vector
// registers. Each lane is summed over its taps in the same order and with the same float steps
// (a product, then a sum, no fused step) as the plain loops above, so their bytes agree with
// the plain loops' on every input.
constexpr unsigned kLanes = 4;
using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));
using LaneInts = std::int32_t __attribute__((vector_size(kLanes * sizeof(std::int32_t))));

// Four consecutive samples as floats, and four rounded sums (within the type's range) stored as
// samples. SSE2 is the x86-64 baseline; the compiler's own lowering of these byte shuffles goes
// through general registers and the stack.
template <class T>
Lanes load_lanes(const T* s) {
#if defined(__SSE2__)
    const __m128i z = _mm_setzero_si128();
    __m128i v;
    // The memcpy reads exactly four bytes, so a load at the end of a row does not reach beyond it.
    // Interleaving with zeros twice widens unsigned bytes to 32-bit integers, which convert to
    // float exactly.
    if constexpr (sizeof(T) == 1) {
        std::int32_t four;
        std::memcpy(&four, s, sizeof four);
        v = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(four), z), z);
    } else {
        v = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)), z);
    }
    return reinterpret_cast<Lanes>(_mm_cvtepi32_ps(v));
#else
    return Lanes{static_cast<float>(s[0]), static_cast<float>(s[1]), static_cast<float>(s[2]),
                 static_cast<float>(s[3])};
#endif
}

template <class T>
void store_lanes(T* d, LaneInts v) {
#if defined(__SSE2__)
    const __m128i i = reinterpret_cast<__m128i>(v);
    if constexpr (sizeof(T) == 1) {
        const __m128i z = _mm_setzero_si128();
        // Both packs saturate, but the values already lie in 0 to 255, so they pass through
        // unchanged.
        const std::int32_t four = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(i, z), z));
        std::memcpy(d, &four, sizeof four);
    } else {
        // The signed pack, shifted by half the range each way.
        const __m128i half = _mm_set1_epi32(32768);
        // SSE2 has no unsigned pack from 32 to 16 bits. Subtracting 32768 brings the values into
        // signed range, and flipping the top bit afterwards adds it back: 40000 becomes 7232,
        // survives the pack, and ends as 40000.
        const __m128i packed = _mm_packs_epi32(_mm_sub_epi32(i, half), _mm_setzero_si128());
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_xor_si128(packed, _mm_set1_epi16(-32768)));
    }
#else
    for (unsigned r = 0; r < kLanes; ++r) d[r] = static_cast<T>(v[r]);
#endif
}

// Rows of four vectors become columns: out[i][r] = in[r][i].
template <class V>
void transpose4(V& a, V& b, V& c, V& d) {
    // With rows a to d, t0 is a0 b0 a1 b1 and t2 is c0 d0 c1 d1; their low halves join to a0 b0 c0
    // d0, the first column. Applying it twice restores the input, so pass_h_lanes uses the same
    // function to turn rows in and back out.
    const V t0 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
    const V t1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
    const V t2 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
    const V t3 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
    a = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    b = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    c = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    d = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// clamp_round for four lanes. Clamping to whole bounds before rounding gives what rounding
// first does; adding 2^23 leaves the nearest integer, ties to even, as nearbyint does.
template <class T>
LaneInts clamp_round_lanes(Lanes v) {
    constexpr float top = static_cast<float>(sizeof(T) == 1 ? 255 : 65535);
    const Lanes zero{};
    const Lanes high = zero + top;
    const Lanes magic = zero + 8388608.0f;
    v = v < zero ? zero : v;
    v = v > high ? high : v;
    // From 2^23 up to 2^24 neighbouring floats are 1 apart, so the addition itself rounds: 2.5 +
    // 8388608 becomes 8388610, and subtracting leaves 2. It needs v already clamped to the range,
    // and a compiler setting that does not reorder float arithmetic and cancel the pair.
    v = (v + magic) - magic;
    return __builtin_convertvector(v, LaneInts);
}

// Eight rows at a time, turned so that one sample of the eight rows is two vectors: a tap's
// weight then applies to eight rows at once, in 2 x C independent sums.
template <class T, unsigned C>
void pass_h_lanes(const T* src, std::uint32_t in_w, std::uint32_t rows, T* dst, std::uint32_t out_w, const Taps& t) {
    constexpr unsigned kGroups = 2;
    constexpr unsigned kRows = kLanes * kGroups;
    const std::size_t in_len = std::size_t{in_w} * C;
    const std::size_t out_len = std::size_t{out_w} * C;
    // cols[i * kGroups + g] holds sample i of rows g * 4 to g * 4 + 3 of the current block. `outs`
    // uses the same layout for output samples. Both are reused for each block of eight rows.
    std::vector<Lanes> cols(in_len * kGroups);
    std::vector<LaneInts> outs(out_len * kGroups);
    for (std::uint32_t y0 = 0; y0 < rows; y0 += kRows) {
        const unsigned n = std::min<std::uint32_t>(kRows, rows - y0);
        // Past the last row the lanes repeat it; their sums are dropped.
        auto row = [&](unsigned r) { return std::min<std::size_t>(y0 + r, rows - 1) * in_len; };
        for (unsigned g = 0; g < kGroups; ++g) {
            const T* s0 = src + row(g * kLanes);
            const T* s1 = src + row(g * kLanes + 1);
            const T* s2 = src + row(g * kLanes + 2);
            const T* s3 = src + row(g * kLanes + 3);
            std::size_t i = 0;
            for (; i + kLanes <= in_len; i += kLanes) {
                Lanes a = load_lanes(s0 + i), b = load_lanes(s1 + i), c = load_lanes(s2 + i), d = load_lanes(s3 + i);
                transpose4(a, b, c, d);
                // One transpose yields four consecutive samples of the same group. They belong
                // kGroups entries apart, since the other group's vector sits between them.
                Lanes* col = cols.data() + i * kGroups + g;
                col[0] = a;
                col[kGroups] = b;
                col[2 * kGroups] = c;
                col[3 * kGroups] = d;
            }
            // When the row length is not a multiple of four, the last one to three samples are
            // gathered one by one, because a full load would read past the row.
            for (; i < in_len; ++i)
                cols[i * kGroups + g] = Lanes{static_cast<float>(s0[i]), static_cast<float>(s1[i]),
                                              static_cast<float>(s2[i]), static_cast<float>(s3[i])};
        }
        for (std::uint32_t x = 0; x < out_w; ++x) {
            const float* w = t.weights.data() + std::size_t{x} * t.stride;
            const Lanes* p = cols.data() + std::size_t{t.start[x]} * C * kGroups;
            Lanes acc[C * kGroups] = {};
            for (std::uint32_t k = 0; k < t.count[x]; ++k) {
                const float wv = w[k];
                const Lanes wk = {wv, wv, wv, wv};
                const Lanes* q = p + std::size_t{k} * C * kGroups;
#pragma GCC unroll 8
                // `j` runs over channel * kGroups + group, so three channels keep six sums.
                // Product, then sum, in tap order, mirrors pass_h.
                for (unsigned j = 0; j < C * kGroups; ++j) acc[j] += wk * q[j];
            }
            LaneInts* o = outs.data() + std::size_t{x} * C * kGroups;
#pragma GCC unroll 8
            for (unsigned j = 0; j < C * kGroups; ++j) o[j] = clamp_round_lanes<T>(acc[j]);
        }
        // Only real rows are written. With 13 rows the second block has n = 5: group 0 writes four
        // rows and group 1 one row, while its three repeated lanes are dropped. Only the first
        // `live` entries of `d` are set.
        for (unsigned g = 0; g < kGroups && g * kLanes < n; ++g) {
            const unsigned live = std::min(kLanes, n - g * kLanes);
            T* d[kLanes];
            for (unsigned r = 0; r < live; ++r) d[r] = dst + (std::size_t{y0} + g * kLanes + r) * out_len;
            std::size_t i = 0;
            for (; i + kLanes <= out_len; i += kLanes) {
                const LaneInts* o = outs.data() + i * kGroups + g;
                LaneInts by_row[kLanes] = {o[0], o[kGroups], o[2 * kGroups], o[3 * kGroups]};
                transpose4(by_row[0], by_row[1], by_row[2], by_row[3]);
                for (unsigned r = 0; r < live; ++r) store_lanes(d[r] + i, by_row[r]);
            }
            for (; i < out_len; ++i)
                for (unsigned r = 0; r < live; ++r) d[r][i] = static_cast<T>(outs[i * kGroups + g][r]);
        }
    }
}

// Source rows turned to floats once each, in a ring as deep as the widest window of taps: the
// windows only move down, so a row stays until no later output needs it. Columns go in bands
// narrow enough that the ring stays within a few MiB even when one output sums thousands of rows.
template <class T>
void pass_v_lanes(const T* src, std::size_t row_len, T* dst, std::uint32_t out_h, const Taps& t) {
    constexpr unsigned kVectors = 8;  // independent sums in flight
    constexpr std::size_t kSpan = kLanes * kVectors;
    constexpr std::size_t kRingFloats = std::size_t{2} << 20;
    // The ring holds about 2^21 floats, or 8 MiB. Stride 7 allows bands of 299584 samples, so
    // ordinary rows fit in one; stride 6001 allows 320. A band is a multiple of kSpan and at least
    // one kSpan, so only the last one can need the scalar tail.
    const std::size_t band = std::max(kSpan, kRingFloats / t.stride / kSpan * kSpan);
    const std::size_t band_lanes = (std::min(band, row_len) + kLanes - 1) / kLanes;
    std::vector<Lanes> ring(std::size_t{t.stride} * band_lanes);
    // The source row each slot holds at present, or -1 for none. The 64-bit signed type keeps -1
    // distinct from every 32-bit row number.
    std::vector<std::int64_t> held(t.stride);
    std::vector<const Lanes*> rows(t.stride);
    for (std::size_t b0 = 0; b0 < row_len; b0 += band) {
        const std::size_t len = std::min(band, row_len - b0);
        // Each band covers other columns, so rows left from the previous band must not be taken
        // for current ones.
        std::fill(held.begin(), held.end(), -1);
        for (std::uint32_t y = 0; y < out_h; ++y) {
            const float* w = t.weights.data() + std::size_t{y} * t.stride;
            const std::uint32_t taps = t.count[y];
            for (std::uint32_t k = 0; k < taps; ++k) {
                const std::uint32_t sy = t.start[y] + k;
                // A window has at most `stride` consecutive rows, so they fall into different
                // slots and loading one cannot evict another that this output needs. With stride
                // 5, rows 3 to 7 use slots 3, 4, 0, 1 and 2.
                const std::size_t slot = sy % t.stride;
                Lanes* f = ring.data() + slot * band_lanes;
                if (held[slot] != sy) {
                    const T* s = src + std::size_t{sy} * row_len + b0;
                    std::size_t i = 0;
                    for (; i + kLanes <= len; i += kLanes) f[i / kLanes] = load_lanes(s + i);
                    // Fills only the lanes that exist. Any lanes left over in the last vector hold
                    // stale values, and the scalar loop below does not read them.
                    for (; i < len; ++i) f[i / kLanes][i % kLanes] = static_cast<float>(s[i]);
                    held[slot] = sy;
                }
                rows[k] = f;
            }
            T* d = dst + std::size_t{y} * row_len + b0;
            std::size_t i = 0;
            for (; i + kSpan <= len; i += kSpan) {
                const std::size_t at = i / kLanes;
                Lanes acc[kVectors] = {};
                for (std::uint32_t k = 0; k < taps; ++k) {
                    const Lanes* s = rows[k] + at;
                    const float wv = w[k];
                    const Lanes wk = {wv, wv, wv, wv};
#pragma GCC unroll 8
                    for (unsigned v = 0; v < kVectors; ++v) acc[v] += wk * s[v];
                }
#pragma GCC unroll 8
                for (unsigned v = 0; v < kVectors; ++v) store_lanes(d + i + v * kLanes, clamp_round_lanes<T>(acc[v]));
            }
            // The remaining columns take the same float steps in the same tap order as pass_v, so
            // they round to the same bytes.
            for (; i < len; ++i) {
                float acc = 0.0f;
                for (std::uint32_t k = 0; k < taps; ++k) acc += w[k] * rows[k][i / kLanes][i % kLanes];
                d[i] = clamp_round<T>(acc);
            }
        }
    }
}

// One driver for both ways: `Fast` picks the vector passes or the plain loops they must match.
template <bool Fast, class T, unsigned C>
void pass_h_either(const T* src, std::uint32_t in_w, std::uint32_t rows, T* dst, std::uint32_t out_w, const Taps& t) {
    if constexpr (Fast)
        pass_h_lanes<T, C>(src, in_w, rows, dst, out_w, t);
    else
        pass_h<T, C>(src, in_w, rows, dst, out_w, t);
}

template <bool Fast, class T>
void resize_samples(const std::vector<T>& src, unsigned ch, std::uint32_t w, std::uint32_t h, std::vector<T>& dst,
                    std::uint32_t nw, std::uint32_t nh, Filter f) {
    // Going from 100x80 to 50x40 in RGB, `mid` is 50x80, or 12000 samples, and `dst` 6000. The
    // first pass already rounds to T, so the second works on whole sample values. An axis whose
    // size does not change is skipped, and `cur` tracks which buffer the vertical pass should
    // read.
    std::vector<T> mid;
    const std::vector<T>* cur = &src;
    if (nw != w) {
        const Taps t = make_taps(w, nw, f);
        mid.resize(std::size_t{nw} * h * ch);
        switch (ch) {
            case 1:
                pass_h_either<Fast, T, 1>(src.data(), w, h, mid.data(), nw, t);
                break;
            case 2:
                pass_h_either<Fast, T, 2>(src.data(), w, h, mid.data(), nw, t);
                break;
            case 3:
                pass_h_either<Fast, T, 3>(src.data(), w, h, mid.data(), nw, t);
                break;
            default:
                pass_h_either<Fast, T, 4>(src.data(), w, h, mid.data(), nw, t);
                break;
        }
        cur = &mid;
    }
    if (nh != h) {
        const Taps t = make_taps(h, nh, f);
        dst.resize(std::size_t{nw} * nh * ch);
        if constexpr (Fast)
            pass_v_lanes<T>(cur->data(), std::size_t{nw} * ch, dst.data(), nh, t);
        else
            pass_v<T>(cur->data(), std::size_t{nw} * ch, dst.data(), nh, t);
    } else if (cur == &mid) {
        // Only the width changed, so the horizontal result is already the answer.
        dst = std::move(mid);
    } else {
        dst = src;
    }
}

// Computes where each source pixel lands, so `dst` must be a different vector from `src`. `turns`
// is 1, 2 or 3, counted clockwise. In a 3x2 image, one turn sends the top right pixel, index 2, to
// 2 * 2 + 1 = 5, the bottom right of the new 2x3 image.
template <class T>
void rotate_samples(const std::vector<T>& src, unsigned ch, std::uint32_t w, std::uint32_t h, std::vector<T>& dst,
                    int turns) {
    dst.resize(src.size());
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::size_t to;
            if (turns == 1)
                to = std::size_t{x} * h + (h - 1 - y);  // new image is h wide
            else if (turns == 2)
                to = std::size_t{h - 1 - y} * w + (w - 1 - x);
            else
                to = std::size_t{w - 1 - x} * h + y;
            const std::size_t from = std::size_t{y} * w + x;
            for (unsigned c = 0; c < ch; ++c) dst[to * ch + c] = src[from * ch + c];
        }
    }
}

}  // namespace

Image to_8bit(const Image& img) {
    if (!is_16bit(img.type)) return img;
    Image out{.width = img.width, .height = img.height, .type = eight_bit(img.type)};
    out.px8.resize(img.px16.size());
    std::transform(img.px16.begin(), img.px16.end(), out.px8.begin(), narrow);
    return out;
}

namespace {

// An 8-bit image of `type` with `Out` samples a pixel, each written by pixel(samples, ch, out) from
// the `ch` 8-bit samples of the same pixel of `img`; with as many samples already, they are taken.
template <unsigned Out, class Pixel>
Image convert8(const Image& img, ColorType type, Pixel&& pixel) {
    // Must be declared before `s` and live as long, because for 16-bit input `s` refers to its
    // pixels. Narrowing keeps the channel count, so `ch` can be taken from `img`.
    Image scratch;
    const auto& s = samples8(img, scratch);
    const unsigned ch = channel_count(img.type);
    Image out{.width = img.width, .height = img.height, .type = type};
    if (ch == Out) {
        out.px8 = s;
        return out;
    }
    const std::size_t n = std::size_t{img.width} * img.height;
    out.px8.resize(n * Out);
    for (std::size_t i = 0; i < n; ++i) pixel(s.data() + i * ch, ch, out.px8.data() + i * Out);
    return out;
}

// 8-bit RGB (3 channels) or RGBA (4): grey spread; alpha dropped, or opaque where there is none.
template <unsigned Out>
Image to_colour8(const Image& img) {
    return convert8<Out>(img, Out == 4 ? ColorType::Rgba8 : ColorType::Rgb8,
                         [](const std::uint8_t* p, unsigned ch, std::uint8_t* d) {
                             if (ch <= 2) {
                                 d[0] = d[1] = d[2] = p[0];
                             } else {
                                 d[0] = p[0];
                                 d[1] = p[1];
                                 d[2] = p[2];
                             }
                             // Grey with alpha keeps its alpha from the second sample; one or
                             // three channels have none and become opaque. Four channels do not
                             // get here, since convert8 copies them as they are.
                             if constexpr (Out == 4) d[3] = ch == 2 ? p[1] : 255;
                         });
}

}  // namespace

Image to_rgb8(const Image& img) {
    return to_colour8<3>(img);
}

Image to_rgba8(const Image& img) {
    return to_colour8<4>(img);
}

// Alpha is dropped, not blended in. Colour goes through luma, while grey keeps its first sample
// exactly.
Image to_l8(const Image& img) {
    return convert8<1>(img, ColorType::L8, [](const std::uint8_t* p, unsigned ch, std::uint8_t* d) {
        *d = ch <= 2 ? p[0] : luma(p[0], p[1], p[2]);
    });
}

namespace {

// Only the pixel vector matching the sample width is filled; the other stays empty. Width and
// height must be at least 1, as make_taps divides by them.
template <bool Fast>
Image resize_with(const Image& img, std::uint32_t width, std::uint32_t height, Filter filter) {
    Image out{.width = width, .height = height, .type = img.type};
    const unsigned ch = channel_count(img.type);
    if (is_16bit(img.type))
        resize_samples<Fast>(img.px16, ch, img.width, img.height, out.px16, width, height, filter);
    else
        resize_samples<Fast>(img.px8, ch, img.width, img.height, out.px8, width, height, filter);
    return out;
}

}  // namespace

Image resize(const Image& img, std::uint32_t width, std::uint32_t height, Filter filter) {
    return resize_with<true>(img, width, height, filter);
}

// The plain loops, slower but easier to follow. A change to rounding, tap order or weights in one
// path has to keep its bytes equal to those of `resize`.
Image resize_reference(const Image& img, std::uint32_t width, std::uint32_t height, Filter filter) {
    return resize_with<false>(img, width, height, filter);
}

// Width and height trade places for one or three turns, and rotate_samples relies on the same rule
// when it treats the new image as `h` wide.
Image rotate(const Image& img, int quarter_turns) {
    Image out;
    out.type = img.type;
    const bool swap = quarter_turns == 1 || quarter_turns == 3;
    out.width = swap ? img.height : img.width;
    out.height = swap ? img.width : img.height;
    const unsigned ch = channel_count(img.type);
    if (is_16bit(img.type))
        rotate_samples(img.px16, ch, img.width, img.height, out.px16, quarter_turns);
    else
        rotate_samples(img.px8, ch, img.width, img.height, out.px8, quarter_turns);
    return out;
}

}  // namespace nuvrel::media

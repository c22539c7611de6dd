#include "derive.h"

#include <cmath>

namespace {

constexpr double pi = 3.141592653589793238462643383279502884;

// The coefficients of atan's Taylor series, (-1)^k / (2k + 1), rounded as at run time.
struct atan_series {
    double C[12];
};
constexpr atan_series make_atan_series()
{
    atan_series s = {};
    for (int k = 0; k < 12; ++k)
        s.C[k] = (k % 2 == 0 ? 1.0 : -1.0) / (2 * k + 1);
    return s;
}
constexpr atan_series series = make_atan_series();

// atan of 0 <= t <= tan(pi / 16): its Taylor series, whose twelfth term is below 2^-55 of the
// first there.
[[gnu::always_inline]] inline double atan_near_zero(double t)
{
    const double t2 = t * t;
    double sum = 0;
    for (int k = 11; k >= 0; --k)
        sum = sum * t2 + series.C[k];
    return t * sum;
}

// The smooth step from 0 below a - w to 1 above a + w.
double step(double x, double a, double w)
{
    if (x <= a - w)
        return 0;
    if (x >= a + w)
        return 1;
    const double t = (x - a + w) / (2 * w);
    return t * t * (3 - 2 * t);
}

// 0 <= x < 2^51 rounded to the nearest sample, halves to even: added to 2^52, x keeps no
// fraction, and the sum's own rounding is the default mode's. Plain arithmetic, so that it
// goes into a vector's lanes, as a call of rint would not.
std::uint16_t round_sample(double x) { return static_cast<std::uint16_t>((x + 0x1p52) - 0x1p52); }

// The cells a row is worked in at a time, in arrays on the stack.
constexpr int chunk = 256;

// calc_slope_degrees of n tangents, in a loop of selects rather than branches, which the
// compiler makes a vector's lanes; inlined, so that each build of the rows makes its own.
[[gnu::always_inline]] inline void fill_slope_degrees(const double *tangent, int n, double *degrees)
{
    for (int c = 0; c < n; ++c) {
        const bool steep = tangent[c] > 1;
        double t = steep ? 1 / tangent[c] : tangent[c];
        // atan t = 2 atan(t / (1 + sqrt(1 + t^2))): twice, from t <= 1 to t <= tan(pi / 16).
        t = t / (1 + std::sqrt(1 + t * t));
        t = t / (1 + std::sqrt(1 + t * t));
        const double angle = 4 * atan_near_zero(t);
        degrees[c] = (steep ? pi / 2 - angle : angle) * (180 / pi);
    }
}

// The four weights as samples of top that sum to top.
void part_weights(const double w[4], int top, std::uint16_t *out)
{
    const double scale = top / (w[0] + w[1] + w[2] + w[3]);
    double rest[4];
    int left = top;
    for (int i = 0; i < 4; ++i) {
        const double x = w[i] * scale;
        const int whole = static_cast<int>(x); // x >= 0: its floor
        out[i] = static_cast<std::uint16_t>(whole);
        rest[i] = x - whole;
        left -= whole;
    }
    for (; left > 0; --left) {
        int most = 0;
        for (int i = 1; i < 4; ++i)
            most = rest[i] > rest[most] ? i : most;
        ++out[most];
        rest[most] = -1;
    }
}

} // namespace

int count_derived_channels(derived_kind kind)
{
    return kind == derived_kind::normals ? 3 : kind == derived_kind::splat ? 4 : 1;
}

double calc_slope_degrees(double tangent)
{
    double degrees = 0;
    fill_slope_degrees(&tangent, 1, &degrees);
    return degrees;
}

namespace {

// Made twice, for AVX2 and for any x86-64, and picked by the processor at load time: the same
// IEEE operations in the same order, so the same bits either way, in lanes twice as wide. Kept
// within this file: clang resolves the clones only for callers that see their attribute.
__attribute__((target_clones("avx2", "default"))) void derive_all(const derive_params *params, const float *heights,
                                                                  std::ptrdiff_t stride, std::int64_t rows,
                                                                  std::int64_t cols, std::uint16_t *samples,
                                                                  float *values)
{
    const derive_params &d = *params;
    const int channels = count_derived_channels(d.Kind);
    const double horn = d.Rise / 8, central = d.Rise / 2, half_top = d.Top / 2.0;
    double tangent[chunk], degrees[chunk];
    for (std::int64_t r = 0; r < rows; ++r) {
        const float *above = heights + r * stride, *row = above + stride, *below = row + stride;
        for (std::int64_t c0 = 0; c0 < cols; c0 += chunk) {
            const int n = cols - c0 < chunk ? static_cast<int>(cols - c0) : chunk;
            const float *a = above + c0, *m = row + c0, *b = below + c0;
            const std::int64_t at = (r * cols + c0) * channels; // where the chunk's first cell goes
            if (d.Kind == derived_kind::normals) {
                std::uint16_t *out = samples + at;
                const double green = d.DirectX ? -half_top : half_top;
                for (std::int64_t c = 0; c < n; ++c) {
                    const double x = (static_cast<double>(m[c + 2]) - m[c]) * central;
                    const double y = (static_cast<double>(b[c + 1]) - a[c + 1]) * central;
                    const double unit = 1 / std::sqrt(x * x + y * y + 1);
                    out[3 * c] = round_sample(half_top - x * unit * half_top);
                    out[3 * c + 1] = round_sample(half_top + y * unit * green);
                    out[3 * c + 2] = round_sample(half_top + unit * half_top);
                }
                continue;
            }
            for (int c = 0; c < n; ++c) {
                const double p = ((static_cast<double>(a[c + 2]) + 2.0 * m[c + 2] + b[c + 2]) -
                                  (static_cast<double>(a[c]) + 2.0 * m[c] + b[c])) *
                                 horn;
                const double q = ((static_cast<double>(b[c]) + 2.0 * b[c + 1] + b[c + 2]) -
                                  (static_cast<double>(a[c]) + 2.0 * a[c + 1] + a[c + 2])) *
                                 horn;
                tangent[c] = std::sqrt(p * p + q * q);
            }
            fill_slope_degrees(tangent, n, degrees);
            if (d.Kind == derived_kind::slope && d.Top == 0) {
                for (int c = 0; c < n; ++c)
                    values[at + c] = static_cast<float>(degrees[c]);
            } else if (d.Kind == derived_kind::slope) {
                for (int c = 0; c < n; ++c)
                    samples[at + c] = round_sample(degrees[c] / 90 * d.Top);
            } else {
                for (std::int64_t c = 0; c < n; ++c) {
                    const double share = m[c + 1] / d.HeightTop;
                    // Products of steps, none below 0, that sum to 1 but for rounding.
                    const double rock = step(degrees[c], d.Bands.Rock, splat_blend_degrees);
                    const double up = step(share, d.Bands.High, splat_blend_share);
                    const double rest = (1 - rock) * (1 - up);
                    const double sloped = step(degrees[c], d.Bands.Flat, splat_blend_degrees);
                    const double w[4] = {rest * (1 - sloped), rest * sloped, rock, (1 - rock) * up};
                    part_weights(w, d.Top, samples + at + 4 * c);
                }
            }
        }
    }
}

} // namespace

void derive_rows(const derive_params *params, const float *heights, std::ptrdiff_t stride, std::int64_t rows,
                 std::int64_t cols, std::uint16_t *samples, float *values)
{
    derive_all(params, heights, stride, rows, cols, samples, values);
}

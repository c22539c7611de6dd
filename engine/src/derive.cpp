#include "derive.h"

#include <cmath>

namespace {

constexpr double pi = 3.141592653589793238462643383279502884;

// atan of 0 <= t <= tan(pi / 16): its Taylor series, whose twelfth term is below 2^-55 of the
// first there.
double atan_near_zero(double t)
{
    const double t2 = t * t;
    double sum = 0;
    for (int k = 11; k >= 0; --k)
        sum = sum * t2 + (k % 2 == 0 ? 1.0 : -1.0) / (2 * k + 1);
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

// round(x) of 0 <= x, halves away from 0, as a sample.
std::uint16_t round_sample(double x) { return static_cast<std::uint16_t>(std::lround(x)); }

// The four weights as samples of top that sum to top.
void part_weights(const double w[4], int top, std::uint16_t *out)
{
    const double sum = w[0] + w[1] + w[2] + w[3];
    double rest[4];
    int left = top;
    for (int i = 0; i < 4; ++i) {
        const double x = w[i] / sum * top;
        const double whole = std::floor(x);
        out[i] = static_cast<std::uint16_t>(whole);
        rest[i] = x - whole;
        left -= out[i];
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
    return kind == derived_kind::slope ? 1 : kind == derived_kind::normals ? 3 : 4;
}

double calc_slope_degrees(double tangent)
{
    const bool steep = tangent > 1;
    double t = steep ? 1 / tangent : tangent;
    // atan t = 2 atan(t / (1 + sqrt(1 + t^2))): twice, from t <= 1 to t <= tan(pi / 16).
    t = t / (1 + std::sqrt(1 + t * t));
    t = t / (1 + std::sqrt(1 + t * t));
    const double angle = 4 * atan_near_zero(t);
    return (steep ? pi / 2 - angle : angle) * (180 / pi);
}

void derive_rows(const derive_params *params, const float *heights, std::ptrdiff_t stride, std::int64_t rows,
                 std::int64_t cols, std::uint16_t *samples, float *values)
{
    const derive_params &d = *params;
    const int channels = count_derived_channels(d.Kind);
    const double scale = d.Rise / 8;
    for (std::int64_t r = 0; r < rows; ++r) {
        const float *above = heights + r * stride, *row = above + stride, *below = row + stride;
        for (std::int64_t c = 0; c < cols; ++c) {
            const double a = above[c], b = above[c + 1], cc = above[c + 2];
            const double dd = row[c], f = row[c + 2];
            const double g = below[c], h = below[c + 1], i = below[c + 2];
            const double p = ((cc + 2 * f + i) - (a + 2 * dd + g)) * scale;
            const double q = ((g + 2 * h + i) - (a + 2 * b + cc)) * scale;
            const std::int64_t at = (r * cols + c) * channels;
            if (d.Kind == derived_kind::normals) {
                const double x = (f - dd) * (d.Rise / 2), y = (h - b) * (d.Rise / 2);
                const double length = std::sqrt(x * x + y * y + 1);
                const double n[3] = {-x / length, (d.DirectX ? -y : y) / length, 1 / length};
                for (int k = 0; k < 3; ++k)
                    samples[at + k] = round_sample((n[k] + 1) / 2 * d.Top);
                continue;
            }
            const double degrees = calc_slope_degrees(std::sqrt(p * p + q * q));
            if (d.Kind == derived_kind::slope) {
                if (d.Top == 0)
                    values[at] = static_cast<float>(degrees);
                else
                    samples[at] = round_sample(degrees / 90 * d.Top);
                continue;
            }
            const double share = row[c + 1] / d.HeightTop;
            // Products of steps, none below 0, that sum to 1 but for rounding.
            const double rock = step(degrees, d.Bands.Rock, splat_blend_degrees);
            const double up = step(share, d.Bands.High, splat_blend_share);
            const double rest = (1 - rock) * (1 - up);
            const double sloped = step(degrees, d.Bands.Flat, splat_blend_degrees);
            const double w[4] = {rest * (1 - sloped), rest * sloped, rock, (1 - rock) * up};
            part_weights(w, d.Top, samples + at);
        }
    }
}

#include "octave.h"
#include "support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(SumOctaves, WeighsTheLayersOneHalfAQuarterAnEighthPlus11Halved)
{
    struct Case {
        byte Layers[4];
        int Want;
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, 5},           // 11 / 2
        {{99, 99, 99, 99}, 97},      // (99 + 49 + 24 + 12 + 11) / 2
        {{10, 20, 30, 40}, 21},      // (10 + 10 + 7 + 5 + 11) / 2
        {{0, 1, 3, 7}, 5},           // each shift rounds down: nothing but the 11 is left
        {{1, 0, 0, 0}, 6},           // (1 + 11) / 2
        {{255, 255, 255, 255}, 115}, // the byte wraps: (255 + 127 + 63 + 31 + 11) mod 256 = 231, halved
    };
    for (const Case &c : cases) {
        // Wider than one run of cells, so that a later run's columns are checked too.
        d2byte *layer[4];
        for (int i = 0; i < 4; ++i)
            layer[i] = support::map_of(std::vector<std::vector<int>>(3, std::vector<int>(300, c.Layers[i])));
        d2byte *sum = sum_octaves(layer[0], layer[1], layer[2], layer[3]);
        ASSERT_NE(sum, nullptr);
        EXPECT_EQ(sum->Ysize, 3);
        EXPECT_EQ(sum->Xsize, 300);
        long wrong = 0;
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 300; ++x)
                wrong += get_d2byte(sum, y, x) != c.Want;
        EXPECT_EQ(wrong, 0) << "layers " << +c.Layers[0] << " " << +c.Layers[1] << " " << +c.Layers[2] << " "
                            << +c.Layers[3];
        free_d2byte(sum);
        for (d2byte *l : layer)
            free_d2byte(l);
    }
}

// Each cell takes the four cells at its own place, and no other.
TEST(SumOctaves, SumsCellByCell)
{
    d2byte *layer[4];
    for (int i = 0; i < 4; ++i)
        layer[i] = create_d2byte(2, 260);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 260; ++x)
            for (int i = 0; i < 4; ++i)
                set_d2byte(layer[i], y, x, static_cast<byte>((x * 7 + y * 13 + i * 29) % 100));
    d2byte *sum = sum_octaves(layer[0], layer[1], layer[2], layer[3]);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 260; ++x) {
            const int v = (x * 7 + y * 13) % 100 + ((x * 7 + y * 13 + 29) % 100) / 2 +
                          ((x * 7 + y * 13 + 58) % 100) / 4 + ((x * 7 + y * 13 + 87) % 100) / 8 + 11;
            ASSERT_EQ(get_d2byte(sum, y, x), v / 2) << "cell " << y << ", " << x;
        }
    }
    free_d2byte(sum);
    for (d2byte *l : layer)
        free_d2byte(l);
}

// The result has scale4's shape, whatever the other layers' shapes; a layer smaller than it
// has each of its refused reads reported once, and reads as 0 there.
TEST(SumOctaves, TakesItsShapeFromTheFinestLayerAndReportsEachRefusedReadOnce)
{
    d2byte *layer[4] = {create_d2byte(3, 300), create_d2byte(2, 280), create_d2byte(2, 270), create_d2byte(2, 260)};
    for (d2byte *l : layer)
        for (long p = 0; p < l->Tsize; ++p)
            l->Data[p] = 40;
    d2byte *sum = sum_octaves(layer[0], layer[1], layer[2], layer[3]);
    ASSERT_NE(sum, nullptr);
    EXPECT_EQ(sum->Ysize, 2);
    EXPECT_EQ(sum->Xsize, 260);
    free_d2byte(sum);

    // Layer 2 one row short: its 260 reads of row 1 are refused, one line each.
    d2byte *short_layer = create_d2byte(1, 260);
    for (long p = 0; p < short_layer->Tsize; ++p)
        short_layer->Data[p] = 40;
    std::string lines;
    for (int i = 0; i < 260; ++i)
        lines += "Array access was out of bounds.\n";
    const std::string out = support::stdout_of([&] { sum = sum_octaves(layer[3], short_layer, layer[3], layer[3]); });
    EXPECT_EQ(out, lines);
    // 40 + 0 / 2 + 40 / 4 + 40 / 8 + 11 = 66, halved.
    EXPECT_EQ(get_d2byte(sum, 1, 0), 33);
    EXPECT_EQ(get_d2byte(sum, 0, 0), (40 + 20 + 10 + 5 + 11) / 2);
    free_d2byte(sum);
    free_d2byte(short_layer);
    for (d2byte *l : layer)
        free_d2byte(l);
}

} // namespace

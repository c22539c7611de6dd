// The one check of a request, which the command and the Python module both call: what it
// completes, what it leaves until the picture's size is known, and a front end's own words.
#include "request.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

// A front end of its own naming, to show that the words are the caller's and not the engine's.
const field_words angle_words = {
    {"<size>",     "<cells>",   "<octaves>",    "<persistence>", "<seed>",      "<depth>",      "+edge",
     "<region>",   "<threads>", "<erode>",      "<thermal>",     "<relief>",    "<rain>",       "<evaporation>",
     "<capacity>", "<erosion>", "<deposition>", "<depth-limit>", "<time-step>", "<talus>",      "<slump>",
     "<rivers>",   "<uplift>",  "<incision>",   "<concavity>",   "<diffusion>", "<river-step>", "<river-grid>"},
    ":",
    "+force"};

std::string words_of(const map_status &s, const char *value = "V")
{
    char out[300];
    word_map_status(&s, &angle_words, value, out, sizeof out);
    return out;
}

TEST(MapRequest, TheCheckCompletesTheRequestAndWaitsForTheSamplesSides)
{
    map_request q = default_map_request(3);
    q.Rivers.Steps = 2;
    q.Erode.Relief = 300;
    q.Erode.Talus = 20;
    ASSERT_EQ(check_map_request(&q).Fault, map_fault::none);
    EXPECT_EQ(q.Map.Octaves, 8); // 1024 = 4 * 2^7 * 2: factors 256 down to 2
    EXPECT_EQ(q.Rivers.Relief, 300.0f);
    EXPECT_EQ(q.Rivers.Talus, 20.0f);

    // A region of samples whose sides are not known yet is not judged; once they are, it is.
    map_request given = default_map_request(1);
    given.Samples = true;
    given.Region = true;
    given.RegionY = 10, given.RegionX = 0, given.RegionH = 30, given.RegionW = 5;
    EXPECT_EQ(check_map_request(&given).Fault, map_fault::none);
    given.SamplesHgt = 39, given.SamplesWid = 7;
    const map_status outside = check_map_request(&given);
    EXPECT_EQ(words_of(outside), "<region>:10,0,30,5 leaves the 7 x 39 picture");
    given.Edge = true; // 40 rows with the repeated edge
    EXPECT_EQ(check_map_request(&given).Fault, map_fault::none);
}

TEST(MapRequest, EachFaultIsWordedWithTheFrontEndsNames)
{
    const struct {
        void (*Change)(map_request *);
        std::string Says;
    } cases[] = {
        {[](map_request *q) { q->Map.Size = 0; }, "<size>: V is not a whole number from 1 to 1073741824"},
        {[](map_request *q) { q->Map.Size = 1025; },
         "<size>:1025 is no whole multiple of 8 (twice <cells>:4): 1024 or 1032 would work, and <size>:1024 +edge "
         "writes 1025 samples a side"},
        {[](map_request *q) {
             q->Map.Octaves = 31;
             q->Map.Cells = 3;
             q->Given |= field_bit(map_field::octaves);
         },
         "<cells>:3 and <octaves>:31 ask for more seed cells than any size holds"},
        {[](map_request *q) { q->Given |= field_bit(map_field::rain); }, "<rain> goes with <erode> or <thermal>"},
        {[](map_request *q) { q->Given |= field_bit(map_field::river_grid); }, "<river-grid> goes with <rivers>"},
        // The relief scales float heights, but only the relief goes without a stage then.
        {[](map_request *q) { q->Given |= field_bit(map_field::relief); }, "<relief> goes with <erode> or <thermal>"},
        {[](map_request *q) {
             q->Heights = true;
             q->Given |= field_bit(map_field::relief) | field_bit(map_field::talus);
         },
         "<talus> goes with <erode> or <thermal>"},
        {[](map_request *q) {
             q->Erode.Hydraulic = 1;
             q->Erode.Evaporation = 30;
         },
         "<evaporation>:30 at <time-step>:0.05 would take more water than a cell holds in a step"},
        {[](map_request *q) { q->Rivers.Concavity = 0; }, "<concavity>: V is not a number above 0, up to 1"},
        {[](map_request *q) { q->Map.Persistence = std::numeric_limits<double>::infinity(); },
         "<persistence>: V is not a number above 0"},
        {[](map_request *q) { q->Depth = 12; }, "<depth>: V is neither 8 nor 16"},
    };
    for (const auto &c : cases) {
        map_request q = default_map_request(1);
        c.Change(&q);
        const map_status s = check_map_request(&q);
        EXPECT_NE(s.Fault, map_fault::none) << c.Says;
        EXPECT_EQ(words_of(s), c.Says);
    }
    map_request heights = default_map_request(1);
    heights.Heights = true;
    heights.Given |= field_bit(map_field::relief);
    EXPECT_EQ(check_map_request(&heights).Fault, map_fault::none);
}

} // namespace

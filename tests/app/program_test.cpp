// heightmap as a user runs it: its files against the map's definition and against each
// other, what each option does to them, and how usage errors and failed runs end.
#include "map_files.h"
#include "map_reference.h"
#include "reference.h"
#include "support.h"

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfStringAttribute.h>
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using files::picture;
using support::Ended;
using support::run;

const std::string program = HEIGHTMAP_PATH;

// A folder of the test's own, empty at the start.
std::string fresh_folder(const std::string &name)
{
    std::string dir = support::temp_path("heightmap_" + name);
    run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
    return dir;
}

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

void write_bytes(const std::string &path, const std::string &bytes)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// Runs heightmap with args, quiet, its standard error into a file; gives its output and status.
Ended heightmap(const std::string &args, std::string *errors = nullptr, const std::string &before = "")
{
    // ctest runs every test as a process of its own, at the same time as the others.
    const std::string err = support::temp_path(std::string("heightmap_") +
                                               testing::UnitTest::GetInstance()->current_test_info()->name() + ".err");
    // A run that hangs (a writer waiting for a chunk that never comes) fails in two minutes, not
    // at ctest's timeout, and says so by timeout's status 124.
    Ended e = run("timeout 120 " + before + program + " " + args + " 2>" + err);
    if (errors != nullptr)
        *errors = files::bytes_of(err);
    return e;
}

// By the extension, in any case.
picture read_any(const std::string &path, long long side)
{
    std::string extension = path.size() > 4 ? path.substr(path.size() - 4) : "";
    for (char &c : extension)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == ".png")
        return files::read_png(path);
    if (extension == ".pgm")
        return files::read_pgm_bytes(files::bytes_of(path));
    return files::read_r16_bytes(files::bytes_of(path), side);
}

// A file's bytes without what it says of the run that made it, which names the version: a
// PNG's text chunks, a PGM's comment lines after its magic number.
std::string without_provenance(const std::string &bytes)
{
    if (bytes.rfind("\x89PNG", 0) == 0) {
        std::string kept = bytes.substr(0, 8);
        for (std::size_t at = 8; at + 12 <= bytes.size();) {
            const auto byte = [&](std::size_t i) {
                return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
            };
            const std::size_t whole = 12 + (byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3));
            const std::string type = bytes.substr(at + 4, 4);
            if (type != "tEXt" && type != "iTXt")
                kept += bytes.substr(at, whole);
            at += whole;
        }
        return kept;
    }
    std::string kept = bytes;
    if (kept.rfind("P5\n", 0) == 0)
        while (kept.compare(3, 1, "#") == 0)
            kept.erase(3, kept.find('\n', 3) - 2);
    return kept;
}

// A PNG's text chunks and a PGM's comments, keyword to text.
std::vector<std::pair<std::string, std::string>> texts_of(const std::string &bytes)
{
    std::vector<std::pair<std::string, std::string>> texts;
    if (bytes.rfind("P5\n", 0) == 0) {
        for (std::size_t at = 3; bytes.compare(at, 2, "# ") == 0;) {
            const std::size_t end = bytes.find('\n', at), colon = bytes.find(": ", at);
            texts.emplace_back(bytes.substr(at + 2, colon - at - 2), bytes.substr(colon + 2, end - colon - 2));
            at = end + 1;
        }
        return texts;
    }
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    for (std::size_t at = 8; at + 12 <= bytes.size();) {
        const std::size_t n = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
        const std::string type = bytes.substr(at + 4, 4), data = bytes.substr(at + 8, n);
        // tEXt: keyword, 0, text; iTXt: keyword, 0, no compression (0, 0), two empty fields.
        const std::size_t zero = data.find('\0');
        if (type == "tEXt")
            texts.emplace_back(data.substr(0, zero), data.substr(zero + 1));
        if (type == "iTXt" && data.compare(zero, 5, std::string(5, '\0')) == 0)
            texts.emplace_back(data.substr(0, zero), data.substr(zero + 5));
        at += 12 + n;
    }
    return texts;
}

TEST(Heightmap, EveryFormatAndDepthHoldsTheDefinedMapWithinAUnit)
{
    const std::string dir = fresh_folder("formats");
    const reference::map_params m = {256, 4, 6, 0.5, 9}; // the default layers of 256 at 4 cells
    const struct {
        const char *File, *Args;
        int Top;
    } outputs[] = {{"m.png", "", 65535},        {"m.pgm", "", 65535},         {"m.r16", "", 65535},
                   {"m.raw", "", 65535},        {"M.PNG", "", 65535},         {"M.Pgm", "", 65535},
                   {"M.R16", "", 65535},        {"m8.png", "--depth 8", 255}, {"m8.pgm", "-d 8", 255},
                   {"m8.PNG", "--depth 8", 255}};
    picture sixteen;
    for (const auto &o : outputs) {
        SCOPED_TRACE(o.File);
        const std::string path = dir + "/" + o.File;
        ASSERT_EQ(heightmap("--size 256 --seed 9 " + std::string(o.Args) + " -o " + path).Status, 0);
        const picture p = read_any(path, 256);
        ASSERT_EQ(p.Wid, 256);
        ASSERT_EQ(p.Hgt, 256);
        ASSERT_EQ(p.Top, o.Top);
        for (long long y = 0; y < 256; ++y)
            for (long long x = 0; x < 256; ++x)
                ASSERT_LE(
                    std::fabs(p.Samples[static_cast<std::size_t>(y * 256 + x)] - o.Top * reference::height(m, y, x)),
                    1.0)
                    << y << ", " << x;
        if (o.Top == 65535 && sixteen.Samples.empty())
            sixteen = p;
        if (o.Top == 65535) {
            EXPECT_TRUE(p == sixteen) << "the 16-bit formats disagree";
        }
    }
}

// Every layer counts by its weight, however far P is from 1: the coarsest one too, when P is
// large and the finest layers outweigh it by far, and the finest ones when P is small.
TEST(Heightmap, PersistenceFarFromOneHoldsTheDefinedMapWithinAUnit)
{
    const std::string dir = fresh_folder("persistence");
    const struct {
        const char *Args;
        reference::map_params Map;
    } cases[] = {{"-n 256 -c 1 -k 8 -p 1e6 -s 4", {256, 1, 8, 1e6, 4}},
                 {"-n 256 -c 1 -k 8 -p 3 -s 5", {256, 1, 8, 3, 5}},
                 {"-n 192 -c 3 -k 4 -p 1e-3 -s 6", {192, 3, 4, 1e-3, 6}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Args);
        ASSERT_EQ(heightmap(std::string(c.Args) + " -o " + dir + "/m.pgm").Status, 0);
        const picture p = files::read_pgm_bytes(files::bytes_of(dir + "/m.pgm"));
        ASSERT_EQ(p.Wid, c.Map.N);
        double worst = 0;
        for (long long y = 0; y < p.Hgt; ++y)
            for (long long x = 0; x < p.Wid; ++x)
                worst = std::max(worst, std::fabs(p.Samples[static_cast<std::size_t>(y * p.Wid + x)] -
                                                  65535 * reference::height(c.Map, y, x)));
        EXPECT_LE(worst, 1.0);
    }
}

// PNG holds up to 2^31 - 1 samples a side, past libpng's default limit of a million.
TEST(Heightmap, APngOfMoreThanAMillionSamplesASideHoldsTheSameSamples)
{
    const std::string dir = fresh_folder("wide");
    // Wider than a band, too: the rows come to the writers in pieces.
    for (const char *depth : {"16", "8"}) {
        SCOPED_TRACE(depth);
        const std::string map = "-n 2097152 --region 5,7,2,1100001 -d " + std::string(depth) + " ";
        ASSERT_EQ(heightmap(map + "-o " + dir + "/wide.png").Status, 0);
        ASSERT_EQ(heightmap(map + "-o " + dir + "/wide.pgm").Status, 0);
        const picture png = files::read_png(dir + "/wide.png");
        EXPECT_EQ(png.Wid, 1100001);
        std::string why;
        EXPECT_TRUE(files::is_sound_png(files::bytes_of(dir + "/wide.png"), &why)) << why;
        EXPECT_TRUE(png == files::read_pgm_bytes(files::bytes_of(dir + "/wide.pgm")));
    }
}

TEST(Heightmap, StandardOutputGetsTheSameBytesAsAFile)
{
    const std::string dir = fresh_folder("stdout");
    for (const char *format : {"png", "pgm", "r16"}) {
        SCOPED_TRACE(format);
        const std::string file = dir + "/m." + format;
        ASSERT_EQ(heightmap("-n 64 -o " + file).Status, 0);
        const Ended e = heightmap("-n 64 -o - --format " + std::string(format));
        EXPECT_EQ(e.Status, 0);
        EXPECT_EQ(e.Out, files::bytes_of(file));
    }
}

TEST(Heightmap, SeedsMakeDifferentMapsAndTheSameSeedTheSameBytes)
{
    const std::string dir = fresh_folder("seeds");
    for (const char *seed : {"1", "2", "18446744073709551615"})
        ASSERT_EQ(heightmap(std::string("-n 128 -s ") + seed + " -o " + dir + "/s" + seed + ".r16").Status, 0);
    ASSERT_EQ(heightmap("-n 128 -o " + dir + "/default.r16").Status, 0);
    const std::string one = files::bytes_of(dir + "/s1.r16");
    EXPECT_EQ(files::bytes_of(dir + "/default.r16"), one) << "the default seed is 1";
    for (const char *other : {"/s2.r16", "/s18446744073709551615.r16"}) {
        const std::string b = files::bytes_of(dir + other);
        int same = 0;
        for (std::size_t i = 0; i < b.size(); i += 2)
            same += b[i] == one[i] && b[i + 1] == one[i + 1];
        EXPECT_LT(same, 128 * 128 / 50) << other;
    }
}

TEST(Heightmap, EdgeRepeatsTheFirstRowAndColumnAndFlipTurnsTheRowsUpsideDown)
{
    const std::string dir = fresh_folder("edge");
    ASSERT_EQ(heightmap("-n 96 -c 3 -o " + dir + "/plain.pgm").Status, 0);
    ASSERT_EQ(heightmap("-n 96 -c 3 --edge -o " + dir + "/edge.pgm").Status, 0);
    ASSERT_EQ(heightmap("-n 96 -c 3 --edge --flip -o " + dir + "/both.pgm").Status, 0);
    const picture plain = read_any(dir + "/plain.pgm", 0), edge = read_any(dir + "/edge.pgm", 0),
                  both = read_any(dir + "/both.pgm", 0);
    ASSERT_EQ(edge.Wid, 97);
    ASSERT_EQ(edge.Hgt, 97);
    const auto at = [](const picture &p, long long y, long long x) {
        return p.Samples[static_cast<std::size_t>(y * p.Wid + x)];
    };
    for (long long y = 0; y < 97; ++y) {
        for (long long x = 0; x < 97; ++x) {
            ASSERT_EQ(at(edge, y, x), at(plain, y % 96, x % 96)) << y << ", " << x;
            ASSERT_EQ(at(both, y, x), at(edge, 96 - y, x)) << y << ", " << x;
        }
    }
}

TEST(Heightmap, RegionsWrittenApartPutTogetherAreTheWholeMap)
{
    const std::string dir = fresh_folder("regions");
    for (const char *options : {"-n 200 -c 5", "-n 200 -c 5 --edge --flip",
                                "-n 200 -c 5 --erode 8 --thermal 6 --relief 1500 --edge --flip"}) {
        SCOPED_TRACE(options);
        const std::string o = options;
        ASSERT_EQ(heightmap(o + " -o " + dir + "/whole.pgm").Status, 0);
        const picture whole = read_any(dir + "/whole.pgm", 0);
        // Four parts of unequal sizes, made at once by separate processes.
        const long long side = whole.Wid, cut_y = 77, cut_x = 130;
        const long long parts[4][4] = {{0, 0, cut_y, cut_x},
                                       {0, cut_x, cut_y, side - cut_x},
                                       {cut_y, 0, side - cut_y, cut_x},
                                       {cut_y, cut_x, side - cut_y, side - cut_x}};
        std::string all;
        for (int i = 0; i < 4; ++i)
            all += program + " " + o + " --region " + std::to_string(parts[i][0]) + "," + std::to_string(parts[i][1]) +
                   "," + std::to_string(parts[i][2]) + "," + std::to_string(parts[i][3]) + " -o " + dir + "/part" +
                   std::to_string(i) + ".pgm & ";
        ASSERT_EQ(run(all + "wait").Status, 0);
        for (int i = 0; i < 4; ++i) {
            const picture part = read_any(dir + "/part" + std::to_string(i) + ".pgm", 0);
            ASSERT_EQ(part.Hgt, parts[i][2]);
            ASSERT_EQ(part.Wid, parts[i][3]);
            for (long long y = 0; y < part.Hgt; ++y)
                for (long long x = 0; x < part.Wid; ++x)
                    ASSERT_EQ(part.Samples[static_cast<std::size_t>(y * part.Wid + x)],
                              whole.Samples[static_cast<std::size_t>((parts[i][0] + y) * side + parts[i][1] + x)])
                        << "part " << i << " at " << y << ", " << x;
        }
    }
}

TEST(Heightmap, EveryThreadCountWritesTheSameBytes)
{
    const std::string dir = fresh_folder("threads");
    // Tall enough for many bands, so that the threads really share the work.
    for (const char *threads : {"1", "2", "7", "32"})
        ASSERT_EQ(heightmap(std::string("-n 2048 -c 8 -j ") + threads + " -o " + dir + "/t" + threads + ".png").Status,
                  0);
    const std::string one = files::bytes_of(dir + "/t1.png");
    std::string why;
    ASSERT_TRUE(files::is_sound_png(one, &why)) << why;
    for (const char *threads : {"2", "7", "32"})
        EXPECT_TRUE(files::bytes_of(dir + "/t" + threads + ".png") == one) << threads << " threads";
    for (const char *threads : {"1", "3", "16"})
        ASSERT_EQ(heightmap(std::string("-n 128 --erode 10 --thermal 10 -j ") + threads + " -o " + dir + "/e" +
                            threads + ".r16")
                      .Status,
                  0);
    const std::string eroded = files::bytes_of(dir + "/e1.r16");
    ASSERT_EQ(eroded.size(), 2u * 128 * 128);
    for (const char *threads : {"3", "16"})
        EXPECT_TRUE(files::bytes_of(dir + "/e" + threads + ".r16") == eroded) << threads << " threads";
}

TEST(Heightmap, ClassicIsOctavizesWindowPixelForPixel)
{
    const std::string dir = fresh_folder("classic");
    ASSERT_EQ(heightmap("--classic -o " + dir + "/c.png").Status, 0);
    const picture p = files::read_png(dir + "/c.png");
    ASSERT_EQ(p.Wid, 256);
    ASSERT_EQ(p.Hgt, 256);
    ASSERT_EQ(p.Top, 255);
    const reference::Program octavize = reference::octavize();
    int mismatches = 0;
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            mismatches += p.Samples[static_cast<std::size_t>(y) * 256 + static_cast<std::size_t>(x)] !=
                          reference::grey(octavize.Map[y][x]);
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(without_provenance(heightmap("--classic -o - --format pgm").Out).size(),
              std::string("P5\n256 256\n255\n").size() + 65536);
    // A region and a flip take the classic map's rows and columns as they take any map's.
    ASSERT_EQ(heightmap("--classic --flip --region 10,20,30,40 -o " + dir + "/part.pgm").Status, 0);
    const picture part = files::read_pgm_bytes(files::bytes_of(dir + "/part.pgm"));
    ASSERT_EQ(part.Wid, 40);
    ASSERT_EQ(part.Hgt, 30);
    int differ = 0;
    for (std::size_t y = 0; y < 30; ++y)
        for (std::size_t x = 0; x < 40; ++x)
            differ += part.Samples[y * 40 + x] != p.Samples[(255 - 10 - y) * 256 + 20 + x];
    EXPECT_EQ(differ, 0);
}

// The samples of given arguments are a promise to everyone who makes a map again from its
// seed: they never change without a new major version. These are the SHA-256 digests of the
// r16, PGM and PNG bytes of this version, whose samples the tests above hold to the
// definitions, less the words that name the version; PNG's samples are r16's (above), and its
// bytes are pinned too: zlib's deflate at the writer's level, in chunks of a fixed number of
// rows, whatever the thread count.
TEST(Heightmap, TheSamplesOfGivenArgumentsNeverChange)
{
    const std::string dir = fresh_folder("pinned"), bare = dir + "/bare";
    const struct {
        const char *Args, *Format, *Digest;
    } pinned[] = {
        {"-n 256 -s 1", "r16", "c7f679bd66f4634f851fa4ccb10738664c904b65285219547d43dde866d2e133"},
        {"-n 256 -s 18446744073709551615 -p 1.7", "r16",
         "e6fe15ae82e5ce1271c35f88c86ae0f81d54af92f927a5a9fbe446d702df3e6f"},
        {"-n 200 -c 5 --edge --flip", "pgm", "71f61766186da5b1bb5eef10d8b195a496840982251fe3747733275effd57362"},
        {"-n 4032 -c 63 --region 3990,3990,33,42 --edge", "r16",
         "79a618bf39f593d0b25ea25769a7fe39fe1a4842d71f444b44bd501891c5d2d8"},
        {"-n 1024 -s 3 --depth 8", "pgm", "61752c250a7123af8ccfe5b3af93e31690cf94674f8b93af032dc9dcb7af7b65"},
        {"--classic", "pgm", "acc369fd9a05c167e28dcf5c9b2215ceec1e3d366f0c198d0a614ec05933beaa"},
        {"-n 64 -c 1 -k 6 -p 1e6", "r16", "8a9c99c4c245d98bb07f6d8d583efde8ce9ed3e2aa0be2fd80a3b6d384ef9445"},
        {"-n 256 --erode 100 --thermal 100", "r16", "bf5c71589fbf9e1e112d8391f3cebb09236ec0c79db528611d58d0b8f467917a"},
        {"-n 65536 -s 2 --erode 20 --thermal 20 --region 100,65472,64,64", "r16",
         "f297a4ee53af9dda40c9b450576b217b5a2727ec8fa4fd623a963a996c9a258b"},
        {"-n 128 -s 9 --erode 50 --thermal 30 --relief 900 --depth 8 --edge --flip", "pgm",
         "e4fb938a8dd780f7b844813759a133b3537a3ae4892487ac647c23ab44f5acd9"},
        {"-n 96 -c 3 --thermal 40 --relief 3000 --talus 30", "r16",
         "c2b853f5a1e13a31116aed41ab4e7de0d7ba5e3c8e5aaf7612f2d8b6cd78600d"},
        {"-n 256 -s 1", "png", "3c371730d1fb849b9017c7d223590a34dbd62776aea9a7023b11681bb1747dbb"},
        {"-n 1024 -s 5 --threads 3", "png", "356e0a318f377db3053bfeaf533f41011f4711df49b82ed82e7ad15e21dc6bef"},
        {"-n 200 -c 5 --edge --flip --depth 8", "png",
         "04ba37771790656f3b952130d79daa71715105f286a476941e88c6a43fecff36"},
        {"-n 128 -s 3 --rivers 30", "r16", "44495809245e5873bfbc1b2bc59457c0f0b47c2182a665108b5bdabe4c7bfdd0"},
        {"-n 96 -c 3 -s 8 --rivers 20 --erode 20 --thermal 10 --relief 300 --incision 0.05", "r16",
         "f71de852dabc12c2290654550454501311a18c2c260326a41c47f886f0417e30"},
    };
    for (const auto &p : pinned) {
        const Ended made = run(program + " -q " + p.Args + " -o - --format " + p.Format);
        ASSERT_EQ(made.Status, 0) << p.Args;
        write_bytes(bare, without_provenance(made.Out));
        EXPECT_EQ(run("sha256sum < " + bare).Out.substr(0, 64), p.Digest) << p.Args << " --format " << p.Format;
    }
}

// Every PNG and PGM names the program's version, the options that make its map again (not the
// run's own: the same for any file name and thread count; a line break in an input's name
// quoted as a shell takes it, so that they stay one line), and the factor that makes a sample a
// height in ground units. The files still read as their samples.
TEST(Heightmap, EveryFileSaysWhatMadeItAndWhatASampleStandsFor)
{
    const std::string dir = fresh_folder("provenance"), input = dir + "/it's\nin.r16";
    const std::string version = heightmap("--version").Out;
    const std::string software = "heightmap " + version.substr(23, version.find('\n') - 23);
    std::string quoted = "'";
    for (const char c : input)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    ASSERT_EQ(heightmap("-n 64 -s 3 -o " + quoted).Status, 0);
    const std::string stage = " --thermal 5 --relief 300 --cell-size 2";
    const struct {
        std::string File, Args, Made;
    } runs[] = {
        {"m.png", "-n 64 -s 3 -j 3" + stage, "--size 64 --seed 3" + stage},
        {"m.pgm", "-qj1 --size=64 --seed 3 --info" + stage, "--size 64 --seed 3" + stage},
        {"i.pgm", "--input " + quoted + stage, "--input $'" + dir + "/it\\'s\\x0ain.r16'" + stage},
    };
    std::vector<std::uint16_t> first;
    for (const auto &r : runs) {
        SCOPED_TRACE(r.File);
        const std::string path = dir + "/" + r.File;
        ASSERT_EQ(heightmap(r.Args + " -o " + path).Status, 0);
        const auto texts = texts_of(files::bytes_of(path));
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_EQ(texts[0], std::make_pair(std::string("Software"), software));
        EXPECT_EQ(texts[1].first, "Description");
        const std::string made = "made by: heightmap " + r.Made + "; a sample s stands for s * ";
        ASSERT_EQ(texts[1].second.rfind(made, 0), 0u) << texts[1].second;
        const std::string rest = texts[1].second.substr(made.size());
        EXPECT_EQ(std::strtod(rest.c_str(), nullptr), 300.0 / 65535.0 * 2.0) << rest;
        EXPECT_EQ(rest.substr(rest.find(' ')), " ground units up");
        const picture p = read_any(path, 64);
        ASSERT_EQ(p.Samples.size(), 64u * 64u);
        if (first.empty())
            first = p.Samples;
        EXPECT_EQ(p.Samples, first);
    }
}

// A TIFF as libtiff reads it: its samples, and its tags.
struct tiff_file {
    picture Map;
    std::string Software, Description;
    std::uint16_t Compression = 0, Predictor = 0;
    std::uint32_t TileWid = 0, TileHgt = 0; // 0 for strips
    std::vector<double> Scale, Tie;         // GeoTIFF's pixel scale and tie point, where it has them
    std::vector<std::uint16_t> Keys;        // its key directory
    std::vector<float> Heights;             // a float TIFF's, row after row (its Map then holds none)

    // The value of GeoKey id where the directory holds it in place, else -1.
    long key(std::uint16_t id) const
    {
        for (std::size_t i = 4; i + 3 < Keys.size(); i += 4)
            if (Keys[i] == id && Keys[i + 1] == 0)
                return Keys[i + 3];
        return -1;
    }
};

tiff_file read_tiff(const std::string &path)
{
    tiff_file f;
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr)
        return f;
    std::uint32_t wid = 0, hgt = 0;
    std::uint16_t bits = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &wid);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &hgt);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &f.Compression);
    TIFFGetField(tif, TIFFTAG_PREDICTOR, &f.Predictor);
    const char *text = nullptr;
    if (TIFFGetField(tif, TIFFTAG_SOFTWARE, &text) == 1)
        f.Software = text;
    if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text) == 1)
        f.Description = text;
    // GeoTIFF's tags, unknown to libtiff, which reads them as anonymous ones: a count and values.
    std::uint32_t n = 0;
    double *values = nullptr;
    if (TIFFGetField(tif, 33550, &n, &values) == 1)
        f.Scale.assign(values, values + n);
    if (TIFFGetField(tif, 33922, &n, &values) == 1)
        f.Tie.assign(values, values + n);
    std::uint16_t *keys = nullptr;
    if (TIFFGetField(tif, 34735, &n, &keys) == 1)
        f.Keys.assign(keys, keys + n);
    f.Map.Wid = wid;
    f.Map.Hgt = hgt;
    f.Map.Top = bits == 8 ? 255 : 65535;
    // A tiled file's rows gathered from its tiles, as scanlines are.
    std::vector<unsigned char> rows;
    const std::size_t bytes = bits / 8;
    if (TIFFIsTiled(tif) != 0 && TIFFGetField(tif, TIFFTAG_TILEWIDTH, &f.TileWid) == 1 &&
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &f.TileHgt) == 1) {
        rows.resize(std::size_t{wid} * hgt * bytes);
        std::vector<unsigned char> tile(static_cast<std::size_t>(TIFFTileSize(tif)));
        for (std::uint32_t y = 0; y < hgt; y += f.TileHgt)
            for (std::uint32_t x = 0; x < wid; x += f.TileWid) {
                if (TIFFReadTile(tif, tile.data(), x, y, 0, 0) < 0) {
                    TIFFClose(tif);
                    return f;
                }
                for (std::size_t r = 0; r < f.TileHgt && y + r < hgt; ++r)
                    std::memcpy(&rows[((y + r) * wid + x) * bytes], &tile[r * f.TileWid * bytes],
                                std::min<std::size_t>(f.TileWid, wid - x) * bytes);
            }
    }
    std::vector<unsigned char> line(static_cast<std::size_t>(TIFFScanlineSize(tif)));
    for (std::size_t r = 0; r < hgt; ++r) {
        if (!rows.empty())
            std::memcpy(line.data(), &rows[r * wid * bytes], wid * bytes);
        else if (TIFFReadScanline(tif, line.data(), static_cast<std::uint32_t>(r), 0) != 1)
            break;
        for (std::uint32_t c = 0; c < wid; ++c) {
            if (bits == 32) {
                float h = 0;
                std::memcpy(&h, line.data() + std::size_t{4} * c, 4);
                f.Heights.push_back(h);
                continue;
            }
            std::uint16_t v = line[c];
            if (bits == 16)
                std::memcpy(&v, line.data() + std::size_t{2} * c, 2);
            f.Map.Samples.push_back(v);
        }
    }
    TIFFClose(tif);
    return f;
}

// A TIFF holds the samples of the other formats, little-endian, deflated with the horizontal
// predictor, and says what made it as a PNG does; placed, it is a GeoTIFF of its region's corner
// and the cell's size, with no file beside it. Regions of it mosaic as the other files' do. Its
// strips (one, several in batches of a few a thread, a row each for rows wider than a strip)
// are the same bytes on any number of threads.
TEST(Heightmap, ATiffHoldsTheSamplesAndAGeoTiffItsPlace)
{
    const std::string dir = fresh_folder("tiff");
    const std::string version = heightmap("--version").Out;
    const std::string software = "heightmap " + version.substr(23, version.find('\n') - 23);
    const struct {
        std::string Args, Same; // the TIFF's options, and a file of the same samples
        long long Side;
        bool Placed;
    } cases[] = {
        {"-n 64 -s 3", "same.r16", 64, false},
        {"-n 64 -s 3 --depth 8 --edge", "same.pgm", 65, false},
        {"-n 64 -s 3 --cell-size 30 --origin 500000,4100000 --region 16,32,16,24", "same.r16", 0, true},
        {"-n 1024 -s 3 --region 0,0,200,1024", "same.r16", 0, false},
        {"-n 65536 -s 3 --region 5,100,3,40000", "same.r16", 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Args);
        run("rm -f " + dir + "/*");
        ASSERT_EQ(heightmap(c.Args + " --threads 1 -o " + dir + "/m.tif").Status, 0);
        ASSERT_EQ(heightmap(c.Args + " --threads 3 -o " + dir + "/threads.tif").Status, 0);
        ASSERT_EQ(heightmap(c.Args + " -o " + dir + "/" + c.Same).Status, 0);
        EXPECT_TRUE(files::bytes_of(dir + "/m.tif") == files::bytes_of(dir + "/threads.tif"));
        EXPECT_EQ(files::bytes_of(dir + "/m.tif").substr(0, 4), std::string("II*\0", 4));
        const tiff_file t = read_tiff(dir + "/m.tif");
        std::vector<std::uint16_t> same;
        if (c.Side > 0) {
            same = read_any(dir + "/" + c.Same, c.Side).Samples;
        } else {
            const std::string b = files::bytes_of(dir + "/" + c.Same);
            for (std::size_t i = 0; i + 1 < b.size(); i += 2)
                same.push_back(static_cast<std::uint16_t>(static_cast<unsigned char>(b[i]) |
                                                          static_cast<unsigned char>(b[i + 1]) << 8));
        }
        EXPECT_EQ(t.Map.Samples, same);
        EXPECT_EQ(t.Compression, COMPRESSION_ADOBE_DEFLATE);
        EXPECT_EQ(t.Predictor, PREDICTOR_HORIZONTAL);
        EXPECT_EQ(t.Software, software);
        EXPECT_EQ(t.Description.rfind("made by: heightmap " +
                                          c.Args.substr(0, c.Args.find(" -s ")).replace(0, 2, "--size") + " --seed 3",
                                      0),
                  0u)
            << t.Description;
        if (!c.Placed) {
            EXPECT_TRUE(t.Scale.empty());
            continue;
        }
        EXPECT_EQ(t.Map.Wid, 24);
        EXPECT_EQ(t.Map.Hgt, 16);
        // The region's corner: 500000 + 32 * 30 east, 4100000 - 16 * 30 north.
        EXPECT_EQ(t.Scale, (std::vector<double>{30, 30, 0}));
        EXPECT_EQ(t.Tie, (std::vector<double>{0, 0, 0, 500960, 4099520, 0}));
        const std::vector<std::string> names = names_in(dir);
        EXPECT_EQ(std::count(names.begin(), names.end(), "m.tfw") + std::count(names.begin(), names.end(), "m.hdr"), 0);
    }
}

// --crs names the coordinate system as GDAL reads it: in a TIFF by GeoTIFF's keys (the model
// type, and the code as a projected or a geographic system), in r16's ENVI header as ESRI's
// WKT; over an input's own (GDAL's UTM 33N), which goes to the output otherwise.
TEST(Heightmap, CrsNamesTheCoordinateSystemInAGeoTiffAndAnEnviHeader)
{
    const std::string dir = fresh_folder("crs"), fixtures = FIXTURES_DIR;
    const struct {
        std::string Args;
        long Model, Code, Projected, Geographic; // GTModelType, and ProjectedCSType or GeographicType
    } cases[] = {
        {"-n 64 --crs EPSG:32633 --origin 500000,4100000 --cell-size 30", 1, 32633, 32633, -1},
        {"-n 64 --crs epsg:4326 --origin 10,50 --cell-size 0.001", 2, 4326, -1, 4326},
        {"--input " + fixtures + "/gdal-f32.tif", 1, 32633, 32633, -1},
        {"--input " + fixtures + "/gdal-f32.tif --crs EPSG:32634", 1, 32634, 32634, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Args);
        std::string errors;
        ASSERT_EQ(heightmap(c.Args + " -o " + dir + "/m.tif", &errors).Status, 0) << errors;
        const tiff_file t = read_tiff(dir + "/m.tif");
        EXPECT_EQ(t.key(1024), c.Model);
        EXPECT_EQ(t.key(1025), 1);
        EXPECT_EQ(t.key(3072), c.Projected);
        EXPECT_EQ(t.key(2048), c.Geographic);
    }
    // In the header, by --crs or from an input GeoTIFF's code (as GDAL wrote it); an input's
    // system of its own, with no code, goes into a TIFF whole, and the line says the header
    // lacks it.
    const struct {
        std::string Args, Warning;
        bool Named;
    } headers[] = {
        {"-n 64 --crs EPSG:32633 --cell-size 30", "", true},
        {"--input " + fixtures + "/gdal-i16.tif", "", true},
        {"--input " + fixtures + "/gdal-lcc.tif",
         "heightmap: warning: " + fixtures +
             "/gdal-lcc.tif: its coordinate system has no EPSG code, and goes into a TIFF only: --crs EPSG:N names "
             "it beside the other files\n",
         false},
    };
    for (const auto &c : headers) {
        SCOPED_TRACE(c.Args);
        std::string errors;
        ASSERT_EQ(heightmap(c.Args + " -o " + dir + "/m.r16", &errors).Status, 0);
        EXPECT_EQ(errors, c.Warning);
        const std::string header = files::bytes_of(dir + "/m.hdr");
        EXPECT_EQ(header.find("\ncoordinate system string = {PROJCS[\"WGS_1984_UTM_Zone_33N\",") != std::string::npos,
                  c.Named)
            << header;
        EXPECT_EQ(header.find("coordinate system") != std::string::npos, c.Named) << header;
    }
    std::string quiet;
    ASSERT_EQ(heightmap("--input " + fixtures + "/gdal-lcc.tif -o " + dir + "/lcc.tif", &quiet).Status, 0);
    EXPECT_EQ(quiet, "");
    EXPECT_EQ(read_tiff(dir + "/lcc.tif").key(3072), 32767);
    // Beside a PNG or a PGM, and their derived maps, GDAL's auxiliary file holds it, the world
    // file the place; a file without --crs (or an input that names one) gets none.
    ASSERT_EQ(heightmap("-n 64 --crs EPSG:32633 --cell-size 30 -o " + dir + "/w.png --slope " + dir + "/s.pgm").Status,
              0);
    ASSERT_EQ(heightmap("--input " + fixtures + "/gdal-f32.tif -o " + dir + "/t.tif --slope " + dir + "/i.png").Status,
              0);
    ASSERT_EQ(heightmap("-n 64 --cell-size 30 -o " + dir + "/plain.png").Status, 0);
    for (const char *name : {"w.png", "s.pgm", "i.png"}) {
        const std::string aux = files::bytes_of(dir + "/" + name + ".aux.xml");
        EXPECT_EQ(
            aux.rfind("<PAMDataset>\n  <SRS dataAxisToSRSAxisMapping=\"1,2\">PROJCS[\"WGS_1984_UTM_Zone_33N\",", 0), 0u)
            << aux;
        EXPECT_EQ(aux.substr(aux.size() > 22 ? aux.size() - 22 : 0), "]</SRS>\n</PAMDataset>\n") << aux;
    }
    const std::vector<std::string> names = names_in(dir);
    EXPECT_EQ(std::count(names.begin(), names.end(), "w.pgw") + std::count(names.begin(), names.end(), "s.wld"), 2);
    EXPECT_EQ(std::count(names.begin(), names.end(), "plain.png.aux.xml"), 0);
    // All of them or none: where the auxiliary file cannot be made, neither are the map and its
    // world file.
    ASSERT_EQ(mkdir((dir + "/x.png.aux.xml").c_str(), 0755), 0);
    std::string errors;
    EXPECT_EQ(heightmap("-n 64 --crs EPSG:32633 --cell-size 30 -o " + dir + "/x.png", &errors).Status, 1);
    EXPECT_EQ(errors, "heightmap: " + dir + "/x.png.aux.xml: Is a directory\n");
    const std::vector<std::string> after = names_in(dir);
    EXPECT_EQ(std::count(after.begin(), after.end(), "x.png") + std::count(after.begin(), after.end(), "x.pgw"), 0);
}

// An EXR as OpenEXR's own reader reads it: its one channel's floats, row after row, and its
// comments.
struct exr_file {
    std::vector<float> Heights;
    std::string Channels, Comments;
};
exr_file read_exr(const std::string &path)
{
    exr_file f;
    Imf::InputFile in(path.c_str());
    const Imath::Box2i box = in.header().dataWindow();
    const int wid = box.max.x - box.min.x + 1, hgt = box.max.y - box.min.y + 1;
    for (auto c = in.header().channels().begin(); c != in.header().channels().end(); ++c)
        f.Channels += std::string(f.Channels.empty() ? "" : " ") + c.name();
    if (const auto *comments = in.header().findTypedAttribute<Imf::StringAttribute>("comments"))
        f.Comments = comments->value();
    f.Heights.resize(static_cast<std::size_t>(wid) * static_cast<std::size_t>(hgt));
    Imf::FrameBuffer frame;
    frame.insert("Y", Imf::Slice(Imf::FLOAT, reinterpret_cast<char *>(f.Heights.data()), 4, std::size_t{4} * wid));
    in.setFrameBuffer(frame);
    in.readPixels(box.min.y, box.max.y);
    return f;
}

// --depth 32: a TIFF of float heights in ground units, with the floating-point predictor, the
// same bytes on any number of threads; an EXR holds the same floats, and OpenImageIO reads them
// from both. A map's heights are its
// values before their rounding, finer than 16-bit samples: within 2^-20 of the relief of the
// map's definition computed in double precision, where a sample is within half of 2^-16 of it;
// an eroded map's are its samples times the vertical scale.
TEST(Heightmap, FloatTiffsAndExrsHoldHeightsInGroundUnits)
{
    const std::string dir = fresh_folder("float-tiff");
    const struct {
        std::string Args;
        std::int64_t Side, Wid, Hgt, Row0; // the map's side, the picture's, and its first row
        int Layers;                        // of 4, 8, ... seed cells, while N / side is 2 or more
        bool Flip;
        double Unit; // ground units a sample stands for
    } cases[] = {
        {"-n 64 -s 3 --cell-size 2 --edge --flip", 64, 65, 65, 0, 4, true, 128.0 / 65535 * 2},
        {"-n 1024 -s 3 --region 500,0,40,1024", 1024, 1024, 40, 500, 8, false, 128.0 / 65535},
        {"-n 64 -s 3 --erode 20 --relief 200", 64, 64, 64, 0, 4, false, 200.0 / 65535},
        // One height, which deflate would only lengthen: stored as it is.
        {"-n 8 -s 3 --region 2,0,1,1", 8, 1, 1, 2, 1, false, 128.0 / 65535},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Args);
        run("rm -f " + dir + "/*");
        ASSERT_EQ(heightmap(c.Args + " --depth 32 --threads 1 -o " + dir + "/m.tif").Status, 0);
        ASSERT_EQ(heightmap(c.Args + " --depth 32 --threads 3 -o " + dir + "/threads.tif").Status, 0);
        ASSERT_EQ(heightmap(c.Args + " -o " + dir + "/same.r16").Status, 0);
        ASSERT_EQ(heightmap(c.Args + " -o " + dir + "/m.exr").Status, 0);
        EXPECT_TRUE(files::bytes_of(dir + "/m.tif") == files::bytes_of(dir + "/threads.tif"));
        const tiff_file t = read_tiff(dir + "/m.tif");
        EXPECT_EQ(t.Predictor, PREDICTOR_FLOATINGPOINT);
        const exr_file e = read_exr(dir + "/m.exr");
        EXPECT_TRUE(e.Heights == t.Heights);
        EXPECT_EQ(e.Channels, "Y");
        EXPECT_NE(e.Comments.find("; heights in ground units"), std::string::npos) << e.Comments;
        // OpenImageIO reads both files as the same floats: here, as it writes them out again
        // into an uncompressed TIFF.
        for (const char *name : {"m.exr", "m.tif"}) {
            const std::string out = dir + "/oiio-" + name + ".tif";
            ASSERT_EQ(run("oiiotool " + dir + "/" + name + " -d float --compression none -o " + out).Status, 0);
            EXPECT_TRUE(read_tiff(out).Heights == t.Heights) << name;
        }
        ASSERT_EQ(t.Heights.size(), static_cast<std::size_t>(c.Wid * c.Hgt));
        const std::string r16 = files::bytes_of(dir + "/same.r16");
        const bool eroded = c.Args.find("--erode") != std::string::npos;
        const reference::map_params m = {c.Side, 4, c.Layers, 0.5, 3};
        int wrong = 0;
        for (std::int64_t r = 0; r < c.Hgt; ++r)
            for (std::int64_t k = 0; k < c.Wid; ++k) {
                const std::size_t i = static_cast<std::size_t>(r * c.Wid + k);
                const double s = static_cast<unsigned char>(r16[2 * i]) | static_cast<unsigned char>(r16[2 * i + 1])
                                                                              << 8;
                const double h = t.Heights[i];
                if (eroded) {
                    wrong += t.Heights[i] != static_cast<float>(s * c.Unit);
                    continue;
                }
                const std::int64_t row = c.Flip ? c.Hgt - 1 - r : c.Row0 + r;
                const double exact = 65535 * c.Unit * reference::height(m, row, k);
                wrong += std::fabs(h - exact) > 65535 * c.Unit / (1 << 20) + std::fabs(h) / (1 << 23) ||
                         std::fabs(h / c.Unit - s) > 0.5 + h / c.Unit / (1 << 23);
            }
        EXPECT_EQ(wrong, 0);
    }
}

// --compress zstd and --tiled: a TIFF's strips under ZStandard, or its map in tiles of 256 x 256
// (the last ones padded), as libtiff and OpenImageIO read them: the same samples or float
// heights as the deflated strips', the same bytes on any number of threads; for the derived
// maps' TIFFs too, and the files say what made them.
TEST(Heightmap, ZstdAndTiledTiffsHoldTheSameSamplesAndHeightsAsDeflatedStrips)
{
    const std::string dir = fresh_folder("zstd");
    const struct {
        std::string Args;
        std::uint16_t Compression;
        bool Tiled;
    } layouts[] = {
        {" --compress zstd", COMPRESSION_ZSTD, false},
        {" --tiled", COMPRESSION_ADOBE_DEFLATE, true},
        {" --tiled --compress zstd", COMPRESSION_ZSTD, true},
    };
    // An eroded map within one tile, and a region over four, the right and bottom ones in part.
    for (const std::string map : {"-n 64 -s 9 --erode 5", "-n 512 -s 9 --region 3,5,300,290"})
        for (const std::string depth : {"16", "32"}) {
            const std::string args = map + " --depth " + depth;
            ASSERT_EQ(heightmap(args + " -o " + dir + "/strips.tif --slope " + dir + "/slope.tif").Status, 0);
            const tiff_file strips = read_tiff(dir + "/strips.tif"), slope = read_tiff(dir + "/slope.tif");
            EXPECT_EQ(strips.Compression, COMPRESSION_ADOBE_DEFLATE);
            EXPECT_EQ(strips.TileWid, 0u);
            ASSERT_EQ(strips.Map.Samples.size() + strips.Heights.size(), strips.Map.Wid * strips.Map.Hgt);
            ASSERT_FALSE(slope.Heights.empty());
            for (const auto &l : layouts) {
                SCOPED_TRACE(args + l.Args);
                const std::string one = dir + "/one.tif", three = dir + "/three.tif", side = dir + "/side.tif";
                ASSERT_EQ(heightmap(args + l.Args + " --threads 1 -o " + one + " --slope " + side).Status, 0);
                ASSERT_EQ(heightmap(args + l.Args + " --threads 3 -o " + three).Status, 0);
                EXPECT_TRUE(files::bytes_of(one) == files::bytes_of(three));
                const tiff_file t = read_tiff(one), s = read_tiff(side);
                EXPECT_EQ(t.Compression, l.Compression);
                EXPECT_EQ(t.TileWid, l.Tiled ? 256u : 0u);
                EXPECT_EQ(t.TileHgt, l.Tiled ? 256u : 0u);
                EXPECT_TRUE(t.Map.Samples == strips.Map.Samples);
                EXPECT_TRUE(t.Heights == strips.Heights);
                EXPECT_NE(t.Description.find(l.Args + ";"), std::string::npos) << t.Description;
                EXPECT_EQ(s.Compression, l.Compression);
                EXPECT_EQ(s.TileWid, l.Tiled ? 256u : 0u);
                EXPECT_TRUE(s.Heights == slope.Heights);
                const std::string out = dir + "/oiio.tif";
                ASSERT_EQ(run("oiiotool " + one + " --compression none -o " + out).Status, 0);
                const tiff_file o = read_tiff(out);
                EXPECT_TRUE(o.Map.Samples == strips.Map.Samples && o.Heights == strips.Heights);
            }
        }
}

// The rise per ground unit eastwards and southwards around picture cell (r, c) of heights h (a
// picture wid samples wide, of a map that repeats every period cells: its rows and columns are
// taken modulo that), each cell cell ground units wide: by Horn's 3 x 3 gradient, or by central
// differences.
std::pair<double, double> gradient(const std::vector<float> &h, long long wid, long long period, long long r,
                                   long long c, double cell, bool horn)
{
    const auto z = [&](long long dy, long long dx) {
        return static_cast<double>(
            h[static_cast<std::size_t>((r + dy + period) % period * wid + (c + dx + period) % period)]);
    };
    if (!horn)
        return {(z(0, 1) - z(0, -1)) / (2 * cell), (z(1, 0) - z(-1, 0)) / (2 * cell)};
    const double east = (z(-1, 1) + 2 * z(0, 1) + z(1, 1)) - (z(-1, -1) + 2 * z(0, -1) + z(1, -1));
    const double south = (z(1, -1) + 2 * z(1, 0) + z(1, 1)) - (z(-1, -1) + 2 * z(-1, 0) + z(-1, 1));
    return {east / (8 * cell), south / (8 * cell)};
}

// The slope (Horn's), normal (central differences) and splat maps are those of the final
// heights (here, as the float TIFF holds them), across the wrap too, so that they tile as the map does; a region's are
// the whole map's there, and every thread count writes the same bytes.
TEST(Heightmap, DerivedMapsAreTheFinalHeightsSlopesAndTileAsTheyDo)
{
    const std::string dir = fresh_folder("derived");
    const double pi = 3.141592653589793;
    const struct {
        std::string Args, Region;
        long long Side, Period;
        double Cell, Relief;
    } cases[] = {
        {"-n 64 -s 3", "50,40,14,24", 64, 64, 1, 128},
        {"-n 64 -s 4 --edge --flip --cell-size 2 --relief 40", "60,0,5,65", 65, 64, 2, 40},
        {"-n 64 -s 5 --erode 10 --thermal 5 --relief 60", "0,58,9,6", 64, 64, 1, 60},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Args);
        run("rm -f " + dir + "/*");
        const std::string files = " --slope " + dir + "/s.tif --normals " + dir + "/n.png --splat " + dir + "/sp.png";
        ASSERT_EQ(heightmap(c.Args + " --depth 32 -o " + dir + "/m.tif" + files).Status, 0);
        const std::vector<float> h = read_tiff(dir + "/m.tif").Heights, slope = read_tiff(dir + "/s.tif").Heights;
        const picture normals = files::read_png(dir + "/n.png"), splat = files::read_png(dir + "/sp.png");
        ASSERT_EQ(slope.size(), static_cast<std::size_t>(c.Side * c.Side));
        ASSERT_EQ(normals.Channels, 3);
        ASSERT_EQ(normals.Top, 255);
        ASSERT_EQ(splat.Channels, 4);
        int wrong_slope = 0, wrong_normal = 0, wrong_splat = 0, rock = 0, flat = 0;
        for (long long r = 0; r < c.Side; ++r)
            for (long long k = 0; k < c.Side; ++k) {
                const auto i = static_cast<std::size_t>(r * c.Side + k);
                const auto [east, south] = gradient(h, c.Side, c.Period, r, k, c.Cell, true);
                const double degrees = std::atan(std::hypot(east, south)) * 180 / pi;
                wrong_slope += std::fabs(slope[i] - degrees) > 1e-3;
                const auto [x, y] = gradient(h, c.Side, c.Period, r, k, c.Cell, false);
                const double length = std::sqrt(x * x + y * y + 1);
                const double n[3] = {-x / length, y / length, 1 / length};
                for (int j = 0; j < 3; ++j)
                    wrong_normal += std::fabs(normals.Samples[3 * i + j] - (n[j] + 1) / 2 * 255) > 0.5 + 1e-3;
                const std::uint16_t *w = &splat.Samples[4 * i];
                wrong_splat += w[0] + w[1] + w[2] + w[3] != 255;
                // Plainly rock, or plainly low flat ground, by the default bands 5,30,0.7 and
                // their blends of 3 degrees and 0.03.
                const double share = h[i] / (c.Relief * c.Cell);
                if (degrees > 33.01) {
                    ++rock;
                    wrong_splat += w[2] != 255;
                } else if (degrees < 1.99 && share < 0.669) {
                    ++flat;
                    wrong_splat += w[0] != 255;
                }
            }
        EXPECT_EQ(wrong_slope, 0);
        EXPECT_EQ(wrong_normal, 0);
        EXPECT_EQ(wrong_splat, 0);
        EXPECT_GT(rock + flat, 0);

        // DirectX's green is OpenGL's turned over; a region's files are the whole map's there.
        ASSERT_EQ(heightmap(c.Args + " --threads 3 -r " + c.Region + " -o " + dir + "/r.png --slope " + dir +
                            "/rs.tif --splat " + dir + "/rsp.png --normals " + dir +
                            "/rn.png --normal-convention directx")
                      .Status,
                  0);
        long long r0 = 0, c0 = 0, rows = 0, cols = 0;
        ASSERT_EQ(std::sscanf(c.Region.c_str(), "%lld,%lld,%lld,%lld", &r0, &c0, &rows, &cols), 4);
        const std::vector<float> part = read_tiff(dir + "/rs.tif").Heights;
        const picture dx = files::read_png(dir + "/rn.png"), part_splat = files::read_png(dir + "/rsp.png");
        ASSERT_EQ(part.size(), static_cast<std::size_t>(rows * cols));
        int differ = 0;
        for (long long r = 0; r < rows; ++r)
            for (long long k = 0; k < cols; ++k) {
                const auto i = static_cast<std::size_t>(r * cols + k),
                           whole = static_cast<std::size_t>((r0 + r) * c.Side + c0 + k);
                differ += part[i] != slope[whole];
                for (int j = 0; j < 4; ++j)
                    differ += part_splat.Samples[4 * i + j] != splat.Samples[4 * whole + j];
                differ += dx.Samples[3 * i] != normals.Samples[3 * whole] ||
                          dx.Samples[3 * i + 2] != normals.Samples[3 * whole + 2] ||
                          std::abs(dx.Samples[3 * i + 1] + normals.Samples[3 * whole + 1] - 255) > 1;
            }
        EXPECT_EQ(differ, 0);
    }
    // Every thread count, and 16-bit normals.
    const std::string args = "-n 64 -s 3 -o " + dir + "/m.png --slope " + dir + "/s.pgm --normal-depth 16 --normals ";
    ASSERT_EQ(heightmap(args + dir + "/one.png --threads 1").Status, 0);
    ASSERT_EQ(heightmap(args + dir + "/three.png --threads 3").Status, 0);
    EXPECT_TRUE(files::bytes_of(dir + "/one.png") == files::bytes_of(dir + "/three.png"));
    EXPECT_EQ(files::read_png(dir + "/one.png").Top, 65535);
    std::string why;
    EXPECT_TRUE(files::is_sound_png(files::bytes_of(dir + "/one.png"), &why)) << why;
}

// The flow map holds ln A / ln N of each cell's drainage area A, routed over the whole map:
// all the water reaches the lowest ground, so the areas there sum to the map's N cells; the
// 16-bit file holds the same shares; a region's (of a map, or of an eroded one held whole) is
// the whole map's there.
TEST(Heightmap, AFlowMapIsTheWholeMapsDrainageInAnyRegion)
{
    const std::string dir = fresh_folder("flow");
    for (const std::string args : {"-n 64 -s 3", "-n 64 -s 4 --erode 5 --flip"}) {
        SCOPED_TRACE(args);
        ASSERT_EQ(heightmap(args + " --depth 32 -o " + dir + "/m.tif --flow " + dir + "/f.tif").Status, 0);
        ASSERT_EQ(heightmap(args + " -o " + dir + "/m.png --flow " + dir + "/f.png --threads 3").Status, 0);
        ASSERT_EQ(heightmap(args + " -r 50,40,14,24 -o " + dir + "/r.png --flow " + dir + "/rf.tif").Status, 0);
        const std::vector<float> h = read_tiff(dir + "/m.tif").Heights, f = read_tiff(dir + "/f.tif").Heights;
        const picture coded = files::read_png(dir + "/f.png");
        const std::vector<float> part = read_tiff(dir + "/rf.tif").Heights;
        ASSERT_EQ(f.size(), h.size());
        ASSERT_EQ(coded.Samples.size(), h.size());
        ASSERT_EQ(part.size(), std::size_t{14} * 24);
        const float lowest = *std::min_element(h.begin(), h.end());
        double at_base = 0;
        int wrong = 0;
        for (std::size_t i = 0; i < f.size(); ++i) {
            wrong += !(f[i] >= 0 && f[i] <= 1) || std::fabs(coded.Samples[i] - f[i] * 65535.0) > 0.5 + 1e-3;
            at_base += h[i] == lowest ? std::pow(64.0 * 64, f[i]) : 0;
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_NEAR(at_base, 64 * 64, 64 * 64 * 1e-4);
        for (std::size_t r = 0; r < 14; ++r)
            for (std::size_t c = 0; c < 24; ++c)
                wrong += part[r * 24 + c] != f[(50 + r) * 64 + 40 + c];
        EXPECT_EQ(wrong, 0);
    }
}

TEST(Heightmap, UsageErrorsSayWhyOnOneLineAndWriteNothing)
{
    const std::string dir = fresh_folder("usage");
    const std::string f = " -o " + dir + "/m.png";
    const struct {
        std::string Args, Says;
    } cases[] = {
        {"", "no output"},
        {"--size 256", "no output"},
        {"--bogus" + f, "unknown option '--bogus'"},
        {"-x" + f, "unknown option '-x'"},
        {"-o", "option '-o' needs a value"},
        {f + " --size", "option '--size' needs a value"},
        {"--size abc" + f, "--size: 'abc'"},
        {"--size 0" + f, "--size: '0'"},
        {"--size 2000000000" + f, "--size: '2000000000'"},
        {"--size 1001 --edge" + f,
         "--size 1001 is no whole multiple of 8 (twice --cells 4): 1000 or 1008 would work\n"},
        {"--size 1025" + f, "--size 1025 is no whole multiple of 8 (twice --cells 4): 1024 or 1032 would work, and "
                            "--size 1024 --edge writes 1025 samples a side"},
        {"--size 1000 --octaves 4" + f, "no whole multiple of 32 (--cells 4 times 2^3): 992 or 1024 would work"},
        {"--size 6" + f, "no whole multiple of 8 (twice --cells 4): 8 would work"},
        {"--octaves 0" + f, "--octaves: '0'"},
        {"--seed -1" + f, "--seed: '-1'"},
        {"--seed 18446744073709551616" + f, "--seed: '18446744073709551616'"},
        {"--seed 0x10" + f, "--seed: '0x10'"},
        {"--persistence 0" + f, "--persistence: '0'"},
        {"--persistence -0.5" + f, "--persistence: '-0.5'"},
        {"--persistence nan" + f, "--persistence: 'nan'"},
        {"--persistence 1e999" + f, "--persistence: '1e999'"},
        {"--depth 12" + f, "--depth: '12'"},
        {"-o " + dir + "/m.tga", "m.tga: unknown extension"},
        {"-o -", "-o - writes to standard output and needs --format"},
        {"--format tga" + f, "--format: 'tga'"},
        {"-o " + dir + "/m.r16 --depth 8", "r16 holds 16-bit samples only"},
        {"--depth 32" + f, "--depth 32 writes float heights, which a TIFF (.tif, .tiff) or an EXR (.exr) holds"},
        {"--depth 8 -o " + dir + "/m.exr", "an EXR holds float heights: --depth 8 and 16 go with"},
        {"--origin 5,5 -o " + dir + "/m.exr", "an EXR holds no place on the ground"},
        {"-o - --format exr", "an EXR's table of blocks is filled in at its end"},
        {"--compress lz4 -o " + dir + "/m.tif", "--compress: 'lz4' is neither deflate nor zstd"},
        {"--compress zstd --slope " + dir + "/s.png" + f,
         "--compress sets how a TIFF is stored, and neither -o, --slope nor --flow names one"},
        {"--tiled -o " + dir + "/m.r16", "--tiled sets how a TIFF is stored, and neither -o, --slope nor --flow"},
        {"--depth 32 --show", "--depth 32 writes float heights"},
        {"--slope -" + f, "--slope: a derived map needs a file of its own, not -"},
        {"--normals " + dir + "/n.tif" + f, "--normals: " + dir + "/n.tif: a normal map is written as an RGB PNG"},
        {"--splat " + dir + "/m.png" + f, "--splat: '" + dir + "/m.png' is the map's own file"},
        {"--normals " + dir + "/a.png --splat " + dir + "/a.png" + f, "is --normals's file too"},
        {"--slope " + dir + "/s.tga" + f, "--slope: " + dir + "/s.tga: unknown extension"},
        {"--slope " + dir + "/s.png --show", "are made beside the map: give -o FILE"},
        {"--flow " + dir + "/f.bmp" + f, "--flow: " + dir + "/f.bmp: unknown extension"},
        {"--flow " + dir + "/s.tif --slope " + dir + "/s.tif" + f, "--flow: '" + dir + "/s.tif' is --slope's file too"},
        {"--normal-depth 16" + f, "--normal-depth goes with --normals FILE"},
        {"--splat-bands 5,30,0.7" + f, "--splat-bands goes with --splat FILE"},
        {"--normals " + dir + "/n.png --normal-depth 12" + f, "--normal-depth: '12' is neither 8 nor 16"},
        {"--normals " + dir + "/n.png --normal-convention vulkan" + f, "--normal-convention: 'vulkan'"},
        {"--splat " + dir + "/s.png --splat-bands 30,5,0.5" + f, "--splat-bands: '30,5,0.5' is not F,R,H"},
        {"--splat " + dir + "/s.png --splat-bands 5,30" + f, "--splat-bands: '5,30'"},
        {"--splat " + dir + "/s.png --splat-bands 5,30,nan" + f, "--splat-bands: '5,30,nan'"},
        {"-n 64 -o - --format tiff", "a TIFF's directory follows its samples, so it needs a file, not -o -"},
        {"--classic --seed 2" + f, "--classic makes octavize's own map"},
        {"--classic -o " + dir + "/m.r16", "--classic writes 8-bit grey levels"},
        {"--region 1,2,3" + f, "--region: '1,2,3'"},
        {"--region 0,0,0,5" + f, "--region: '0,0,0,5'"},
        {"--region 1000,0,25,1" + f, "--region 1000,0,25,1 leaves the 1024 x 1024 picture"},
        {"--edge --region 0,0,1025,1025 --size 1024" + f + " --threads 0", "--threads: '0'"},
        {"stray" + f, "unexpected argument 'stray'"},
        {"--erode -1" + f, "--erode: '-1'"},
        {"--thermal 1000001" + f, "--thermal: '1000001'"},
        {"--erode 5 --rain -0.1" + f, "--rain: '-0.1' is not a number from 0 to 1000"},
        {"--erode 5 --talus 90" + f, "--talus: '90' is not a number from 0 to below 90"},
        {"--erode 5 --capacity nan" + f, "--capacity: 'nan'"},
        {"--erode 5 --relief 0" + f, "--relief: '0' is not a number from 0.01 to 1000000"},
        // Values that would underflow the computation, or carry more than the relief has room for.
        {"--erode 5 --relief 1e-45" + f, "--relief: '1e-45' is not a number from 0.01 to 1000000"},
        {"--erode 5 --relief 1e-300" + f, "--relief: '1e-300'"},
        {"--erode 5 --time-step 1e-46" + f, "--time-step: '1e-46' is not a number from 0.0001 to 1"},
        {"--erode 5 --depth-limit 1e-46" + f, "--depth-limit: '1e-46' is not a number from 0.0001 to 1000000"},
        {"--erode 5 --capacity 100" + f, "--capacity: '100' is not a number from 0 to 10"},
        {"--input=" + f, "--input: the name is empty"},
        {"--rivers -1" + f, "--rivers: '-1'"},
        {"--rivers 5 --concavity 0" + f, "--concavity: '0' is not a number above 0, up to 1"},
        {"--rivers 5 --concavity 1.5" + f, "--concavity: '1.5'"},
        {"--rivers 5 --uplift nan" + f, "--uplift: 'nan'"},
        {"--rivers 5 --incision -1" + f, "--incision: '-1'"},
        {"--rivers 5 --diffusion 1" + f, "--diffusion 1 at --river-time-step 1 is more than 0.25"},
        {"--uplift 0.1" + f, "--uplift goes with --rivers"},
        {"--river-grid 512" + f, "--river-grid goes with --rivers"},
        {"--rivers 5 --river-grid 1" + f, "--river-grid: '1' is not a whole number from 2 to 1073741824"},
        {"--classic --rivers 5" + f, "--classic writes octavize's map"},
        {"--output=", "--output: the name is empty"},
        {"--erode 5 --erosion-rate 1.5" + f, "--erosion-rate: '1.5' is not a number from 0 to 1"},
        {"--erode 5 --time-step inf" + f, "--time-step: 'inf'"},
        {"--rain 0.2" + f, "--rain goes with --erode or --thermal"},
        {"--erode 5 --evaporation 30" + f, "would take more water than a cell holds"},
        {"--classic --erode 5" + f, "--classic writes octavize's map as its window shows it"},
        {"--input m.png --seed 3" + f, "--input takes the map from its file"},
        {f + " --input", "option '--input' needs a value"},
        {"--quiet -xq" + f, "unknown option '-x'"},
        {"--region 0,1000,1,25" + f, "--region 0,1000,1,25 leaves the 1024 x 1024 picture"},
        {"--classic --depth 8" + f, "--classic makes octavize's own map"},
        {"-qx" + f, "unknown option '-x'"},
        {"--edge=1" + f, "option '--edge' takes no value"},
        {"--help=1", "option '--help' takes no value"},
        {"--s 5" + f, "option '--s' is ambiguous: --size, --seed, --show, --slump"},
        {"--outp", "option '--outp' needs a value"},
        {"--size ' 12'" + f, "--size: ' 12'"},
        {"--persistence ' 0.5'" + f, "--persistence: ' 0.5'"},
        {"--persistence 0x1p-1" + f, "--persistence: '0x1p-1'"},
        {"--persistence 1e-400" + f, "--persistence: '1e-400'"},
        {"--threads 1025" + f, "--threads: '1025' is not a whole number from 1 to 1024"},
        {"--cell-size 0" + f, "--cell-size: '0' is not a number above 0, up to 1000000000"},
        {"--cell-size nan" + f, "--cell-size: 'nan'"},
        {"--origin 1" + f, "--origin: '1' is not X,Y: two numbers, each within 1e15 of 0"},
        {"--origin 1,2,3" + f, "--origin: '1,2,3'"},
        {"--origin 1e16,0" + f, "--origin: '1e16,0'"},
        {"--cell-size 2 -o - --format r16", "-o - has no place for it"},
        {"--origin 0,0 --show", "--cell-size, --origin and --crs place a file on the ground: give -o FILE"},
        {"--crs 4326" + f, "--crs: '4326' is not EPSG:N, N a code from 1 to 65535"},
        {"--crs EPSG:0" + f, "--crs: 'EPSG:0'"},
        {"--crs EPSG:4326x" + f, "--crs: 'EPSG:4326x'"},
        {"--crs EPSG:4326 -o " + dir + "/m.exr", "--crs names a coordinate system, which an EXR holds no place for"},
        {"--crs EPSG:1 -o " + dir + "/m.tif",
         "--crs: PROJ's database knows EPSG:1 as no projected or geographic 2-D coordinate system"},
        {"-o /dev/null", "/dev/null: unknown extension: the format is taken from .png, .pgm, .r16 or .raw, .tif or "
                         ".tiff, .exr, and a name without one (a pipe's, a device's) needs --format"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Args);
        std::string errors;
        const Ended e = heightmap(c.Args, &errors);
        EXPECT_EQ(e.Status, 2);
        EXPECT_EQ(e.Out, "");
        EXPECT_EQ(errors.rfind("heightmap: ", 0), 0u) << errors;
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
        EXPECT_NE(errors.find(c.Says), std::string::npos) << errors;
        EXPECT_TRUE(names_in(dir).empty());
    }
}

// --cell-size and --origin put beside the map what GIS tools read to place it: a world file
// (the cell's size, no rotation, the centre of the top-left sample) or an ENVI header (the
// samples' layout, and the top-left corner as pixel (1, 1)). A region's file lies where the
// region does, so that regions mosaic into the whole map.
TEST(Heightmap, APlacedMapGetsTheWorldFileOrHeaderThatPlacesIt)
{
    const std::string dir = fresh_folder("placed");
    const struct {
        std::string Args, Map, Side, Text;
    } cases[] = {
        // The region's corner: 500000 + 32 * 30 east, 4100000 - 16 * 30 north.
        {"--size 64 --cell-size 30 --origin 500000,4100000 --region 16,32,16,24", "m.r16", "m.hdr",
         "samples = 24\nlines = 16\nbands = 1\nheader offset = 0\nfile type = ENVI Standard\ndata type = "
         "12\ninterleave = bsq\nbyte order = 0\nmap info = {Arbitrary, 1, 1, 500960, 4099520, 30, 30}\n"},
        {"-n 64 --origin 10.5,-20", "m.png", "m.pgw", "1\n0\n0\n-1\n11\n-20.5\n"},
        {"-n 64 --edge --depth 8 --cell-size 0.25", "map.v2.pgm", "map.v2.wld", "0.25\n0\n0\n-0.25\n0.125\n-0.125\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Args);
        run("rm -f " + dir + "/*");
        EXPECT_EQ(heightmap(c.Args + " -o " + dir + "/" + c.Map).Status, 0);
        std::vector<std::string> names = names_in(dir);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{std::min(c.Map, c.Side), std::max(c.Map, c.Side)}));
        const std::string text = files::bytes_of(dir + "/" + c.Side);
        if (c.Side.size() > 4 && c.Side.substr(c.Side.size() - 4) == ".hdr") {
            // Its description says what made it, with the words that make it again, and what a
            // sample stands for: 128 cells over 65535 units, a cell 30 wide.
            EXPECT_EQ(text.rfind("ENVI\ndescription = {heightmap ", 0), 0u) << text;
            EXPECT_NE(text.find("made by: heightmap " + c.Args + ";"), std::string::npos) << text;
            EXPECT_NE(text.find("a sample s stands for s * 0.0585946"), std::string::npos) << text;
            EXPECT_EQ(text.substr(text.find("}\n") + 2), c.Text);
        } else {
            EXPECT_EQ(text, c.Text);
        }
    }
    // Where the header cannot be made, neither is the map.
    run("rm -f " + dir + "/* && mkdir " + dir + "/m.hdr");
    std::string errors;
    EXPECT_EQ(heightmap("-n 64 --cell-size 2 -o " + dir + "/m.r16", &errors).Status, 1);
    EXPECT_EQ(errors.rfind("heightmap: " + dir + "/m.hdr: ", 0), 0u) << errors;
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"m.hdr"});
}

// --info says what the written samples stand for, in ground units: their least and greatest
// as the file holds them, the scale Relief * CellSize / top, and what Unity (the samples at the
// corners of its cells) and Unreal (centimetres a cell; at Z scale 100 the full range spans
// 512 m) take for them.
TEST(Heightmap, InfoSaysWhatTheSamplesStandForAndWhatToGiveTheEngines)
{
    const std::string dir = fresh_folder("info");
    const struct {
        std::string Args, Name;
        int Top;
        double Relief, Cell;
    } cases[] = {
        {"-n 64 -s 5", "m.r16", 65535, 128, 1},
        {"-n 96 -c 3 -s 2 --edge --relief 300 --cell-size 2.5 --erode 3 --region 5,7,40,30", "m.pgm", 65535, 300, 2.5},
        {"-n 64 --depth 8 --cell-size 0.5", "m.pgm", 255, 128, 0.5},
    };
    const auto number = [](double v) {
        char text[40];
        std::snprintf(text, sizeof text, "%.9g", v);
        return std::string(text);
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Args);
        const std::string path = dir + "/" + c.Name;
        const Ended e = heightmap(c.Args + " --info -o " + path);
        ASSERT_EQ(e.Status, 0);
        const picture p = read_any(path, 64);
        const auto [low, high] = std::minmax_element(p.Samples.begin(), p.Samples.end());
        const double unit = c.Relief * c.Cell / c.Top;
        const std::string want[] = {
            "map: " + path + "\n",
            "samples: " + std::to_string(p.Wid) + " x " + std::to_string(p.Hgt) + ", " + (c.Top == 255 ? "8" : "16") +
                " bits\n",
            "vertical scale: " + number(unit) + " ground units a sample (0 to " + std::to_string(c.Top) + " spans " +
                number(c.Relief * c.Cell) + ")\n",
            "samples from " + std::to_string(*low) + " to " + std::to_string(*high) + ": heights from " +
                number(*low * unit) + " to " + number(*high * unit) + "\n",
            "unity: terrain width " + number(static_cast<double>(p.Wid - 1) * c.Cell) + ", length " +
                number(static_cast<double>(p.Hgt - 1) * c.Cell) + ", height " + number(c.Relief * c.Cell) + "\n",
            "unreal: scale X " + number(100 * c.Cell) + ", Y " + number(100 * c.Cell) + ", Z " +
                number(100 * c.Relief * c.Cell / 512) + "\n",
        };
        for (const std::string &line : want)
            EXPECT_NE(e.Out.find(line), std::string::npos) << line << "in\n" << e.Out;
    }
    // With the map on standard output, the words go to standard error, and the map keeps its bytes.
    std::string errors;
    const Ended piped = heightmap("-n 64 -s 5 --info -o - -f r16", &errors);
    EXPECT_EQ(piped.Status, 0);
    ASSERT_EQ(heightmap("-n 64 -s 5 -o " + dir + "/plain.r16").Status, 0);
    EXPECT_EQ(piped.Out, files::bytes_of(dir + "/plain.r16"));
    EXPECT_NE(errors.find("map: standard output\n"), std::string::npos) << errors;
}

TEST(Heightmap, HelpNamesEveryOptionAndVersionNamesTheProgram)
{
    const Ended help = heightmap("--help");
    EXPECT_EQ(help.Status, 0);
    for (const char *option :
         {"--output", "--format", "--depth", "--edge", "--flip", "--region", "--size", "--cells", "--octaves",
          "--persistence", "--seed", "--classic", "--threads", "--quiet", "--show", "--help", "--version", "--input",
          "--erode", "--thermal", "--relief", "--rain", "--evaporation", "--capacity", "--erosion-rate",
          "--deposition-rate", "--depth-limit", "--time-step", "--talus", "--slump", "--force", "--slope", "--normals",
          "--normal-convention", "--normal-depth", "--splat", "--splat-bands", "--flow",
          // and the values that are not told elsewhere
          "raw", "1 to 1024"})
        EXPECT_NE(help.Out.find(option), std::string::npos) << option;
    // Values the help allows that the parser once refused.
    EXPECT_EQ(heightmap("-n 64 --format raw -o /dev/null").Status, 0);
    EXPECT_EQ(heightmap("-n 64 --persistence 1e-320 --format r16 -o /dev/null").Status, 0) << "a subnormal P";
    const Ended version = heightmap("--version");
    EXPECT_EQ(version.Status, 0);
    EXPECT_EQ(version.Out.rfind("heightmap (heightmaps) ", 0), 0u) << version.Out;
    EXPECT_EQ(heightmap("--help > /dev/full").Status, 1) << "a help that could not be written";
}

// A failed run says which file and why, ends with status 1, and leaves the folder as it was:
// no temporary, and an old file of that name with its old bytes.
TEST(Heightmap, FailedRunsSayWhyAndLeaveNoPartOfTheFile)
{
    const std::string dir = fresh_folder("failures");
    std::string errors;
    const Ended missing = heightmap("-n 64 -o " + dir + "/nowhere/m.png", &errors);
    EXPECT_EQ(missing.Status, 1);
    EXPECT_EQ(errors, "heightmap: " + dir + "/nowhere/m.png: No such file or directory\n");
    // A file whose folder takes no new file at all (procfs): it is the temporary that fails.
    EXPECT_EQ(heightmap("-n 16 --format r16 -o /proc/sys/kernel/hostname", &errors).Status, 1);
    EXPECT_EQ(errors.rfind("heightmap: /proc/sys/kernel/hostname: no temporary file can be made beside it: ", 0), 0u)
        << errors;

    // Whichever write fails: a row's, libpng's own, or the last flush of a map that fits in the
    // stream's buffer.
    for (const char *args : {"-n 64 --format r16", "-n 64 --format png", "-n 8 -c 4 --format pgm"}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(heightmap(std::string(args) + " -o - > /dev/full", &errors).Status, 1);
        EXPECT_EQ(errors, "heightmap: standard output: No space left on device\n");
    }
    EXPECT_EQ(heightmap("-n 64 --format r16 -o - >&-", &errors).Status, 1);
    EXPECT_EQ(errors, "heightmap: standard output: Bad file descriptor\n");
    // A derived map that cannot be made takes the map with it.
    EXPECT_EQ(heightmap("-n 64 -o " + dir + "/m.png --slope " + dir + "/nowhere/s.tif", &errors).Status, 1);
    EXPECT_EQ(errors, "heightmap: " + dir + "/nowhere/s.tif: No such file or directory\n");

    EXPECT_TRUE(names_in(dir).empty());

    // A write that fails half-way, in any sandbox: a limit on the size of a file, with the
    // signal it sends ignored, so that the write itself fails.
    const Ended limited = run("cd " + dir + " && printf old > m.r16 && trap '' XFSZ && ulimit -f 64 && " + program +
                              " -n 1024 -o m.r16 2>../limited.err; echo $?; cat m.r16; echo; ls -A");
    EXPECT_EQ(limited.Out, "1\nold\nm.r16\n");
    EXPECT_EQ(files::bytes_of(dir + "/../limited.err"), "heightmap: m.r16: File too large\n");
    run("rm -f " + dir + "/m.r16");
    // So does one whose write fails half-way, after the map's own went whole.
    const Ended derived = run("cd " + dir + " && printf old > m.pgm && trap '' XFSZ && ulimit -f 64 && " + program +
                              " -n 128 --depth 8 -o m.pgm --normal-depth 16 --normals n.png 2>../limited.err; echo $?; "
                              "cat m.pgm; echo; ls -A");
    EXPECT_EQ(derived.Out, "1\nold\nm.pgm\n");
    EXPECT_EQ(files::bytes_of(dir + "/../limited.err"), "heightmap: n.png: File too large\n");
    run("rm -f " + dir + "/m.pgm");

    // A file system that fills up: a small tmpfs in a mount namespace of the test's own. A map
    // larger than its room is refused before it starts, unless forced, and then fails when the
    // room runs out.
    const std::string tmpfs =
        "unshare --mount sh -c 'mount -t tmpfs -o size=512k none " + dir + " && printf old > " + dir + "/m.r16 && ";
    const Ended room = run(tmpfs + program + " -n 1024 -o " + dir + "/m.r16 2>" + dir + "/../room.err; echo $?; cat " +
                           dir + "/m.r16; echo; ls -A " + dir + "' 2>/dev/null");
    if (room.Out.empty())
        GTEST_SKIP() << "no mount namespace here for a small file system";
    EXPECT_EQ(room.Out, "1\nold\nm.r16\n");
    const std::string said = files::bytes_of(dir + "/../room.err");
    EXPECT_EQ(said.rfind("heightmap: " + dir + "/m.r16: needs at least 2.0 MiB, and its file system has ", 0), 0u)
        << said;
    EXPECT_NE(said.find(" KiB free (--force writes anyway)\n"), std::string::npos) << said;
    const Ended disk = run(tmpfs + program + " --force -n 1024 -o " + dir + "/m.r16 2>" + dir +
                           "/../disk.err; echo $?; cat " + dir + "/m.r16; echo; ls -A " + dir + "' 2>/dev/null");
    EXPECT_EQ(disk.Out, "1\nold\nm.r16\n");
    EXPECT_EQ(files::bytes_of(dir + "/../disk.err"), "heightmap: " + dir + "/m.r16: No space left on device\n");
}

// A run that shows nothing loads no display library, so that it starts fast and fits in a
// small address space, where threads give way to fewer, down to the calling one.
TEST(Heightmap, ARunWithoutAWindowLoadsNoDisplayAndFitsInLittleMemory)
{
    const std::string dir = fresh_folder("little");
    ASSERT_EQ(heightmap("-n 256 -o " + dir + "/m.png").Status, 0);
    const Ended loaded = run("LD_DEBUG=libs " + program + " -q -n 64 -o " + dir + "/small.png 2>&1 | grep -c 'SDL'");
    EXPECT_EQ(loaded.Out, "0\n");
    if (support::under_address_sanitizer)
        GTEST_SKIP() << "the address sanitizer cannot run under ulimit -v";
    for (const char *limit : {"12000", "23000", "45000"}) {
        SCOPED_TRACE(limit);
        const std::string limited = "ulimit -v " + std::string(limit) + "; " + program;
        EXPECT_EQ(run(limited + " --help >/dev/null; echo $?").Out, "0\n");
        EXPECT_EQ(run(limited + " --bogus 2>/dev/null; echo $?").Out, "2\n");
        EXPECT_EQ(run(limited + " -q -j 16 -n 256 -o " + dir + "/n.png; echo $?").Out, "0\n");
        EXPECT_TRUE(files::read_png(dir + "/n.png") == files::read_png(dir + "/m.png"));
        EXPECT_EQ(run(limited + " -q -j 16 -n 128 --erode 3 -o " + dir + "/e.png; echo $?").Out, "0\n");
    }
    // A PNG of several chunks, TIFFs of many strips and an EXR of many blocks, compressed by as
    // many threads as fit, or by the writer alone: the threads and the batches past the first
    // block take their memory once the rest of the run holds its own, and a thread that finds
    // none for its work leaves it to the writer.
    for (const std::string file : {"big.png", "big.tif", "zstd.tif", "big.exr"}) {
        const std::string args = " -q -j 16 -n 1024" + std::string(file == "zstd.tif" ? " --compress zstd" : "");
        ASSERT_EQ(heightmap(args + " -o " + dir + "/" + file).Status, 0);
        for (const char *limit : {"23000", "45000"}) {
            SCOPED_TRACE(file + " in " + limit);
            EXPECT_EQ(run("ulimit -v " + std::string(limit) + "; " + program + args + " -o " + dir + "/limited-" +
                          file + " 2>&1; echo $?")
                          .Out,
                      "0\n");
            EXPECT_EQ(files::bytes_of(dir + "/limited-" + file), files::bytes_of(dir + "/" + file));
        }
    }
}

// Rows wider than a band are made and written in pieces, so that the memory stays bounded
// whatever the width, and the pieces join into the very rows that regions of them give.
TEST(Heightmap, RowsOfAnyWidthTakeBoundedMemoryAndJoinExactly)
{
    const std::string dir = fresh_folder("wide_rows");
    const std::string map = program + " -q -n 4194304 -s 9 --format r16 -o - --region ";
    const Ended whole = run(map + "3,0,2,2500000");
    const Ended left = run(map + "3,0,2,1250000"), right = run(map + "3,1250000,2,1250000");
    ASSERT_EQ(whole.Out.size(), 2u * 2 * 2500000);
    const std::size_t half = std::size_t{2} * 1250000;
    EXPECT_TRUE(whole.Out ==
                left.Out.substr(0, half) + right.Out.substr(0, half) + left.Out.substr(half) + right.Out.substr(half));
    if (support::under_address_sanitizer)
        GTEST_SKIP() << "the address sanitizer cannot run under ulimit -v";
    // Two rows of 2^26 samples (256 MB) in an address space of 200 MB.
    const Ended bounded = run("ulimit -v 200000; " + program +
                              " -q -n 1073741824 -c 1 -k 1 --region 0,0,2,67108864 --format r16 -o - | wc -c");
    EXPECT_EQ(bounded.Out, "268435456\n");
}

// Whether process pid has a temporary of dir's open: an unnamed one ("dir/#123 (deleted)"), or
// a named one (".m.r16.XXXXXX").
bool writes_temporary(pid_t pid, const std::string &dir)
{
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(fds.c_str());
    bool found = false;
    while (d != nullptr && !found) {
        const dirent *e = readdir(d);
        if (e == nullptr)
            break;
        char target[4096];
        const ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
        const std::string t(target, n > 0 ? static_cast<std::size_t>(n) : 0);
        found = t.rfind(dir + "/#", 0) == 0 || t.rfind(dir + "/.", 0) == 0;
    }
    if (d != nullptr)
        closedir(d);
    return found;
}

// Starts heightmap with args in dir, every signal at its default (a shell ignores SIGINT in its
// background jobs), sends it sig once it writes its temporary, and gives waitpid's status. With
// hide_proc, the program runs where /proc is an empty folder (as root, in a mount namespace of
// its own), so that its temporary is a named one.
int status_after_signal(int sig, const std::string &dir, const std::vector<std::string> &args, bool hide_proc = false)
{
    std::vector<std::string> words;
    if (hide_proc)
        words = {"/usr/bin/unshare", "--mount", "/bin/sh", "-c", "mount -t tmpfs none /proc && exec \"$0\" \"$@\""};
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (const std::string &w : words)
        argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        struct sigaction plain = {};
        plain.sa_handler = SIG_DFL;
        for (int s = 1; s < NSIG; ++s)
            sigaction(s, &plain, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        const rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        if (chdir(dir.c_str()) == 0)
            execv(argv[0], argv.data());
        _exit(127);
    }
    for (int i = 0; i < 3000 && !writes_temporary(pid, dir); ++i)
        usleep(10000);
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// Every signal whose default ends the process ends it by that very signal (not by an exit
// status that looks like it) and leaves no temporary, an unnamed one or (where the system gives
// none) a named one, which it removes first; one that was ignored (nohup's SIGHUP) stays ignored.
TEST(Heightmap, ASignalWhileWritingLeavesNoTemporary)
{
    const std::string dir = fresh_folder("signal");
    write_bytes(dir + "/m.r16", "old");
    const bool can_hide_proc =
        geteuid() == 0 && run("unshare --mount sh -c 'mount -t tmpfs none /proc' 2>/dev/null").Status == 0;
    for (const bool hide_proc : {false, true}) {
        if (hide_proc && !can_hide_proc) {
            std::printf("no mount namespace here: the named temporary is not tried\n");
            continue;
        }
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGXCPU, SIGXFSZ,
                        SIGVTALRM, SIGPROF, SIGRTMIN, SIGRTMAX}) {
            SCOPED_TRACE(std::to_string(sig) + (hide_proc ? ", named" : ", unnamed"));
            const int status = status_after_signal(sig, dir, {"-n", "16384", "-j", "1", "-o", "m.r16"}, hide_proc);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
            EXPECT_EQ(files::bytes_of(dir + "/m.r16"), "old");
            EXPECT_EQ(names_in(dir), std::vector<std::string>{"m.r16"});
        }
    }
    // Not even SIGKILL leaves an unnamed one behind.
    const int killed = status_after_signal(SIGKILL, dir, {"-n", "16384", "-j", "1", "-o", "m.r16"});
    EXPECT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;
    EXPECT_EQ(files::bytes_of(dir + "/m.r16"), "old");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"m.r16"});
    // The file size limit sends SIGXFSZ from within the write itself.
    const Ended limited = run("cd " + dir + " && (ulimit -f 100; exec " + program +
                              " -n 2048 -o m.r16 2>/dev/null); echo $?; cat m.r16; echo; ls -A");
    EXPECT_EQ(limited.Out, std::to_string(128 + SIGXFSZ) + "\nold\nm.r16\n");
    const Ended nohup = run("cd " + dir + " && { (trap '' HUP; exec " + program +
                            " -q -n 2048 -j 1 -o m.r16) & pid=$!; i=0; while ! ls -l /proc/$pid/fd 2>/dev/null | " +
                            "grep -q ' (deleted)$' && [ $i -lt 3000 ]; do sleep 0.01; i=$((i + 1)); done; " +
                            "kill -HUP $pid; wait $pid; echo $?; ls -A; }");
    EXPECT_EQ(nohup.Out, "0\nm.r16\n");
    EXPECT_EQ(files::bytes_of(dir + "/m.r16").size(), 2u * 2048 * 2048);
}

TEST(Heightmap, APipeOrDeviceNamedByTheOutputIsWrittenAsItIs)
{
    const std::string dir = fresh_folder("fifo");
    ASSERT_EQ(heightmap("-n 64 -o " + dir + "/m.pgm").Status, 0);
    // The reader gives up after a while: a program that replaced the pipe would leave it waiting.
    const Ended e =
        run("mkfifo " + dir + "/pipe.pgm && (timeout 10 cat " + dir + "/pipe.pgm > " + dir + "/read.pgm &) && " +
            program + " -n 64 -o " + dir + "/pipe.pgm && sleep 0.2 && test -p " + dir + "/pipe.pgm");
    EXPECT_EQ(e.Status, 0);
    EXPECT_EQ(files::bytes_of(dir + "/read.pgm"), files::bytes_of(dir + "/m.pgm"));
    EXPECT_EQ(heightmap("-n 64 --format r16 -o /dev/null").Status, 0);
    struct stat st;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// The names of descriptors are those descriptors, whatever is behind them: a file the shell
// opened, a pipe, a terminal. Nothing is made beside them, and the names stay what they were.
TEST(Heightmap, ANamedDescriptorIsWrittenAsStandardOutputIs)
{
    const std::string dir = fresh_folder("descriptors");
    ASSERT_EQ(heightmap("-n 64 -o " + dir + "/m.r16").Status, 0);
    const std::string map = files::bytes_of(dir + "/m.r16");
    for (const char *name : {"-", "/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        SCOPED_TRACE(name);
        const std::string to = program + " -q -n 64 --format r16 -o " + name;
        EXPECT_EQ(run(to + " > " + dir + "/out.r16; echo $?").Out, "0\n");
        EXPECT_EQ(files::bytes_of(dir + "/out.r16"), map);
        EXPECT_EQ(run(to + " | cat").Out, map);
    }
    EXPECT_EQ(run(program + " -q -n 64 --format r16 -o /dev/fd/3 3>" + dir + "/three.r16; echo $?").Out, "0\n");
    EXPECT_EQ(files::bytes_of(dir + "/three.r16"), map);
    std::string errors;
    EXPECT_EQ(heightmap("-n 64 --format r16 -o /dev/fd/0 < /dev/null", &errors).Status, 1);
    EXPECT_EQ(errors, "heightmap: /dev/fd/0: Bad file descriptor\n") << "open for reading only";
    struct stat st;
    ASSERT_EQ(lstat("/dev/stdout", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(names_in(dir).size(), 3u);
}

// As gzip does: binary on a terminal is refused, unless asked for.
TEST(Heightmap, ATerminalGetsNoMapUnlessForced)
{
    if (run("command -v script >/dev/null").Status != 0)
        GTEST_SKIP() << "no script(1) here for a terminal";
    const std::string map = program + " -q -n 8 -c 4 --format pgm -o ";
    const Ended refused = run("script -qec '" + map + "-' /dev/null");
    EXPECT_EQ(refused.Status, 1);
    EXPECT_NE(
        refused.Out.find("heightmap: standard output: is a terminal, and a map is binary (--force writes it anyway)"),
        std::string::npos)
        << refused.Out;
    const Ended tty = run("script -qec '" + map + "/dev/tty' /dev/null");
    EXPECT_EQ(tty.Status, 1);
    EXPECT_NE(tty.Out.find("heightmap: /dev/tty: is a terminal"), std::string::npos) << tty.Out;
    const Ended forced = run("script -qec '" + map + "- --force' /dev/null");
    EXPECT_EQ(forced.Status, 0);
    EXPECT_EQ(forced.Out.rfind("P5", 0), 0u);
}

// What the map replaces keeps its mode, its owner and its links, and its other names their old
// bytes; a file no one may write is replaced only when asked.
TEST(Heightmap, ReplacingAFileKeepsWhatItWas)
{
    const std::string dir = fresh_folder("replace");
    ASSERT_EQ(heightmap("-n 64 -o " + dir + "/new.r16").Status, 0);
    const std::string map = files::bytes_of(dir + "/new.r16");
    const auto mode_of = [](const std::string &path) {
        struct stat st = {};
        lstat(path.c_str(), &st);
        return st.st_mode & 07777;
    };
    const std::string prepare = "cd " + dir +
                                " && printf old > private.r16 && chmod 600 private.r16 && "
                                "printf old > locked.r16 && chmod 444 locked.r16 && printf old > a.r16 && "
                                "ln a.r16 b.r16 && printf old > target.r16 && ln -s target.r16 link.r16 && "
                                "mkdir sub && ln -s sub/made.r16 dangling.r16";
    ASSERT_EQ(run(prepare).Status, 0);
    for (const char *name : {"private.r16", "a.r16", "link.r16", "dangling.r16"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(heightmap("-n 64 -o " + dir + "/" + name).Status, 0);
    }
    EXPECT_EQ(files::bytes_of(dir + "/private.r16"), map);
    EXPECT_EQ(mode_of(dir + "/private.r16"), 0600u);
    // The map replaces the name alone: the old file's other name keeps it whole, so that no name
    // ever holds part of a map.
    EXPECT_EQ(files::bytes_of(dir + "/a.r16"), map);
    EXPECT_EQ(files::bytes_of(dir + "/b.r16"), "old") << "the other name of a.r16";
    struct stat a = {}, b = {};
    stat((dir + "/a.r16").c_str(), &a);
    stat((dir + "/b.r16").c_str(), &b);
    EXPECT_NE(a.st_ino, b.st_ino);
    EXPECT_EQ(files::bytes_of(dir + "/target.r16"), map);
    EXPECT_EQ(run("test -L " + dir + "/link.r16").Status, 0) << "the link stays a link";
    EXPECT_EQ(files::bytes_of(dir + "/sub/made.r16"), map);

    // Two runs at once into one name, a reader watching it: the name holds one map or the other,
    // whole, at every moment, and the last run's in the end.
    ASSERT_EQ(heightmap("-n 512 -s 1 -o " + dir + "/one.r16").Status, 0);
    ASSERT_EQ(heightmap("-n 512 -s 2 -o " + dir + "/two.r16").Status, 0);
    const std::string one = files::bytes_of(dir + "/one.r16"), two = files::bytes_of(dir + "/two.r16");
    for (int round = 0; round < 5; ++round) {
        run("cd " + dir + " && (" + program + " -q -n 512 -s 1 -o both.r16 & " + program +
            " -q -n 512 -s 2 -o both.r16 & wait)");
        const std::string both = files::bytes_of(dir + "/both.r16");
        EXPECT_TRUE(both == one || both == two) << round;
    }

    std::string errors;
    EXPECT_EQ(heightmap("-n 64 -o " + dir + "/locked.r16", &errors).Status, 1);
    EXPECT_EQ(errors, "heightmap: " + dir + "/locked.r16: is read-only (--force replaces it)\n");
    EXPECT_EQ(files::bytes_of(dir + "/locked.r16"), "old");
    EXPECT_EQ(heightmap("-n 64 --force -o " + dir + "/locked.r16").Status, 0);
    EXPECT_EQ(files::bytes_of(dir + "/locked.r16"), map);
    EXPECT_EQ(mode_of(dir + "/locked.r16"), 0444u);
    EXPECT_EQ(run("cd " + dir + " && ls -A sub; ls -A | grep '^[.]'").Out, "made.r16\n") << "no temporary left";
    // A new file has the mode any new file gets: 0666 less the umask.
    for (const auto &[mask, mode] : {std::pair{"022", 0644u}, std::pair{"077", 0600u}, std::pair{"002", 0664u}}) {
        ASSERT_EQ(
            run("umask " + std::string(mask) + " && " + program + " -q -n 64 -o " + dir + "/fresh" + mask + ".r16")
                .Status,
            0);
        EXPECT_EQ(mode_of(dir + "/fresh" + mask + ".r16"), mode) << mask;
    }

    if (geteuid() == 0) {
        // Root replacing a user's file leaves it the user's.
        ASSERT_EQ(run("chown 65534:65534 " + dir + "/private.r16").Status, 0);
        EXPECT_EQ(heightmap("-n 64 -s 2 -o " + dir + "/private.r16").Status, 0);
        struct stat st = {};
        stat((dir + "/private.r16").c_str(), &st);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

// The run as another user, for the tests of what one user can do to another.
std::string as_nobody(const std::string &command)
{
    return "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + command + "'";
}

// In a sticky folder that everybody may write to, a link that another user planted is not
// followed, however fast that user swaps it with a pipe.
TEST(Heightmap, AnotherUsersLinkInASharedFolderIsNotFollowed)
{
    if (geteuid() != 0 || run("command -v setpriv >/dev/null").Status != 0)
        GTEST_SKIP() << "needs root and setpriv, to be a second user";
    const std::string dir = fresh_folder("shared");
    ASSERT_EQ(run("chmod 755 " + support::own_folder() + " && cd " + dir + " && mkdir shared && chmod 1777 shared && " +
                  "printf precious > root.r16")
                  .Status,
              0);
    ASSERT_EQ(run(as_nobody("ln -s " + dir + "/root.r16 " + dir + "/shared/m.r16")).Status, 0);
    std::string errors;
    EXPECT_EQ(heightmap("-n 64 -o " + dir + "/shared/m.r16", &errors).Status, 1);
    EXPECT_EQ(errors,
              "heightmap: " + dir + "/shared/m.r16: is another user's link in a shared folder, and is not followed\n");
    ASSERT_EQ(run("ln -s " + dir + "/root.r16 " + dir + "/shared/own.r16").Status, 0);
    EXPECT_EQ(heightmap("-n 64 -o " + dir + "/shared/own.r16").Status, 0) << "one's own link is followed";
    ASSERT_EQ(run("printf precious > " + dir + "/root.r16").Status, 0);
    // The folder owner's link is followed, as the kernel's rule has it; and a sticky folder that
    // not everybody may write to is no shared one.
    ASSERT_EQ(run("cd " + dir + " && mkdir theirs && chown 65534:65534 theirs && chmod 1777 theirs && mkdir group && " +
                  "chmod 1775 group && printf old > owner.r16 && printf old > group.r16 && chmod 666 owner.r16")
                  .Status,
              0);
    ASSERT_EQ(run(as_nobody("ln -s " + dir + "/owner.r16 " + dir + "/theirs/m.r16")).Status, 0);
    EXPECT_EQ(heightmap("-n 64 -o " + dir + "/theirs/m.r16").Status, 0);
    EXPECT_EQ(files::bytes_of(dir + "/owner.r16").size(), 2u * 64 * 64) << "the folder owner's link";
    ASSERT_EQ(run("ln -s " + dir + "/group.r16 " + dir + "/group/m.r16 && chown -h 65534:65534 " + dir + "/group/m.r16")
                  .Status,
              0);
    EXPECT_EQ(heightmap("-n 64 -o " + dir + "/group/m.r16").Status, 0);
    EXPECT_EQ(files::bytes_of(dir + "/group.r16").size(), 2u * 64 * 64) << "a folder not everybody may write to";

    // A second name of root's file, in the shared folder, is replaced as a name: the map does not
    // go through it into the file.
    const bool neighbour_links =
        run(as_nobody("ln " + dir + "/root.r16 " + dir + "/shared/hard.r16 2>/dev/null")).Status == 0;
    if (!neighbour_links) { // the kernel's protected_hardlinks stops it: root makes the link
        ASSERT_EQ(run("ln " + dir + "/root.r16 " + dir + "/shared/hard.r16").Status, 0);
    }
    EXPECT_EQ(heightmap("-n 64 -o " + dir + "/shared/hard.r16").Status, 0);
    EXPECT_EQ(files::bytes_of(dir + "/root.r16"), "precious");
    EXPECT_EQ(files::bytes_of(dir + "/shared/hard.r16").size(), 2u * 64 * 64);

    // A pipe that the neighbour planted would make the run wait for ever: it is refused at once,
    // and one's own is written as it is.
    ASSERT_EQ(run(as_nobody("mkfifo " + dir + "/shared/f.png")).Status, 0);
    const Ended planted = run("timeout 20 " + program + " -n 16 -o " + dir + "/shared/f.png 2>&1");
    EXPECT_EQ(planted.Status, 1);
    EXPECT_EQ(planted.Out, "heightmap: " + dir +
                               "/shared/f.png: is another user's pipe in a shared folder, and is not written to\n");
    const Ended own = run("mkfifo " + dir + "/shared/g.png && (timeout 20 cat " + dir + "/shared/g.png | wc -c &) && " +
                          "timeout 20 " + program + " -n 16 -o " + dir + "/shared/g.png; wait");
    EXPECT_EQ(own.Status, 0);

    // The neighbour swaps the name between a pipe and a link, each put in place at once.
    const std::string swapper = "cd " + dir + "/shared && while :; do mkfifo f; mv -f f m.r16; ln -s " + dir +
                                "/root.r16 l; mv -f l m.r16; done";
    run("timeout 20 " + as_nobody(swapper) + " & pid=$!; sleep 0.2; for i in 1 2 3 4 5 6; do " + "timeout 1 " +
        program + " -q -n 64 -o " + dir + "/shared/m.r16 2>/dev/null; done; " +
        "kill $pid; wait $pid 2>/dev/null; true");
    EXPECT_EQ(files::bytes_of(dir + "/root.r16"), "precious");
}

// Names up to the longest a folder takes, 255 bytes, get a temporary too.
TEST(Heightmap, TheLongestNamesAreWrittenWhole)
{
    const std::string dir = fresh_folder("long");
    for (const std::size_t length : {247u, 248u, 251u, 255u}) {
        SCOPED_TRACE(length);
        const std::string name = std::string(length - 4, 'a') + ".r16";
        EXPECT_EQ(heightmap("-n 64 -o " + dir + "/" + name).Status, 0);
        EXPECT_EQ(files::bytes_of(dir + "/" + name).size(), 2u * 64 * 64);
    }
    EXPECT_EQ(names_in(dir).size(), 4u);
}

// Where the folder takes no new file but the file may be written, the map is refused with the
// reason, or written over the file in place when asked.
TEST(Heightmap, AFolderThatTakesNoTemporaryIsNamed)
{
    const std::string dir = fresh_folder("closed");
    ASSERT_EQ(heightmap("-n 64 -o " + dir + "/new.r16").Status, 0);
    const bool root = geteuid() == 0;
    if (root && run("command -v setpriv >/dev/null").Status != 0)
        GTEST_SKIP() << "root needs setpriv, to be a user that the folder's mode binds";
    ASSERT_EQ(run("chmod 755 " + support::own_folder() + " && mkdir " + dir + "/in && printf old > " + dir +
                  "/in/m.r16 && " + (root ? "chown 65534 " + dir + "/in/m.r16" : "chmod 555 " + dir + "/in"))
                  .Status,
              0);
    // A copy of the program that the other user may run, wherever the build lies.
    ASSERT_EQ(run("cp " + program + " " + dir + "/heightmap").Status, 0);
    const auto as_user = [&](const std::string &args) {
        const std::string command = dir + "/heightmap -q -n 64 " + args + " -o " + dir + "/in/m.r16 2>&1";
        return run(root ? as_nobody(command) : command);
    };
    const Ended refused = as_user("");
    EXPECT_EQ(refused.Status, 1);
    EXPECT_EQ(refused.Out, "heightmap: " + dir +
                               "/in/m.r16: Permission denied: its folder takes no new file, and the file is replaced "
                               "only whole (--force writes over it in place)\n");
    EXPECT_EQ(files::bytes_of(dir + "/in/m.r16"), "old");
    EXPECT_EQ(as_user("--force").Status, 0);
    EXPECT_EQ(files::bytes_of(dir + "/in/m.r16"), files::bytes_of(dir + "/new.r16"));
    run("chmod 755 " + dir + "/in");
}

// --show on an X server of the test's own (640 x 480): the map four times, 2 x 2, each pixel the
// 16-bit sample scaled to 255; a map larger than the screen scaled down to fit. The file is
// complete before the window opens, and a key ends the program with status 0.
TEST(Heightmap, ShowTilesTheMapTwoByTwoUntilAKeyIsPressed)
{
    if (run("command -v Xvfb xdotool xwd xwdtopnm >/dev/null").Status != 0)
        GTEST_SKIP() << "no Xvfb, xdotool or xwd here";
    const std::string dir = fresh_folder("show");
    for (const char *size : {"128", "1024"}) {
        SCOPED_TRACE(size);
        const std::string map = dir + "/m" + size + ".png";
        const Ended e = run(support::sdl_environment + SHOW_SCRIPT + " " + program + " " + dir + " -n " + size +
                            " -s 5 --show -o " + map + " 2>" + dir + "/show.err");
        EXPECT_EQ(e.Out, "written\n0\n") << files::bytes_of(dir + "/show.err");
        const picture file = files::read_png(map), window = files::read_pgm_bytes(files::bytes_of(dir + "/window.pgm"));
        ASSERT_EQ(file.Wid, std::stoll(size));
        const long long tile = std::min(file.Wid, 480LL * 9 / 20); // the screen's height bounds it
        ASSERT_EQ(window.Wid, 2 * tile);
        ASSERT_EQ(window.Hgt, 2 * tile);
        const auto at = [](const picture &p, long long y, long long x) {
            return static_cast<int>(p.Samples[static_cast<std::size_t>(y * p.Wid + x)]);
        };
        // At full size each pixel is its cell lit from the north-west (the light at (-1, -1, 1.5),
        // x east, y south) as relief of 128 cell widths, darker the lower: worked out here from
        // the file, the neighbours wrapping, within a grey level of the window's rounding.
        const auto z = [&](long long y, long long x) {
            return at(file, (y + file.Hgt) % file.Hgt, (x + file.Wid) % file.Wid) / 65535.0 * 128;
        };
        const auto lit = [&](long long y, long long x) {
            const double gx = (z(y, x + 1) - z(y, x - 1)) / 2, gy = (z(y + 1, x) - z(y - 1, x)) / 2;
            const double n_dot_l = (gx + gy + 1.5) / std::sqrt(gx * gx + gy * gy + 1) / std::sqrt(4.25);
            return 255 * std::max(0.0, n_dot_l) * (1 + z(y, x) / 128) / 2;
        };
        int differ = 0;
        for (long long y = 0; y < 2 * tile; ++y) {
            for (long long x = 0; x < 2 * tile; ++x) {
                // The four tiles are the same.
                differ += at(window, y, x) != at(window, y % tile, x % tile);
                if (tile == file.Wid)
                    differ += std::abs(at(window, y, x) - lit(y % tile, x % tile)) > 1;
            }
        }
        EXPECT_EQ(differ, 0);
    }
}

// The samples of a w x h PGM of the largest value top, written here by the format's rules.
std::string pgm_of(long long w, long long h, int top, const std::vector<int> &samples)
{
    std::string b =
        "P5\n# a comment\n" + std::to_string(w) + " " + std::to_string(h) + "\n" + std::to_string(top) + "\n";
    for (const int v : samples) {
        if (top > 255)
            b += static_cast<char>(v >> 8);
        b += static_cast<char>(v & 255);
    }
    return b;
}

TEST(Heightmap, AnInputIsReadAsTheWritersWriteItAndTilesLikeAMap)
{
    const std::string dir = fresh_folder("input");
    ASSERT_EQ(heightmap("-n 64 -s 4 -o " + dir + "/m.r16").Status, 0);
    ASSERT_EQ(heightmap("-n 64 -s 4 -o " + dir + "/m.png").Status, 0);
    ASSERT_EQ(heightmap("-n 64 -s 4 -o " + dir + "/m.pgm").Status, 0);
    ASSERT_EQ(heightmap("-n 64 -s 4 --depth 8 -o " + dir + "/m8.png").Status, 0);
    ASSERT_EQ(heightmap("-n 64 -s 4 -o " + dir + "/m.tif").Status, 0);
    ASSERT_EQ(heightmap("-n 64 -s 4 --tiled --compress zstd -o " + dir + "/tiles.tif").Status, 0);
    const std::string r16 = files::bytes_of(dir + "/m.r16");
    for (const char *in : {"m.r16", "m.png", "m.pgm", "m.tif", "tiles.tif"}) {
        ASSERT_EQ(heightmap(std::string("--input ") + dir + "/" + in + " -o " + dir + "/back.r16").Status, 0) << in;
        EXPECT_TRUE(files::bytes_of(dir + "/back.r16") == r16) << in;
    }
    // 8 bits come back as 257 times their value, and as themselves at 8 bits.
    const picture eight = files::read_png(dir + "/m8.png");
    ASSERT_EQ(heightmap("--input " + dir + "/m8.png -o " + dir + "/up.pgm").Status, 0);
    ASSERT_EQ(heightmap("--input " + dir + "/m8.png --depth 8 -o " + dir + "/same.png").Status, 0);
    const picture up = read_any(dir + "/up.pgm", 0);
    ASSERT_EQ(up.Samples.size(), eight.Samples.size());
    for (std::size_t i = 0; i < up.Samples.size(); ++i)
        ASSERT_EQ(up.Samples[i], 257 * eight.Samples[i]) << i;
    EXPECT_TRUE(files::read_png(dir + "/same.png") == eight);

    // A map of any width and height, of any largest value: it tiles both ways, as --edge and
    // --flip show, and a region is a part of it.
    const std::vector<int> small = {0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 333, 667, 1, 999};
    write_bytes(dir + "/small.pgm", pgm_of(5, 3, 1000, small));
    ASSERT_EQ(heightmap("--input " + dir + "/small.pgm --edge --flip -o " + dir + "/edge.pgm").Status, 0);
    const picture edge = read_any(dir + "/edge.pgm", 0);
    ASSERT_EQ(edge.Wid, 6);
    ASSERT_EQ(edge.Hgt, 4);
    for (long long r = 0; r < 4; ++r)
        for (long long c = 0; c < 6; ++c) {
            const int v = small[static_cast<std::size_t>(((3 - r) % 3) * 5 + c % 5)];
            EXPECT_EQ(edge.Samples[static_cast<std::size_t>(r * 6 + c)], (v * 65535 + 500) / 1000) << r << "," << c;
        }
    ASSERT_EQ(heightmap("--input " + dir + "/small.pgm --region 1,3,2,2 -o " + dir + "/part.pgm").Status, 0);
    const picture part = read_any(dir + "/part.pgm", 0);
    EXPECT_EQ(part.Samples, (std::vector<std::uint16_t>{(800 * 65535 + 500) / 1000, (900 * 65535 + 500) / 1000,
                                                        (1 * 65535 + 500) / 1000, (999 * 65535 + 500) / 1000}));
}

TEST(Heightmap, ErodingAFileIsErodingTheMapItHolds)
{
    const std::string dir = fresh_folder("erode_input");
    const std::string erosion = " --erode 15 --thermal 10 --relief 800";
    ASSERT_EQ(heightmap("-n 64 -s 6 -o " + dir + "/m.png").Status, 0);
    ASSERT_EQ(heightmap("-n 64 -s 6" + erosion + " -o " + dir + "/made.r16").Status, 0);
    ASSERT_EQ(heightmap("--input " + dir + "/m.png" + erosion + " -o " + dir + "/read.r16").Status, 0);
    const std::string made = files::bytes_of(dir + "/made.r16");
    EXPECT_TRUE(files::bytes_of(dir + "/read.r16") == made);
    EXPECT_FALSE(made == files::bytes_of(dir + "/m.png"));
    // A region of an eroded input near its right edge takes its margin across the wrap: the
    // columns past the last are the first ones, in a map whose two periods differ.
    ASSERT_EQ(heightmap("-n 256 -s 6 --region 0,0,150,200 -o " + dir + "/wide.pgm").Status, 0);
    const std::string wrap_erosion = " --erode 2 --thermal 2 --relief 800";
    ASSERT_EQ(heightmap("--input " + dir + "/wide.pgm" + wrap_erosion + " --edge -o " + dir + "/whole.pgm").Status, 0);
    ASSERT_EQ(heightmap("--input " + dir + "/wide.pgm" + wrap_erosion + " --edge --region 140,194,11,7 -o " + dir +
                        "/corner.pgm")
                  .Status,
              0);
    const picture whole = read_any(dir + "/whole.pgm", 0), corner = read_any(dir + "/corner.pgm", 0);
    ASSERT_EQ(whole.Wid, 201);
    ASSERT_EQ(corner.Wid, 7);
    for (long long r = 0; r < 11; ++r)
        for (long long c = 0; c < 7; ++c)
            ASSERT_EQ(corner.Samples[static_cast<std::size_t>(r * 7 + c)],
                      whole.Samples[static_cast<std::size_t>((140 + r) * 201 + 194 + c)])
                << r << "," << c;

    // Parameters that carry more than the relief has room for hold samples to the range, and say so.
    std::string warned;
    EXPECT_EQ(heightmap("-n 64 --erode 50 --capacity 10 --erosion-rate 1 -o " + dir + "/held.r16", &warned).Status, 0);
    EXPECT_EQ(warned.rfind("heightmap: warning: ", 0), 0u) << warned;
    EXPECT_NE(warned.find(" samples of the eroded map went past the 16-bit range and were held to it"),
              std::string::npos)
        << warned;
    // At 8 bits, each sample is the 16-bit one over 257, rounded.
    ASSERT_EQ(heightmap("-n 64 -s 6" + erosion + " --depth 8 -o " + dir + "/made8.pgm").Status, 0);
    const picture sixteen = files::read_r16_bytes(made, 64), eight = read_any(dir + "/made8.pgm", 0);
    ASSERT_EQ(eight.Samples.size(), sixteen.Samples.size());
    for (std::size_t i = 0; i < eight.Samples.size(); ++i)
        ASSERT_EQ(eight.Samples[i], (sixteen.Samples[i] + 128) / 257) << i;
}

// A colour PNG of 2 x 2, written with libpng here.
void write_colour_png(const std::string &path)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, f);
        png_set_IHDR(png, info, 2, 2, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                     PNG_FILTER_TYPE_BASE);
        png_write_info(png, info);
        unsigned char row[6] = {1, 2, 3, 4, 5, 6};
        png_write_row(png, row);
        png_write_row(png, row);
        png_write_end(png, nullptr);
    }
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

// A grey PNG whose header claims wid x hgt samples and whose one IDAT holds a few bytes.
std::string png_claiming(std::uint32_t wid, std::uint32_t hgt)
{
    const auto chunk = [](const std::string &kind, const std::string &data) {
        std::string c;
        for (int s = 24; s >= 0; s -= 8)
            c += static_cast<char>(data.size() >> s & 0xff);
        const std::string body = kind + data;
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef *>(body.data()), static_cast<uInt>(body.size())));
        c += body;
        for (int s = 24; s >= 0; s -= 8)
            c += static_cast<char>(crc >> s & 0xff);
        return c;
    };
    std::string ihdr;
    for (const std::uint32_t v : {wid, hgt})
        for (int s = 24; s >= 0; s -= 8)
            ihdr += static_cast<char>(v >> s & 0xff);
    ihdr += std::string("\x08\x00\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
           chunk("IDAT", std::string("\x78\x9c\x63\x00\x00", 5)) + chunk("IEND", "");
}

TEST(Heightmap, BadInputSaysWhyOnOneLineAndWritesNothing)
{
    const std::string dir = fresh_folder("bad_input");
    ASSERT_EQ(heightmap("-n 64 -o " + dir + "/good.png").Status, 0);
    ASSERT_EQ(heightmap("-n 64 -o " + dir + "/good.r16").Status, 0);
    const std::string png = files::bytes_of(dir + "/good.png");
    write_bytes(dir + "/cut.png", png.substr(0, png.size() / 2));
    write_bytes(dir + "/text.pgm", "P2\n2 2\n255\n1 2 3 4\n");
    write_bytes(dir + "/notes.txt", "hello\n");
    write_bytes(dir + "/empty.png", "");
    write_bytes(dir + "/short.pgm", pgm_of(4, 4, 255, {1, 2, 3}));
    write_bytes(dir + "/over.pgm", pgm_of(2, 1, 100, {50, 101}));
    write_colour_png(dir + "/colour.png");
    // Headers that claim far more than their files hold are refused before any memory is taken.
    write_bytes(dir + "/tall.png", png_claiming(1, 1U << 29));
    write_bytes(dir + "/tall.pgm", "P5 4 666666663 255\n");
    run("mkdir " + dir + "/folder.png && rm -f " + dir + "/good.png && mkfifo " + dir + "/fifo.png");
    const struct {
        std::string Input, Args, Says;
    } cases[] = {
        {"cut.png", "", "not a readable PNG"},
        {"colour.png", "", "a PNG in colour"},
        {"text.pgm", "", "neither a PNG, a binary PGM, a TIFF nor an EXR"},
        {"notes.txt", "", "neither a PNG, a binary PGM, a TIFF nor an EXR"},
        {"empty.png", "", "the file is empty"},
        {"short.pgm", "", "the file ends after 3 of its 4 x 4 samples"},
        {"over.pgm", "", "sample 1 is 101, above the largest value 100"},
        {"good.r16", " --size 32", "8192 bytes, and a 32 x 32 r16 map has 2048"},
        {"missing.png", "", "No such file or directory"},
        {"folder.png", "", "Is a directory"},
        {"fifo.png", "", "not a regular file"},
        {"tall.png", "", "its header claims 1 x 536870912 samples, more than 62 bytes can hold"},
        {"tall.pgm", "", "the file ends after 0 of its 4 x 666666663 samples"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Input);
        std::string errors;
        const Ended e = heightmap("--input " + dir + "/" + c.Input + c.Args + " --erode 3 -o " + dir + "/out.png",
                                  &errors, "timeout 20 ");
        EXPECT_EQ(e.Status, 1);
        EXPECT_EQ(errors.rfind("heightmap: " + dir + "/" + c.Input + ": ", 0), 0u) << errors;
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
        EXPECT_NE(errors.find(c.Says), std::string::npos) << errors;
        EXPECT_EQ(files::bytes_of(dir + "/out.png"), "");
    }
    // r16 sizes of any magnitude: a square of samples or not, known at once from the size alone.
    const std::string sparse = "/dev/shm/heightmap_sparse_" + std::to_string(getpid()) + ".r16";
    for (const auto &[bytes, says] :
         {std::pair<std::string, std::string>{"9223372036854775807", "9223372036854775807 bytes are no square"},
          {"4611686018427387904", "4611686018427387904 bytes are no square"},
          {"8796093022208", "2097152 x 2097152 samples take 8192.0 GiB of memory, more than "}}) {
        if (run("truncate -s " + bytes + " " + sparse + " 2>/dev/null").Status != 0) {
            std::printf("no sparse file of %s bytes here\n", bytes.c_str());
            continue;
        }
        std::string errors;
        EXPECT_EQ(heightmap("--input " + sparse + " -o " + dir + "/out.r16", &errors, "timeout 20 ").Status, 1);
        EXPECT_EQ(errors.rfind("heightmap: " + sparse + ": " + says, 0), 0u) << errors;
    }
    std::remove(sparse.c_str());
}

// Rivers drain the whole map, so that any region of it and any thread count give the same
// samples, with erosion after them or not.
TEST(Heightmap, ARegionOfAMapWithRiversIsTheWholeMapThere)
{
    const std::string dir = fresh_folder("rivers");
    for (const std::string stages : {" --rivers 8", " --rivers 8 --erode 5 --thermal 5"}) {
        SCOPED_TRACE(stages);
        ASSERT_EQ(heightmap("-n 96 -c 3 -s 4" + stages + " -j 1 -o " + dir + "/whole.r16").Status, 0);
        ASSERT_EQ(
            heightmap("-n 96 -c 3 -s 4" + stages + " -j 7 --edge --region 90,80,7,17 -o " + dir + "/part.r16").Status,
            0);
        const picture whole = files::read_r16_bytes(files::bytes_of(dir + "/whole.r16"), 96);
        const std::string part = files::bytes_of(dir + "/part.r16");
        ASSERT_EQ(part.size(), 2u * 7 * 17);
        for (long long r = 0; r < 7; ++r)
            for (long long c = 0; c < 17; ++c) {
                const auto at = static_cast<std::size_t>(2 * (r * 17 + c));
                const int v = static_cast<unsigned char>(part[at]) | static_cast<unsigned char>(part[at + 1]) << 8;
                ASSERT_EQ(v, whole.Samples[static_cast<std::size_t>((90 + r) % 96 * 96 + (80 + c) % 96)])
                    << r << "," << c;
            }
        ASSERT_EQ(heightmap("-n 96 -c 3 -s 4 -o " + dir + "/noise.r16").Status, 0);
        EXPECT_NE(files::bytes_of(dir + "/noise.r16"), files::bytes_of(dir + "/whole.r16"));
    }
}

TEST(Heightmap, AnErodedRegionOfAHugeMapCostsItsWindowAndMarginNotTheMap)
{
    const std::string dir = fresh_folder("huge");
    // The whole 65536^2 map would need 180 GB; the region and its margin of 80 cells take 1 MB.
    if (!support::under_address_sanitizer) {
        const Ended small = run("ulimit -v 300000; " + program + " -q -n 65536 --erode 20 --thermal 20 --region " +
                                "65472,100,64,50 -o " + dir + "/part.r16 2>&1");
        EXPECT_EQ(small.Status, 0) << small.Out;
        EXPECT_EQ(files::bytes_of(dir + "/part.r16").size(), 2u * 64 * 50);
    }
    // The erosion's state is counted: a 4096^2 window's samples (32 MB) fit in 300 MB, its 60
    // bytes a cell of state (0.94 GiB, 1.0 GiB with the samples and the part held) do not, and that
    // is said before anything is allocated.
    if (!support::under_address_sanitizer) {
        const Ended state = run("ulimit -v 300000; " + program + " -q -n 4096 --erode 1 -o " + dir + "/x.r16 2>&1");
        EXPECT_EQ(state.Status, 1);
        EXPECT_EQ(state.Out.rfind("heightmap: " + dir + "/x.r16: 4096 x 4096 cells (the window and its margin) take " +
                                      "1.0 GiB of memory, more than the ",
                                  0),
                  0u)
            << state.Out;
    }
    // A tiled TIFF's band of 256 rows of 2^20 floats (1 GiB) is refused as well, before its file.
    if (!support::under_address_sanitizer) {
        const Ended band = run("ulimit -v 300000; " + program + " -q -n 1048576 --region 0,0,1,1048576 --depth 32 " +
                               "--tiled -o " + dir + "/band.tif 2>&1");
        EXPECT_EQ(band.Status, 1);
        EXPECT_EQ(band.Out.rfind("heightmap: " + dir + "/band.tif: 1.0 GiB of memory, more than the ", 0), 0u)
            << band.Out;
        EXPECT_NE(band.Out.find(": --tiled holds 256 rows of each TIFF at a time\n"), std::string::npos) << band.Out;
    }
    // The whole of a map that no machine holds is refused before any work, with the way out.
    std::string errors;
    const Ended whole = heightmap("-n 1048576 --erode 10 --format r16 -o /dev/null", &errors);
    EXPECT_EQ(whole.Status, 1);
    EXPECT_EQ(errors.rfind("heightmap: /dev/null: 1048576 x 1048576 cells (the window and its margin) take ", 0), 0u)
        << errors;
    EXPECT_NE(errors.find("--region makes a part of the map at a time"), std::string::npos) << errors;
    EXPECT_FALSE(names_in(dir).size() > 1);
}

} // namespace

namespace {

// The grey value of tests/fixtures' images (make_fixtures.py says the same), of depth bits.
constexpr long long fixture_wid = 5, fixture_hgt = 3;
long long fixture_level(long long x, long long y, int depth)
{
    const long long top = (1LL << depth) - 1;
    return (x * 7 + y * 3) * top / ((fixture_wid - 1) * 7 + (fixture_hgt - 1) * 3);
}

TEST(Heightmap, EveryKindOfGreyFileIsReadAsItsGreySamplesAndColourOrDamageIsRefused)
{
    const std::string dir = fresh_folder("fixtures"), fixtures = FIXTURES_DIR;
    // Each file's samples at 16 bits, as the heights it holds: 1, 2 and 4 bits widened to 8
    // (the top to 255), 8 bits to 16 as 257 v, a PGM's by 65535 / its largest value; the
    // transparency of tRNS and an alpha channel are no part of a height.
    const auto widened = [](int depth) {
        return [depth](long long x, long long y) {
            const long long v = fixture_level(x, y, depth);
            return depth == 16 ? v : depth == 8 ? v * 257 : v * (255 / ((1 << depth) - 1)) * 257;
        };
    };
    const auto pgm200 = [](long long x, long long y) {
        const long long v = fixture_level(x, y, 8) * 200 / 255;
        return (v * 65535 + 100) / 200;
    };
    const struct {
        const char *File;
        std::function<long long(long long, long long)> Sample; // null: refused with Says
        const char *Says;
    } cases[] = {
        {"grey1.png", widened(1), ""},
        {"grey2.png", widened(2), ""},
        {"grey4.png", widened(4), ""},
        {"grey8.png", widened(8), ""},
        {"grey16.png", widened(16), ""},
        {"grey1-interlaced.png", widened(1), ""},
        {"grey2-interlaced.png", widened(2), ""},
        {"grey4-interlaced.png", widened(4), ""},
        {"grey8-interlaced.png", widened(8), ""},
        {"grey16-interlaced.png", widened(16), ""},
        {"grey8-trns.png", widened(8), ""},
        {"grey16-trns.png", widened(16), ""},
        {"grey2-trns-interlaced.png", widened(2), ""},
        {"grey-alpha8.png", widened(8), ""},
        {"grey-alpha16-interlaced.png", widened(16), ""},
        {"grey.pgm", pgm200, ""},
        {"grey16.pgm", widened(16), ""},
        {"rgb8.png", nullptr, "a PNG in colour (RGB or a palette): give a grey one"},
        {"palette4.png", nullptr, "a PNG in colour (RGB or a palette): give a grey one"},
        {"cut-idat.png", nullptr, "not a readable PNG"},
        {"bad-crc.png", nullptr, "not a readable PNG: IDAT: CRC error"},
        {"gdal-rgb.tif", nullptr, "a TIFF of 3 channels: give one channel of grey samples or heights"},
        // The fuzz target's: a 314-byte TIFF whose one tile claims 1.8 GB.
        {"tiff-tile-claims.tif", nullptr, "its header claims 40 x 1 samples, more than 314 bytes can hold"},
        // And a 1647-byte one whose tiles, 7168 x 12288 floats, all lie in the same few bytes.
        {"tiff-shared-tiles.tif", nullptr, "its header claims 7168 x 12288 samples, more than 1647 bytes can hold"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.File);
        std::string errors;
        const Ended e = heightmap("--input " + fixtures + "/" + c.File + " -o " + dir + "/out.pgm", &errors);
        if (!c.Sample) {
            EXPECT_EQ(e.Status, 1);
            EXPECT_EQ(errors.rfind("heightmap: " + fixtures + "/" + c.File + ": " + c.Says, 0), 0u) << errors;
            EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
            continue;
        }
        ASSERT_EQ(e.Status, 0) << errors;
        const picture p = read_any(dir + "/out.pgm", 0);
        ASSERT_EQ(p.Wid, fixture_wid);
        ASSERT_EQ(p.Hgt, fixture_hgt);
        for (long long y = 0; y < fixture_hgt; ++y)
            for (long long x = 0; x < fixture_wid; ++x)
                EXPECT_EQ(p.Samples[static_cast<std::size_t>(y * fixture_wid + x)], c.Sample(x, y)) << y << "," << x;
    }
    // r16 has no header: its side is the square root of its samples.
    ASSERT_EQ(heightmap("--input " + fixtures + "/square.r16 -o " + dir + "/out.pgm").Status, 0);
    const picture r16 = read_any(dir + "/out.pgm", 0);
    ASSERT_EQ(r16.Samples.size(), 16u);
    for (long long i = 0; i < 16; ++i)
        EXPECT_EQ(r16.Samples[static_cast<std::size_t>(i)], (i % 4 * 3 + i / 4 * 5) * 2000) << i;
}

// The heights of make_geotiffs.py's files: 40 x 48 cells of 10 m from (600000, 5000000).
double gis_height(long long x, long long y)
{
    return 250.0 + 30.0 * std::sin(static_cast<double>(x) / 6.0) + 20.0 * std::cos(static_cast<double>(y) / 5.0);
}

// A TIFF of wid x hgt doubles, one strip, uncompressed.
void write_double_tiff(const std::string &path, std::uint32_t wid, std::uint32_t hgt, const std::vector<double> &h)
{
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, wid);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, hgt);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 64);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, hgt);
    std::vector<double> rows = h;
    EXPECT_EQ(TIFFWriteEncodedStrip(tif, 0, rows.data(), static_cast<tmsize_t>(rows.size() * sizeof(double))),
              static_cast<tmsize_t>(rows.size() * sizeof(double)));
    TIFFClose(tif);
}

// Flat heights are a map too: all samples 0 and the float heights the one height. So are
// heights whose span is too small for a double to hold its 65535th part (the fuzz target's,
// 0 and the least double, 5e-324), which once made a scale of 0.
TEST(Heightmap, FlatHeightsAreReadAsAFlatMap)
{
    const std::string dir = fresh_folder("flat");
    const double least = std::numeric_limits<double>::denorm_min();
    for (const std::vector<double> &h : {std::vector<double>(6, 7.5), std::vector<double>{0, least, 0, 0, least, 0}}) {
        SCOPED_TRACE(h[1]);
        write_double_tiff(dir + "/in.tif", 3, 2, h);
        std::string errors;
        ASSERT_EQ(heightmap("--input " + dir + "/in.tif --depth 32 -o " + dir + "/f.tif", &errors).Status, 0) << errors;
        ASSERT_EQ(heightmap("--input " + dir + "/in.tif -o " + dir + "/q.pgm", &errors).Status, 0) << errors;
        EXPECT_EQ(read_tiff(dir + "/f.tif").Heights, std::vector<float>(6, static_cast<float>(h[0])));
        EXPECT_EQ(read_any(dir + "/q.pgm", 0).Samples, std::vector<std::uint16_t>(6, 0));
    }
}

// A TIFF of heights (floats or whole metres, in tiles or strips, under deflate, LZW or
// ZStandard) is read as its heights quantised: the lowest 0, the highest 65535, a cell without
// one (NaN, GDAL's no-data value) 0; its float output is those samples in metres again, from the
// lowest height up; and its place goes to the output, a pixel-centred tie point as its corner,
// with its coordinate system (GDAL's WGS 84 / UTM 33N, EPSG 32633, a projected one).
TEST(Heightmap, GisTiffsOfHeightsAreReadAsThoseHeightsWhereTheyLie)
{
    const std::string dir = fresh_folder("gis-tiff"), fixtures = FIXTURES_DIR;
    constexpr long long wid = 40, hgt = 48;
    const double none = std::nan("");
    const struct {
        const char *File;
        std::function<double(long long, long long)> Height; // NaN where the file holds none
        int Slack; // samples: a float's last bit may round apart from GDAL's numpy
    } cases[] = {
        {"gdal-f32.tif",
         [none](long long x, long long y) {
             return (y == 3 && x == 4) || (y == 10 && x == 11)
                        ? none
                        : static_cast<double>(static_cast<float>(gis_height(x, y)));
         },
         1},
        {"gdal-i16.tif",
         [none](long long x, long long y) {
             return y == 20 && x == 30 ? none : static_cast<double>(std::llround(gis_height(x, y)));
         },
         0},
        {"gdal-f64-point.tif", gis_height, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.File);
        const std::string in = "--input " + fixtures + "/" + c.File;
        std::string errors;
        ASSERT_EQ(heightmap(in + " -o " + dir + "/q.tif", &errors).Status, 0) << errors;
        ASSERT_EQ(heightmap(in + " --depth 32 -o " + dir + "/f.tif", &errors).Status, 0) << errors;
        double lo = HUGE_VAL, hi = -HUGE_VAL;
        for (long long y = 0; y < hgt; ++y)
            for (long long x = 0; x < wid; ++x)
                if (const double h = c.Height(x, y); !std::isnan(h)) {
                    lo = std::min(lo, h);
                    hi = std::max(hi, h);
                }
        const double unit = (hi - lo) / 65535;
        const tiff_file q = read_tiff(dir + "/q.tif"), f = read_tiff(dir + "/f.tif");
        ASSERT_EQ(q.Map.Samples.size(), static_cast<std::size_t>(wid * hgt));
        ASSERT_EQ(f.Heights.size(), static_cast<std::size_t>(wid * hgt));
        for (long long y = 0; y < hgt; ++y)
            for (long long x = 0; x < wid; ++x) {
                const double h = c.Height(x, y);
                const auto at = static_cast<std::size_t>(y * wid + x);
                const long long want = std::isnan(h) ? 0 : std::llround((h - lo) / (hi - lo) * 65535);
                EXPECT_LE(std::abs(q.Map.Samples[at] - want), c.Slack) << y << "," << x;
                EXPECT_NEAR(f.Heights[at], std::isnan(h) ? lo : h, unit * 0.51 + 1e-4) << y << "," << x;
            }
        for (const tiff_file *t : {&q, &f}) {
            ASSERT_EQ(t->Scale.size(), 3u);
            ASSERT_EQ(t->Tie.size(), 6u);
            EXPECT_EQ(t->Scale[0], 10);
            EXPECT_EQ(t->Tie[3], 600000);
            EXPECT_EQ(t->Tie[4], 5000000);
            EXPECT_EQ(t->key(3072), 32633); // ProjectedCSTypeGeoKey
            EXPECT_EQ(t->key(1024), 1);     // GTModelTypeGeoKey: projected
            EXPECT_EQ(t->key(1025), 1);     // GTRasterTypeGeoKey: PixelIsArea
        }
        const std::size_t says = q.Description.find("; a sample s stands for ");
        ASSERT_NE(says, std::string::npos) << q.Description;
        std::size_t used = 0;
        EXPECT_NEAR(std::stod(q.Description.substr(says + 24), &used), lo, 1e-9) << q.Description;
        EXPECT_EQ(q.Description.substr(says + 24 + used, 5), " + s ") << q.Description;
    }
    // Heights give the relief themselves, and cells in degrees have no width in metres.
    const struct {
        std::string Args, Says;
    } refused[] = {
        {"--input " + fixtures + "/gdal-f32.tif --relief 50 --erode 1",
         "--relief: " + fixtures + "/gdal-f32.tif holds heights, whose range is its relief"},
        {"--input " + fixtures + "/gdal-degrees.tif",
         fixtures + "/gdal-degrees.tif holds heights over cells in degrees: warp it to a projected coordinate "
                    "system first (gdalwarp -t_srs)"},
    };
    for (const auto &r : refused) {
        std::string errors;
        EXPECT_EQ(heightmap(r.Args + " -o " + dir + "/no.tif", &errors).Status, 2) << r.Args;
        EXPECT_EQ(errors, "heightmap: " + r.Says + "\n");
    }
}

// GDAL's GeoTIFF of the program's own map (16-bit tiles under ZStandard) erodes into the map's
// own eroded samples (a region at the right edge too, whose margin wraps), and its files lie
// where it does, a region's at its own corner; an EXR of
// the map's float heights is read as those heights quantised.
TEST(Heightmap, AGeoTiffOfTheMapErodesAsTheMapDoesWhereItLies)
{
    const std::string dir = fresh_folder("geotiff-erode"), fixtures = FIXTURES_DIR;
    const std::string in = "--input " + fixtures + "/gdal-map16.tif --erode 5 --thermal 2";
    ASSERT_EQ(heightmap(in + " -o " + dir + "/e.tif").Status, 0);
    ASSERT_EQ(heightmap("-n 64 --erode 5 --thermal 2 -o " + dir + "/m.pgm").Status, 0);
    ASSERT_EQ(heightmap(in + " --region 8,32,16,32 -o " + dir + "/r.tif").Status, 0);
    ASSERT_EQ(heightmap(in + " --cell-size 2 -o " + dir + "/c.tif").Status, 0);
    const picture whole = read_any(dir + "/m.pgm", 0);
    const tiff_file e = read_tiff(dir + "/e.tif"), r = read_tiff(dir + "/r.tif"), c = read_tiff(dir + "/c.tif");
    EXPECT_EQ(e.Map.Samples, whole.Samples);
    ASSERT_EQ(r.Map.Samples.size(), 16u * 32u);
    for (long long y = 0; y < 16; ++y)
        for (long long x = 0; x < 32; ++x)
            ASSERT_EQ(r.Map.Samples[static_cast<std::size_t>(y * 32 + x)],
                      whole.Samples[static_cast<std::size_t>((8 + y) * 64 + 32 + x)])
                << y << "," << x;
    const struct {
        const tiff_file *File;
        double Cell, X, Y;
    } places[] = {{&e, 30, 500000, 4100000}, {&r, 30, 500000 + 32 * 30, 4100000 - 8 * 30}, {&c, 2, 500000, 4100000}};
    for (const auto &p : places) {
        ASSERT_EQ(p.File->Tie.size(), 6u);
        EXPECT_EQ(p.File->Scale[0], p.Cell);
        EXPECT_EQ(p.File->Tie[3], p.X);
        EXPECT_EQ(p.File->Tie[4], p.Y);
    }
    ASSERT_EQ(heightmap("-n 64 --depth 32 -o " + dir + "/h.exr").Status, 0);
    ASSERT_EQ(heightmap("-n 64 --depth 32 -o " + dir + "/h.tif").Status, 0);
    ASSERT_EQ(heightmap("--input " + dir + "/h.exr -o " + dir + "/q.pgm").Status, 0);
    const std::vector<float> h = read_tiff(dir + "/h.tif").Heights;
    ASSERT_EQ(h.size(), 64u * 64u);
    const double lo = *std::min_element(h.begin(), h.end()), hi = *std::max_element(h.begin(), h.end());
    const picture q = read_any(dir + "/q.pgm", 0);
    ASSERT_EQ(q.Samples.size(), h.size());
    for (std::size_t i = 0; i < h.size(); ++i)
        ASSERT_EQ(q.Samples[i], std::llround((h[i] - lo) / (hi - lo) * 65535)) << i;
}

} // namespace

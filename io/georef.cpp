#include "georef.h"

#include <charconv>

namespace {

// The shortest decimal that reads back as v, without an exponent where that fits (500000, not
// 5e+05): to_chars ignores the locale.
std::string number(double v)
{
    char text[64];
    std::to_chars_result r = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed);
    if (r.ec != std::errc())
        r = std::to_chars(text, text + sizeof text, v);
    return std::string(text, r.ptr);
}

std::string number(std::int64_t v) { return std::to_string(v); }

} // namespace

std::string find_georef_path(const char *path, map_format format)
{
    std::string base(path);
    const std::size_t slash = base.rfind('/'), dot = base.rfind('.');
    // A dot that starts the last part (a hidden file's) is no extension.
    if (dot != std::string::npos && dot > (slash == std::string::npos ? 0 : slash + 1))
        base.erase(dot);
    return base + (format == map_format::png ? ".pgw" : format == map_format::pgm ? ".wld" : ".hdr");
}

std::string make_georef_text(const map_georef *w, map_format format, const char *description)
{
    const double left = w->OriginX + static_cast<double>(w->Col0) * w->CellSize;
    const double top = w->OriginY - static_cast<double>(w->Row0) * w->CellSize;
    if (format != map_format::r16)
        return number(w->CellSize) + "\n0\n0\n" + number(-w->CellSize) + "\n" + number(left + w->CellSize / 2) + "\n" +
               number(top - w->CellSize / 2) + "\n";
    // ENVI ends a value at a brace.
    std::string said(description);
    for (char &c : said)
        c = c == '{' ? '(' : c == '}' ? ')' : c;
    // Pixel (1, 1) in ENVI's map info is the top-left corner of the top-left sample.
    return "ENVI\n"
           "description = {" +
           said +
           "}\n"
           "samples = " +
           number(w->Cols) + "\nlines = " + number(w->Rows) +
           "\nbands = 1\n"
           "header offset = 0\n"
           "file type = ENVI Standard\n"
           "data type = 12\n"
           "interleave = bsq\n"
           "byte order = 0\n"
           "map info = {Arbitrary, 1, 1, " +
           number(left) + ", " + number(top) + ", " + number(w->CellSize) + ", " + number(w->CellSize) + "}\n" +
           (w->Wkt != nullptr ? "coordinate system string = {" + std::string(w->Wkt) + "}\n" : std::string());
}

std::string find_aux_path(const char *path) { return std::string(path) + ".aux.xml"; }

std::string make_aux_text(const char *wkt)
{
    std::string text = "<PAMDataset>\n  <SRS dataAxisToSRSAxisMapping=\"1,2\">";
    for (const char *c = wkt; *c != '\0'; ++c)
        text += *c == '&' ? "&amp;" : *c == '<' ? "&lt;" : *c == '>' ? "&gt;" : std::string(1, *c);
    return text + "</SRS>\n</PAMDataset>\n";
}

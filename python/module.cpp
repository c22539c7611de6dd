// heightmaps._engine: heightmap's maps and erosion as numpy arrays. The arguments fill the
// engine's map_request, checked by the one check the command calls too, so that a call makes
// exactly the samples that heightmap writes and refuses what it refuses, in the arguments' words.
#include "engine.h"
#include "float_heights.h"
#include "georef.h"
#include "memory.h"
#include "outfile.h"
#include "read_map.h"
#include "sink.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// The digits of a whole number (of any sign and size, as the command's parser reads them);
// TypeError for anything that is not one (a float, a str, a bool).
std::string whole_text(const char *name, py::handle value)
{
    // A bool is a subclass of int and passes PyIndex_Check, so it has to be turned away by itself,
    // or True would be read as 1. What else has __index__, a numpy integer for one, goes through.
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
        throw py::type_error(std::string(name) + ": an int is needed, not " +
                             std::string(py::str(py::type::handle_of(value).attr("__name__"))));
    // PyNumber_Index returns a new reference, or null with the exception that the object's own
    // __index__ raised, which is passed on as it is.
    PyObject *whole = PyNumber_Index(value.ptr());
    if (whole == nullptr)
        throw py::error_already_set();
    // The steal hands that new reference to a py::object, which releases it once the digits are
    // copied into the string.
    return py::str(py::reinterpret_steal<py::object>(whole));
}

// A request from Python's arguments, with each value's text as Python writes it, for the
// messages: the fields named as the arguments are ("size", "erosion_rate"), "steps" for the
// step count of the call (erode's or rivers'), and values joined with "=".
struct py_request {
    // What the engine checks and works from. The two members below serve the wording of refusals.
    map_request Q;
    field_words Words;
    // Indexed by map_field, as Words.Names is. The text of a field that no argument has set stays
    // empty.
    std::string Text[map_field_count];
};

// The default request for this process's usable cores, under the arguments' names. The names stand
// by position: Names is indexed with the value of a map_field, so their order has to follow that
// enumeration, and a field added there needs its name at the same place here. The default
// argument, map_field::count, is no field and means that no step count is renamed.
py_request start_request(map_field steps = map_field::count)
{
    py_request r = {default_map_request(count_usable_cores()),
                    {{"size",         "cells",           "octaves",     "persistence", "seed",
                      "depth",        "edge=True",       "region",      "threads",     "erode",
                      "thermal",      "relief",          "rain",        "evaporation", "capacity",
                      "erosion_rate", "deposition_rate", "depth_limit", "time_step",   "talus",
                      "slump",        "rivers",          "uplift",      "incision",    "concavity",
                      "diffusion",    "river_time_step", "river_grid"},
                     "=",
                     nullptr},
                    {}};
    // erode and rivers both call their step count "steps", while the request keeps two fields for
    // them. A call to erode renames the one at map_field::erode, so that a refusal speaks of
    // "steps" and not of "erode".
    if (steps != map_field::count)
        r.Words.Names[static_cast<int>(steps)] = "steps";
    return r;
}

// ValueError: status in the arguments' words.
[[noreturn]] void refuse(const py_request &r, const map_status &status)
{
    // The exception copies the text, so the buffer may go with this frame. The value quoted is the
    // one kept for the field that the status names.
    char why[512];
    word_map_status(&status, &r.Words, r.Text[static_cast<int>(status.Field)].c_str(), why, sizeof why);
    throw py::value_error(why);
}

// For a value that its field cannot even hold. It is refused while the arguments are still being
// read, with the same wording that the check's own refusals get.
[[noreturn]] void refuse_value(const py_request &r, map_field f)
{
    refuse(r, field_status(map_fault::out_of_range, f));
}

// The name of the value's Python type, for TypeError messages: "str" for "12".
std::string type_name(py::handle value) { return py::str(py::type::handle_of(value).attr("__name__")); }

// An int (not a bool) as the whole field f, kept as its text; ValueError when it fits nowhere
// the field could be kept, TypeError for anything that is not an int.
void set_whole(py_request *r, map_field f, py::handle value)
{
    // The text is stored before the number is converted, so that a refusal below can quote it,
    // even for an int far too large for the field.
    const int i = static_cast<int>(f);
    r->Text[i] = whole_text(r->Words.Names[i], value);
    // Marks the field as given by the caller, which the request otherwise could not tell from a
    // default of the same value.
    r->Q.Given |= field_bit(f);
    py::int_ whole = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
    // The error value, all 64 bits set, is also the valid number 2**64 - 1, so the pending Python
    // error has to be asked for as well. A seed of 18446744073709551615 sets no error and goes on;
    // a seed of -1 gives the same v with an error set and is refused.
    const unsigned long long v = PyLong_AsUnsignedLongLong(whole.ptr());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
        PyErr_Clear(); // negative, or past 64 bits: outside every whole field's range
        refuse_value(*r, f);
    }
    // The number fits 64 bits here but may still not fit the field's own type.
    if (!set_whole_field(&r->Q, f, v))
        refuse_value(*r, f);
}

// A float or an int (not a bool) as the real field f: its text the shortest digits that give it
// back, with a point whatever the locale. ValueError for an int past a double's range.
void set_real(py_request *r, map_field f, py::handle value)
{
    const int i = static_cast<int>(f);
    // The bool is tested first for the same reason as in whole_text. A numpy.float64 passes as a
    // float, being a subclass of it; a str such as "0.5" is refused, not parsed.
    if (PyBool_Check(value.ptr()) || !(PyFloat_Check(value.ptr()) || PyIndex_Check(value.ptr())))
        throw py::type_error(std::string(r->Words.Names[i]) + ": a float is needed, not " + type_name(value));
    r->Q.Given |= field_bit(f);
    double v = 0;
    if (PyFloat_Check(value.ptr())) {
        v = PyFloat_AS_DOUBLE(value.ptr());
        // The shortest text that gives a double back takes at most 24 characters, so 40 are enough
        // and the result's error code need not be looked at. to_chars writes no terminating zero:
        // the string is built from the range up to t.ptr.
        char text[40];
        const std::to_chars_result t = std::to_chars(text, text + sizeof text, v);
        // A nan may carry a sign or a payload in to_chars' text, so it gets one fixed spelling.
        r->Text[i] = std::isnan(v) ? "nan" : std::string(text, t.ptr);
    } else {
        r->Text[i] = whole_text(r->Words.Names[i], value);
        v = PyLong_AsDouble(value.ptr());
        if (v == -1.0 && PyErr_Occurred() != nullptr) {
            PyErr_Clear();
            refuse_value(*r, f);
        }
    }
    // No range is tested at this point. The value is stored as it came, and check runs once the
    // request is filled.
    set_real_field(&r->Q, f, v);
}

// (y, x, height, width) as the request's region, kept as "y,x,height,width" for the messages.
void set_region(py_request *r, py::handle region)
{
    // A str of four characters is a sequence of length 4 too and gets past this test; whole_text
    // then refuses its first character with a TypeError.
    if (!py::isinstance<py::sequence>(region) || py::len(region) != 4)
        throw py::type_error("region: a sequence of four ints is needed: (y, x, height, width)");
    // In the order of the tuple: the row and column of the corner, then the height and the width.
    // The loop fills the request through these pointers.
    std::int64_t *to[] = {&r->Q.RegionY, &r->Q.RegionX, &r->Q.RegionH, &r->Q.RegionW};
    std::string &text = r->Text[static_cast<int>(map_field::region)];
    // A number past 64 bits does not end the loop at once, so that the refusal can quote the whole
    // region. (0, 0, 2**70, 5) is refused as "0,0,1180591620717411303424,5" and not cut off at its
    // third number.
    bool fits = true;
    for (std::size_t i = 0; i < 4; ++i) {
        const py::handle v = py::sequence(py::reinterpret_borrow<py::object>(region))[i];
        text += (i == 0 ? "" : ",") + whole_text("region", v);
        // The temporary object owns the new reference and drops it at the end of this statement,
        // after the number has been read. As -1 is both a possible element and the error value,
        // the pending error decides between them.
        const long long n = PyLong_AsLongLong(py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr())).ptr());
        if (n == -1 && PyErr_Occurred() != nullptr) {
            PyErr_Clear();
            fits = false;
        }
        // A negative corner or size is out of the region's range: kept as the largest, past it.
        *to[i] = n < 0 ? INT64_MAX : n;
    }
    // Set even when a number did not fit. The call is refused in that case, so the values kept in
    // its place are not used.
    r->Q.Region = true;
    if (!fits)
        refuse_value(*r, map_field::region);
}

// The request checked, or ValueError in the arguments' words.
void check(py_request *r)
{
    // The request is passed as a pointer that can be written through. The callers fill in all
    // their arguments first and read the settings they work with after this returns.
    const map_status s = check_map_request(&r->Q);
    if (s.Fault != map_fault::none)
        refuse(*r, s);
}

// MemoryError of what, for a call that failed for want of memory: "the map's working memory:
// Cannot allocate memory".
[[noreturn]] void throw_memory_error(const std::string &what, const map_status &status)
{
    // The Python error is set through the C API and then picked up by error_already_set, in that
    // order. Both need the GIL, so the callers throw after the block that released it has ended.
    char why[200];
    word_map_status(&status, nullptr, nullptr, why, sizeof why);
    PyErr_SetString(PyExc_MemoryError, (what + ": " + why).c_str());
    throw py::error_already_set();
}

// The same for a message that is already complete. A std::bad_alloc would become a MemoryError
// too, but without these words.
[[noreturn]] void throw_memory_error(const std::string &why)
{
    PyErr_SetString(PyExc_MemoryError, why.c_str());
    throw py::error_already_set();
}

// MemoryError, before anything is allocated, when bytes for rows x cols of what are more than
// this process may use (memory.h).
void refuse_beyond_memory(unsigned __int128 bytes, std::int64_t rows, std::int64_t cols, const char *what)
{
    // bytes has 128 bits, so that a product of two 64-bit sides is compared at its true size. In
    // 64 bits it could wrap round to a small number and pass.
    const map_status s = check_memory(bytes);
    if (!failed(s))
        return;
    char need[200];
    word_map_status(&s, nullptr, nullptr, need, sizeof need);
    // Reads as "40000 x 40000 samples of the map take ...", with the rows first, as numpy gives a
    // shape.
    throw_memory_error(std::to_string(rows) + " x " + std::to_string(cols) + " samples of " + what + " take " + need);
}

// generate's and load's dtype: true for float32 heights, false for samples (None, which the
// message calls samples).
bool wants_heights(py::handle dtype, const char *samples)
{
    // None stands for samples, so numpy need not be asked in the default case.
    if (dtype.is_none())
        return false;
    // numpy.dtype brings the spellings of a type to one object: numpy.float32, "float32" and "f4"
    // all compare equal here. What numpy does not know as a type raises numpy's own exception from
    // this call.
    const py::object numpy = py::module_::import("numpy");
    if (numpy.attr("dtype")(dtype).equal(numpy.attr("dtype")("float32")))
        return true;
    throw py::type_error(std::string("dtype: None (") + samples +
                         ") or numpy.float32 (heights in ground units) is needed, not " + std::string(py::str(dtype)));
}

// A cell's width in ground units, as the command's --cell-size takes it.
double cell_size_of(py::handle value)
{
    // The same types as set_real takes. The cell size is no field of the request, so it is tested
    // and worded here, not by check.
    if (PyBool_Check(value.ptr()) || !(PyFloat_Check(value.ptr()) || PyIndex_Check(value.ptr())))
        throw py::type_error("cell_size: a float is needed, not " + type_name(value));
    const double c = py::cast<double>(value);
    // The number is turned into text only for a refusal, and with a point whatever the locale, as
    // in set_real.
    if (!is_cell_size(c)) {
        char text[40];
        const std::to_chars_result t = std::to_chars(text, text + sizeof text, c);
        throw py::value_error("cell_size: " + std::string(text, t.ptr) + " is not a number above 0, up to 1000000000");
    }
    return c;
}

// Fills a request from the arguments, has it checked, finds the part of the picture that is
// wanted, plans the map, and then computes straight into a new numpy array with the GIL released.
// Everything that can be refused is refused before the array is allocated. dtype is looked at
// first, because it decides which of the other arguments make sense together.
py::array generate(py::handle size, py::handle cells, py::handle octaves, py::handle persistence, py::handle seed,
                   py::handle depth, py::handle region, bool edge, bool flip, py::handle threads, py::handle dtype,
                   py::handle relief, py::handle cell_size)
{
    const bool heights_wanted = wants_heights(dtype, "samples of depth bits");
    // Refused, not ignored: a caller who gives a relief and gets plain samples would otherwise
    // take them for ground units.
    if (!heights_wanted && !relief.is_none())
        throw py::value_error("relief goes with dtype=numpy.float32: samples have no ground units");
    if (!heights_wanted && !cell_size.is_none())
        throw py::value_error("cell_size goes with dtype=numpy.float32: samples have no ground units");
    py_request r = start_request();
    set_whole(&r, map_field::size, size);
    set_whole(&r, map_field::cells, cells);
    set_real(&r, map_field::persistence, persistence);
    set_whole(&r, map_field::seed, seed);
    set_whole(&r, map_field::depth, depth);
    // An argument left at None is not set at all, so the request keeps its default and the field
    // is not marked as given. The octaves are then left to the engine to choose.
    if (!octaves.is_none())
        set_whole(&r, map_field::octaves, octaves);
    if (!threads.is_none())
        set_whole(&r, map_field::threads, threads);
    if (!region.is_none())
        set_region(&r, region);
    r.Q.Edge = edge;
    r.Q.Flip = flip;
    // 16 is depth's default, so a float32 call that leaves it alone passes, and so does one that
    // says depth=16. The test also fixes the top sample that the plan gets below, on which the
    // 65535 in the scaling of the heights rests.
    if (heights_wanted && r.Q.Depth != 16)
        throw py::value_error("depth goes with samples: float32 heights are the values the samples are rounded from");
    r.Q.Heights = heights_wanted;
    if (heights_wanted && !relief.is_none())
        set_real(&r, map_field::relief, relief);
    // A cell of 1 leaves the heights in cell widths.
    const double cell = heights_wanted && !cell_size.is_none() ? cell_size_of(cell_size) : 1.0;
    check(&r);
    const map_request &o = r.Q;
    // Rows and columns of what is returned, which need not be a square of side size: a region has
    // its own height and width, and an edge adds one to each side.
    picture_window window;
    find_request_window(&o, &window);
    // Held by a unique_ptr, so that the exceptions thrown further down release it too.
    const auto plan = std::make_unique<map_plan>();
    plan_map(&o.Map, calc_top_sample(o.Depth), plan.get());
    const std::vector<py::ssize_t> shape = {window.Rows, window.Cols};
    if (heights_wanted) {
        // Each side is widened before the multiplication, since widening the finished product
        // would be too late. A float takes 4 bytes: 100000 x 100000 heights need 40000000000
        // bytes.
        refuse_beyond_memory(static_cast<unsigned __int128>(window.Rows) * static_cast<unsigned __int128>(window.Cols) *
                                 4,
                             window.Rows, window.Cols, "the map");
        py::array_t<float> heights(shape);
        map_status made;
        {
            // Python objects must not be created, released or raised from here to the end of the
            // block. The work touches the array's plain memory, and a failure is carried out in
            // made, to be thrown when the GIL is held again.
            py::gil_scoped_release free_gil;
            float *h = heights.mutable_data();
            made = make_picture_values(plan.get(), &window, o.Threads, h);
            // A value of 65535 stands for relief cell widths, each cell_size ground units.
            const double scale = static_cast<double>(o.Erode.Relief) / 65535.0 * cell;
            // The values are scaled in place, in double, and rounded to float once. With a relief
            // of 128 and a cell of 30, scale is 3840 / 65535, about 0.0585946, so that 65535
            // becomes 3840 ground units. After a failure the values are left alone, since the
            // array is thrown away.
            for (std::int64_t i = 0; !failed(made) && i < window.Rows * window.Cols; ++i)
                h[i] = static_cast<float>(static_cast<double>(h[i]) * scale);
        }
        if (failed(made))
            throw_memory_error("the map's working memory", made);
        // The function returns the untyped py::array, and the move hands over the reference
        // without counting it up and down.
        return std::move(heights);
    }
    refuse_beyond_memory(static_cast<unsigned __int128>(window.Rows) * static_cast<unsigned __int128>(window.Cols) *
                             (o.Depth == 8 ? 1 : 2),
                         window.Rows, window.Cols, "the map");
    // make_picture gets an untyped pointer, so the width of an element here has to agree with the
    // depth that the plan's top sample was taken from: one byte for 8 bits, two for 16.
    py::array heights =
        o.Depth == 8 ? py::array(py::array_t<std::uint8_t>(shape)) : py::array(py::array_t<std::uint16_t>(shape));
    map_status made;
    {
        py::gil_scoped_release free_gil;
        made = make_picture(plan.get(), &window, o.Threads, heights.mutable_data());
    }
    if (failed(made))
        throw_memory_error("the map's working memory", made);
    return heights;
}

// The erosion's and the rivers' real-valued parameters, in the order the calls take them.
const map_field erode_fields[] = {map_field::relief,      map_field::rain,         map_field::evaporation,
                                  map_field::capacity,    map_field::erosion_rate, map_field::deposition_rate,
                                  map_field::depth_limit, map_field::time_step,    map_field::talus,
                                  map_field::slump};
// Paired by position with the values that the binding of rivers passes at the end of this file, as
// erode_fields is with erode's. Two entries swapped in one place alone would still compile and
// would set the wrong parameters.
const map_field river_fields[] = {map_field::relief,    map_field::uplift,    map_field::incision,
                                  map_field::concavity, map_field::diffusion, map_field::river_time_step,
                                  map_field::talus};

// A request of a map given as heights, with each of the parameters that is not None.
template <std::size_t N> void set_params(py_request *r, const py::array &heights, const map_field (&fields)[N],
                                         const std::vector<py::handle> &values)
{
    // Tells the request that the map is given and not generated, and takes its sides from the
    // array, which has to be two-dimensional by now. values must hold at least N handles, as the
    // loop reads that many.
    r->Q.Samples = true;
    r->Q.SamplesHgt = heights.shape(0);
    r->Q.SamplesWid = heights.shape(1);
    for (std::size_t i = 0; i < N; ++i)
        if (!values[i].is_none())
            set_real(r, fields[i], values[i]);
}

// heights as a 2-D array of native uint16 (of the other byte order, taken as its values).
py::array uint16_grid(py::handle heights)
{
    // Tested first, because the borrow below takes the object for an array without looking.
    if (!py::isinstance<py::array>(heights))
        throw py::type_error("heights: a numpy array of uint16 is needed (16-bit samples: array.astype(numpy.uint16) "
                             "* 257 makes them of 8-bit ones)");
    // Shares the caller's array. Unless its bytes have to be swapped, what this function returns
    // is that same array, so a caller that works in place has to copy it first.
    auto in = py::reinterpret_borrow<py::array>(heights);
    // uint16 of the other byte order (read from a big-endian file, say) is taken as its values.
    const py::dtype type = in.dtype();
    // An unsigned 16-bit type that is not the native one differs in its byte order. astype
    // converts by value: the big-endian bytes 01 00 are 256 before and after. Signed and wider
    // types are not converted but refused below, since their values might not fit.
    if (type.kind() == 'u' && type.itemsize() == 2 && !type.equal(py::dtype::of<std::uint16_t>()))
        in = in.attr("astype")(py::dtype::of<std::uint16_t>());
    if (!in.dtype().equal(py::dtype::of<std::uint16_t>()))
        throw py::type_error("heights: a numpy array of uint16 is needed (16-bit samples: array.astype(numpy.uint16) "
                             "* 257 makes them of 8-bit ones)");
    // The number of dimensions has to be tested first: asking a 1-D array for shape(1) would raise
    // an index error in place of this message.
    if (in.ndim() != 2 || in.shape(0) < 1 || in.shape(1) < 1)
        throw py::value_error("heights: a 2-D array of at least one row and column is needed");
    return in;
}

// A copy of heights, row-major, into a new array of its shape.
py::array_t<std::uint16_t> copy_grid(const py::array &in)
{
    // Reads through the array's strides, so a transposed, reversed or sliced view is copied in its
    // visible order. The new array is contiguous, which is why plain r * wid + c addresses it. The
    // element type is not tested here: in must hold native uint16, as uint16_grid leaves it.
    const py::ssize_t hgt = in.shape(0), wid = in.shape(1);
    py::array_t<std::uint16_t> out({hgt, wid});
    const auto from = in.unchecked<std::uint16_t, 2>();
    std::uint16_t *to = out.mutable_data();
    for (py::ssize_t r = 0; r < hgt; ++r)
        for (py::ssize_t c = 0; c < wid; ++c)
            to[r * wid + c] = from(r, c);
    return out;
}

// Tells the caller, by a RuntimeWarning, that samples were clipped. Nothing is said when the count
// is 0.
void warn_held(std::int64_t held, const char *stage, const char *remedy)
{
    if (held <= 0)
        return;
    const std::string warning = std::to_string(held) + " samples of the " + stage +
                                " map went past the 16-bit range and were held to it (" + remedy + ")";
    // A nonzero result means that the user's warning filters turn this warning into an exception.
    // It is then raised and the finished map is dropped. The 1 lays the warning to the Python line
    // that made the call.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, warning.c_str(), 1) != 0)
        throw py::error_already_set();
}

// The period of an edge map (its last row and column repeat the first, as generate(edge=True)
// makes it): all but those; ValueError when they do not repeat.
py::array period_of_edge_map(const py::array &in)
{
    // Both sides need 2, so that at least one row and one column remain when the repeated ones are
    // taken off.
    const py::ssize_t hgt = in.shape(0), wid = in.shape(1);
    if (hgt < 2 || wid < 2)
        throw py::value_error("heights: with edge=True, at least 2 rows and 2 columns are needed");
    const auto v = in.unchecked<std::uint16_t, 2>();
    // Compares the whole last row, then the whole last column, and names the first place that
    // differs. A map without an edge is refused with that place, where cutting it would silently
    // lose a row and a column of its own.
    for (py::ssize_t c = 0; c < wid; ++c)
        if (v(hgt - 1, c) != v(0, c))
            throw py::value_error("heights: with edge=True, the last row must repeat the first (it differs at column " +
                                  std::to_string(c) + ")");
    for (py::ssize_t r = 0; r < hgt; ++r)
        if (v(r, wid - 1) != v(r, 0))
            throw py::value_error("heights: with edge=True, the last column must repeat the first (it differs at row " +
                                  std::to_string(r) + ")");
    // A view, not a copy. Of a contiguous 513 x 513 map it shows 512 x 512 samples, whose rows
    // still start 1026 bytes apart though each is 1024 bytes long, so it must be read by its
    // strides.
    return in[py::make_tuple(py::slice(0, hgt - 1, 1), py::slice(0, wid - 1, 1))];
}

// out with its first row and column repeated after its last, as an edge map has them.
py::array_t<std::uint16_t> with_edge(const py::array_t<std::uint16_t> &out)
{
    // Pads nothing before and one after on both axes. In "wrap" mode the added row and column are
    // copies of the first ones, and the new corner is a copy of sample (0, 0).
    return py::module_::import("numpy").attr("pad")(out, py::make_tuple(py::make_tuple(0, 1), py::make_tuple(0, 1)),
                                                    "wrap");
}

// Between the steps of a long call, which runs without the GIL: Python's signal handlers run
// at most every 0.2 s (Ctrl-C's KeyboardInterrupt then stops the call after the step it is in),
// and progress, when it is not None, hears the fraction done at most ten times a second and at
// the end. Either one's exception stops the call and is raised from it.
struct step_listener {
    // Borrowed: the argument of the running call keeps the object alive, so a listener must not
    // outlive that call.
    py::handle Progress;
    // When signals were last looked at and when progress was last told. The two have their own
    // intervals.
    std::chrono::steady_clock::time_point Signals, Told;
    bool Raised; // a Python exception is set, and the call stopped for it
};

// Called back by the engine's long runs, which do not hold the GIL. Returning false asks for the
// run to stop. The times are read before the GIL is taken and have no lock of their own, so steps
// have to be reported one at a time.
bool hear_step(void *context, std::int64_t done, std::int64_t total)
{
    auto *l = static_cast<step_listener *>(context);
    const auto now = std::chrono::steady_clock::now();
    const bool check = now - l->Signals >= std::chrono::milliseconds(200);
    // The last step is told whatever the time, so that progress ends at 1.0 even when a run is
    // over within the first 100 ms.
    const bool tell = !l->Progress.is_none() && (done == total || now - l->Told >= std::chrono::milliseconds(100));
    // Most short steps are expected to end here, without the cost of waiting for the GIL.
    if (!check && !tell)
        return true;
    // Held until the function returns. A Python exception set under it belongs to this thread and
    // stays set when the GIL is given up again, so erode and rivers find it there afterwards if
    // Raised says so.
    py::gil_scoped_acquire gil;
    if (check) {
        // The time is set before the handlers run, so the interval counts from the start of this
        // check.
        l->Signals = now;
        // Python runs signal handlers in its main thread alone; for a call made from another
        // thread this returns 0 and Ctrl-C does not stop it here.
        if (PyErr_CheckSignals() != 0) {
            l->Raised = true;
            return false;
        }
    }
    if (tell) {
        l->Told = now;
        // progress gets one float, such as 0.25 after step 50 of 200. What it returns is not
        // looked at, but it is a new reference and has to be released below.
        PyObject *r =
            PyObject_CallFunction(l->Progress.ptr(), "d", static_cast<double>(done) / static_cast<double>(total));
        if (r == nullptr) {
            l->Raised = true;
            return false;
        }
        Py_DECREF(r);
    }
    return true;
}

// Refuses a progress that cannot be called before any work is done, not at the first report.
step_listener listen_to(py::handle progress)
{
    if (!progress.is_none() && PyCallable_Check(progress.ptr()) == 0)
        throw py::type_error("progress: a callable of the fraction done is needed, not " +
                             std::string(py::str(py::type::handle_of(progress).attr("__name__"))));
    // Both clocks start now, so the first step does not set off a report or a signal check by
    // itself.
    const auto now = std::chrono::steady_clock::now();
    return {progress, now, now, false};
}

// Works on a copy of the heights, or of their period when they have an edge, so the caller's array
// is only read. The request is filled and checked first, then the memory, and the copy is eroded
// in place without the GIL. The edge is put back at the end.
py::array_t<std::uint16_t> erode(py::handle heights, py::handle steps, py::handle thermal,
                                 const std::vector<py::handle> &params, py::handle threads, bool edge,
                                 py::handle progress)
{
    const py::array in = edge ? period_of_edge_map(uint16_grid(heights)) : uint16_grid(heights);
    step_listener listener = listen_to(progress);
    // Points at the listener in this frame, which lasts until erode_map has returned.
    const progress_callback each = {hear_step, &listener};
    py_request r = start_request(map_field::erode);
    set_whole(&r, map_field::erode, steps);
    set_whole(&r, map_field::thermal, thermal);
    if (!threads.is_none())
        set_whole(&r, map_field::threads, threads);
    // Comes before check, which needs the map's sides and the parameters.
    set_params(&r, in, erode_fields, params);
    check(&r);
    const map_request &o = r.Q;
    const py::ssize_t hgt = in.shape(0), wid = in.shape(1);
    // With no steps to run, neither the memory test nor the engine is needed, and the result is a
    // plain copy. Otherwise each cell takes 2 bytes for the copy that is returned, besides the
    // erosion's own state.
    if (erodes(&o))
        refuse_beyond_memory(static_cast<unsigned __int128>(hgt) * static_cast<unsigned __int128>(wid) *
                                 (2 + erode_cell_bytes),
                             hgt, wid, "the erosion");
    py::array_t<std::uint16_t> out = copy_grid(in);
    std::uint16_t *to = out.mutable_data();
    map_status done;
    std::int64_t held = 0;
    {
        py::gil_scoped_release free_gil;
        done = erodes(&o) ? erode_map(to, wid, hgt, &o.Erode, o.Threads, &each, &held) : make_status(map_fault::none);
    }
    // Looked at before the status: a Python exception is already set, and a MemoryError made from
    // the status of a stopped run must not take its place.
    if (listener.Raised)
        throw py::error_already_set();
    if (failed(done))
        throw_memory_error("the erosion's working memory", done);
    // Counted on the period that was worked on, so a held sample is not counted again for its
    // repeat in the edge.
    warn_held(held, "eroded", "a lower capacity or erosion_rate, or a larger relief, keeps them within it");
    return edge ? with_edge(out) : out;
}

// Goes the same way as erode, with the rivers' fields and engine call. There is no thermal
// argument here, and talus is one of the parameters both calls take.
py::array_t<std::uint16_t> rivers(py::handle heights, py::handle steps, const std::vector<py::handle> &params,
                                  py::handle threads, bool edge, py::handle progress)
{
    // uint16_grid comes first in both cases, because period_of_edge_map reads the samples as
    // native uint16 in two dimensions.
    const py::array in = edge ? period_of_edge_map(uint16_grid(heights)) : uint16_grid(heights);
    step_listener listener = listen_to(progress);
    const progress_callback each = {hear_step, &listener};
    py_request r = start_request(map_field::rivers);
    set_whole(&r, map_field::rivers, steps);
    if (!threads.is_none())
        set_whole(&r, map_field::threads, threads);
    set_params(&r, in, river_fields, params);
    check(&r);
    const map_request &o = r.Q;
    const py::ssize_t hgt = in.shape(0), wid = in.shape(1);
    // As in erode, without any steps the call only copies.
    if (drains(&o))
        refuse_beyond_memory(static_cast<unsigned __int128>(hgt) * static_cast<unsigned __int128>(wid) *
                                 (2 + river_cell_bytes),
                             hgt, wid, "the rivers");
    py::array_t<std::uint16_t> out = copy_grid(in);
    std::uint16_t *to = out.mutable_data();
    map_status done;
    std::int64_t held = 0;
    {
        py::gil_scoped_release free_gil;
        done = drains(&o) ? run_rivers(to, wid, hgt, &o.Rivers, o.Threads, &each, &held) : make_status(map_fault::none);
    }
    // As in erode, the exception that stopped the run goes before its status.
    if (listener.Raised)
        throw py::error_already_set();
    if (failed(done))
        throw_memory_error("the rivers' working memory", done);
    warn_held(held, "drained", "a lower uplift keeps them within it");
    return edge ? with_edge(out) : out;
}

// a with its first row and column repeated after its last, as an edge map has them, whatever
// its further axes (a derived map's channels).
py::array with_edge_any(const py::array &a)
{
    // One pair for each axis. The rows and columns get one more at their end and the further axes
    // nothing, so normals of 4 x 4 x 3 become 5 x 5 x 3 and keep three channels.
    py::list pad;
    pad.append(py::make_tuple(0, 1));
    pad.append(py::make_tuple(0, 1));
    for (py::ssize_t k = 2; k < a.ndim(); ++k)
        pad.append(py::make_tuple(0, 0));
    return py::module_::import("numpy").attr("pad")(a, py::tuple(pad), "wrap");
}

// bands as three numbers, F < R degrees up to 90 and a share H up to 1, or the defaults.
splat_bands bands_of(py::handle bands)
{
    if (bands.is_none())
        return default_splat_bands;
    const char *says = "bands: (F, R, H) is needed: degrees 0 <= F < R <= 90, and a share 0 <= H <= 1";
    // A str is a sequence as well, and "abc" has length 3, so it is excluded by name.
    if (!py::isinstance<py::sequence>(bands) || py::isinstance<py::str>(bands) || py::len(bands) != 3)
        throw py::type_error(says);
    double v[3];
    for (int i = 0; i < 3; ++i) {
        const py::handle item = bands[py::int_(i)];
        // The bool is tested before the int, of which it is a subclass.
        if (py::isinstance<py::bool_>(item) || !(py::isinstance<py::int_>(item) || py::isinstance<py::float_>(item)))
            throw py::type_error(says);
        v[i] = item.cast<double>();
    }
    // Written as the negation of what must hold, so that a nan is refused: each comparison with it
    // is false. (5, 30, 0.7) passes, while (30, 30, 0.7) does not, as F has to be below R.
    if (!(0 <= v[0] && v[0] < v[1] && v[1] <= 90 && 0 <= v[2] && v[2] <= 1))
        throw py::value_error(says);
    return {v[0], v[1], v[2]};
}

// Checks the words and numbers of the call, fills a request mainly to have the relief and the
// sides checked, and computes from a float copy of the heights that has a wrapped margin. Flow
// takes a path of its own, since water travels across the whole map and not just from the
// neighbouring cells.
py::array derive(py::handle heights, const std::string &kind, py::handle relief, const std::string &convention,
                 int depth, py::handle bands, bool edge)
{
    const py::array in = edge ? period_of_edge_map(uint16_grid(heights)) : uint16_grid(heights);
    static const struct {
        const char *Name;
        derived_kind Kind;
    } kinds[] = {{"slope", derived_kind::slope},
                 {"normals", derived_kind::normals},
                 {"splat", derived_kind::splat},
                 {"flow", derived_kind::flow}};
    // A name has to match exactly, in lower case; anything else ends up at the end of the table
    // and is refused.
    const auto *found = std::find_if(std::begin(kinds), std::end(kinds), [&](const auto &k) { return kind == k.Name; });
    if (found == std::end(kinds))
        throw py::value_error("kind: '" + kind + "' is none of slope, normals, splat and flow");
    if (convention != "opengl" && convention != "directx")
        throw py::value_error("convention: '" + convention + "' is neither opengl nor directx");
    if (depth != 8 && depth != 16)
        throw py::value_error("depth: " + std::to_string(depth) + " is neither 8 nor 16");
    const splat_bands b = bands_of(bands);
    py_request r = start_request();
    if (!relief.is_none())
        set_real(&r, map_field::relief, relief);
    r.Q.Samples = true;
    r.Q.SamplesHgt = in.shape(0);
    r.Q.SamplesWid = in.shape(1);
    r.Q.Heights = true;
    check(&r);
    const py::ssize_t hgt = in.shape(0), wid = in.shape(1);
    const int channels = count_derived_channels(found->Kind);
    const bool floats = found->Kind == derived_kind::slope || found->Kind == derived_kind::flow;
    // 0 marks the kinds whose result is floats, and the code below tests it for that. depth
    // matters to normals alone: splat weights are bytes whatever it says, though a depth other
    // than 8 or 16 has been refused for every kind.
    const int top = floats ? 0 : found->Kind == derived_kind::normals ? calc_top_sample(depth) : 255;
    // For each cell, with the margin counted in, 4 bytes for the margined heights and 4 for each
    // channel, which covers a float result as well as 16-bit samples together with their copy in
    // the result. Normals of 1000 x 1000 come to 1002 * 1002 * (4 + 4 * 3) = 16064064 bytes. Flow
    // adds its routing state.
    refuse_beyond_memory(
        static_cast<unsigned __int128>(hgt + 2) * static_cast<unsigned __int128>(wid + 2) *
            (4 + 4 * static_cast<unsigned>(channels) + (found->Kind == derived_kind::flow ? flow_cell_bytes : 0)),
        hgt, wid, "the derived map");
    // Dividing the relief by 65535 gives the height of one sample step in cell widths, so heights
    // and horizontal distances are in the same unit. The members are filled by position.
    const derive_params params = {found->Kind, top, r.Q.Erode.Relief / 65535.0, 65535, b, convention == "directx"};
    std::vector<py::ssize_t> shape = {hgt, wid};
    // Slope and flow have one channel and stay two-dimensional, without a last axis of length 1.
    if (channels > 1)
        shape.push_back(channels);
    py::array out = floats       ? py::array(py::array_t<float>(shape))
                    : top == 255 ? py::array(py::array_t<std::uint8_t>(shape))
                                 : py::array(py::array_t<std::uint16_t>(shape));
    const auto from = in.unchecked<std::uint16_t, 2>();
    // Working memory that is not numpy's. Which of these are filled depends on the kind; the
    // others stay empty.
    std::vector<float> margin, area;
    std::vector<std::uint16_t> samples;
    map_status done = make_status(map_fault::none);
    try {
        // Cell (y, x) of the map lies at (y + 1) * (wid + 2) + x + 1. In a 4 x 4 map that puts
        // cell (0, 0) at index 7, and index 0 holds the corner (-1, -1), which is cell (3, 3)
        // taken across the wrap.
        margin.resize(static_cast<std::size_t>((hgt + 2) * (wid + 2)));
        if (top != 0)
            samples.resize(static_cast<std::size_t>(hgt * wid * channels));
        if (found->Kind == derived_kind::flow)
            area.resize(static_cast<std::size_t>(hgt * wid));
    } catch (const std::bad_alloc &) {
        // Still under the GIL, which the throw needs.
        throw_memory_error("the derived map's working memory", make_status(map_fault::no_memory));
    }
    // The heights with a margin of a cell that wraps as the map does.
    for (py::ssize_t y = -1; y <= hgt; ++y)
        for (py::ssize_t x = -1; x <= wid; ++x)
            margin[static_cast<std::size_t>((y + 1) * (wid + 2) + x + 1)] = from((y + hgt) % hgt, (x + wid) % wid);
    {
        py::gil_scoped_release free_gil;
        auto *values = static_cast<float *>(out.mutable_data());
        if (found->Kind == derived_kind::flow) {
            // The routing takes the map's own cells in consecutive rows, so the margin is stripped
            // off again. Should this allocation fail, the GIL is taken back while the exception
            // unwinds, and pybind11 turns the std::bad_alloc into a MemoryError.
            std::vector<float> inner(area.size());
            for (py::ssize_t y = 0; y < hgt; ++y)
                std::copy_n(&margin[static_cast<std::size_t>((y + 1) * (wid + 2) + 1)], wid,
                            &inner[static_cast<std::size_t>(y * wid)]);
            done = route_flow(inner.data(), wid, hgt, area.data());
            // The areas are meaningful only when the routing succeeded. The map's cell count goes
            // in twice: as the number of values to convert, and as the N of ln A / ln N.
            if (!failed(done))
                fill_flow_shares(area.data(), hgt * wid, static_cast<double>(hgt * wid), values);
        } else {
            // The step between rows is wid + 2 because of the margin, while hgt and wid count the
            // cells to derive. A null samples pointer goes with the float result.
            derive_rows(&params, margin.data(), wid + 2, hgt, wid, top != 0 ? samples.data() : nullptr, values);
        }
    }
    if (failed(done))
        throw_memory_error("the flow's working memory", done);
    // The samples are worked out in 16 bits for both depths. With a top of 255 they fit a byte, so
    // this narrowing copy loses nothing.
    if (top == 255)
        std::copy(samples.begin(), samples.end(), static_cast<std::uint8_t *>(out.mutable_data()));
    else if (top != 0)
        std::copy(samples.begin(), samples.end(), static_cast<std::uint16_t *>(out.mutable_data()));
    // with_edge_any and not with_edge, since normals and splat have a third axis that must not
    // grow.
    return edge ? with_edge_any(out) : out;
}

} // namespace

const char derive_doc[] =
    R"(derive(heights, kind, *, relief=None, convention='opengl', depth=8, bands=None, edge=False)

A map derived from a height map that tiles both ways, as heightmap's --slope, --normals,
--splat and --flow write it of the same samples.

heights is a 2-D numpy array of uint16 samples (any strides), standing for relief cell widths
at 65535 (None: the command's default); kind is one of
- "slope": float32 degrees, by Horn's 3 x 3 gradient;
- "normals": tangent-space normals from central differences, (rows, columns, 3) of uint8, or
  of uint16 with depth=16, each component n as round((n + 1) / 2 * top); convention "opengl"
  (green up the picture) or "directx" (green down);
- "splat": (rows, columns, 4) uint8 weights that sum to 255: flats, slopes, rock, high ground,
  by bands (F, R, H): flats below F degrees, rock above R, high ground above the share H of
  the range (None: (5, 30, 0.7)), each blended over 3 degrees (0.03) either side;
- "flow": float32 ln A / ln N of each cell's drainage area A among the map's N cells, routed
  as rivers routes it.
The neighbours of the first and last rows and columns are taken across the wrap, so the
result tiles as heights does. With edge=True, heights is a map with its edge (generate(
edge=True)): its period is worked on, and the edge repeated in the result. It runs on one
thread without the GIL. Raises ValueError with heightmap's own message for values it refuses.
)";

// What erode and rivers say alike of an edge map, of progress and Ctrl-C, and of refusals.
#define LONG_CALL_DOC                                                                                                  \
    "\n"                                                                                                               \
    "With edge=True, heights is a map with its edge, as generate(edge=True) makes it: its period\n"                    \
    "(all but the last row and column, which must repeat the first) is worked on, and the edge is\n"                   \
    "repeated again in the result. progress, when not None, is called with the fraction done (at\n"                    \
    "most ten times a second, and at the end); Ctrl-C stops the call after the step it is in with\n"                   \
    "KeyboardInterrupt, and an exception of progress stops it too. Raises ValueError with\n"                           \
    "heightmap's own message, in the words of the arguments, for values it refuses."

// LONG_CALL_DOC after the raw string is a string literal as well, and the compiler joins the two
// into one docstring. It therefore has to stay a macro; a constant could not be joined this way.
const char rivers_doc[] =
    R"(rivers(heights, steps, *, relief=None, uplift=None, incision=None, concavity=None, diffusion=None, river_time_step=None, talus=None, threads=None, edge=False, progress=None)

Drain a height map that tiles both ways, as heightmap --input FILE --rivers does.

heights is a 2-D numpy array of uint16 samples (any strides); a new array of its shape is
returned, and heights is left as it was. Each of the steps raises the land by uplift, routes
the water through every closed depression to the lowest ground, cuts the valleys by stream
power (incision * A**concavity * S) and lets the hillslopes creep (diffusion) down to the
talus. The parameters, when not None, are heightmap's options of the same names (relief,
uplift, incision, concavity, diffusion, river_time_step, talus); None leaves the command's
default. It runs without the GIL on up to threads threads (None: every core this process may
use; the flood that routes the water is one thread's), gives the same samples for any count,
and holds 44 bytes a cell while it runs.
)" LONG_CALL_DOC;

// Each docstring starts with the signature, as Python's own functions' do (pybind11's would
// show the C++ types).
const char generate_doc[] =
    R"(generate(size, *, cells=4, octaves=None, persistence=0.5, seed=1, depth=16, region=None, edge=False, flip=False, threads=None, dtype=None, relief=None, cell_size=None)

Make a seamlessly tileable height map, as heightmap writes it.

Returns a numpy array of height x width samples, row 0 first: uint16 for depth=16, uint8 for
depth=8. With the same arguments, its samples are exactly those of
``heightmap --size SIZE --cells CELLS ... -o map.r16`` (or of the 8-bit PGM or PNG).

With dtype=numpy.float32 it returns the heights instead, in ground units: the values the 16-bit
samples are rounded from (a sample is int(min(v + 0.5, 65535)) of a value v, in float), times
relief / 65535 * cell_size, so that the full range of the samples stands for relief cell widths
(128 unless given) of cell_size ground units each (1 unless given), as heightmap --relief and
--cell-size have it. Finer than the samples, and the same bits on every machine.

size         cells a side; the map repeats every size cells
cells        seed cells a side of the coarsest layer
octaves      layers, each with twice the seed cells of the one before; size must be a whole
             multiple of cells * 2**(octaves - 1) (None: as many as keep the layers' blocks
             whole and at least 2 cells)
persistence  each layer weighs persistence times the one before (above 0)
seed         0 to 2**64 - 1: the same seed gives the same map on every machine
depth        8 or 16 bits a sample
region       (y, x, height, width): only that part of the picture, made by itself
edge         size + 1 samples a side, the last row and column repeating the first
flip         rows bottom up
threads      threads to compute with (None: every core this process may use)
dtype        None for samples, numpy.float32 for heights in ground units
relief       with float32: cell widths the full range stands for, as for erode (None: 128)
cell_size    with float32: a cell's width in ground units (None: 1)

The work runs without the GIL. The array is the only large allocation. Raises ValueError with
heightmap's own message, in the words of the arguments, for values it refuses, and TypeError for
values of the wrong type.)";

const char erode_doc[] =
    R"(erode(heights, steps, *, thermal=0, relief=None, rain=None, evaporation=None, capacity=None, erosion_rate=None, deposition_rate=None, depth_limit=None, time_step=None, talus=None, slump=None, threads=None, edge=False, progress=None)

Erode a height map that tiles both ways, as heightmap --input FILE --erode does.

heights is a 2-D numpy array of uint16 samples (any strides); a new array of its shape with
the eroded samples is returned, and heights is left as it was. steps hydraulic steps (rain,
water flowing to the eight neighbours, dissolving and depositing sediment) are interleaved
evenly with thermal steps (slopes steeper than the talus slump). The samples are the same
for any thread count. The other parameters, when not None, are heightmap's options of the
same names (relief, rain, evaporation, capacity, erosion_rate, deposition_rate, depth_limit,
time_step, talus, slump); None leaves the command's default.

The erosion works out 16-bit samples from 16-bit samples: a float array is refused with
TypeError. It holds 60 bytes a cell of working state while it runs, and runs without the GIL.
)" LONG_CALL_DOC;

// A path as os.fspath gives it: str, or bytes as the file system's own.
std::string path_text(py::handle path)
{
    // os.fspath takes a str, bytes or an object with __fspath__, such as pathlib.Path, and raises
    // TypeError for others. Bytes are passed on unchanged, so a file name that is not valid UTF-8
    // can be given that way.
    py::object p = py::module_::import("os").attr("fspath")(path);
    if (py::isinstance<py::bytes>(p))
        return p.cast<std::string>();
    return py::str(p).cast<std::string>();
}

// A file's status: the OSError of the system's errno (FileNotFoundError, PermissionError, ...),
// PermissionError for a read-only file, else ValueError in the arguments' words: the file is no
// map of these formats, or is cut short.
[[noreturn]] void throw_file_status(const std::string &path, const map_status &status)
{
    // The system's error number travels in the status, because errno itself may have changed by
    // the time the GIL is held again. It is put back just before the call that reads it, which
    // also picks the subclass: ENOENT gives FileNotFoundError.
    if (status.Fault == map_fault::system) {
        errno = static_cast<int>(status.N[0]);
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::error_already_set();
    }
    char why[300];
    // Made for its argument names alone. No argument's value is at fault here, hence the empty
    // text.
    const py_request r = start_request();
    word_map_status(&status, &r.Words, "", why, sizeof why);
    // This fault comes without a system error number, so the exception is built from the words.
    if (status.Fault == map_fault::read_only) {
        PyErr_SetString(PyExc_PermissionError, (path + ": " + why).c_str());
        throw py::error_already_set();
    }
    throw py::value_error(path + ": " + why);
}

// The starting value of format is never returned for an unknown extension: that case throws. save
// calls this before it looks at the array.
map_format format_of_path(const std::string &path)
{
    map_format format = map_format::png;
    if (!find_path_format(path.c_str(), &format))
        throw py::value_error(path + ": unknown extension: the format is taken from " + map_extension_words);
    return format;
}

// Reads the file without the GIL into the engine's own buffer and copies that into a numpy array,
// as samples or as heights.
py::array load(py::handle path_arg, py::handle size, py::handle dtype)
{
    const std::string path = path_text(path_arg);
    const bool heights_wanted = wants_heights(dtype, "samples");
    map_format format = map_format::png;
    // Unlike in save, an unknown extension is not refused here. The name settles one thing only,
    // whether the file is read as r16 samples.
    const bool r16 = find_path_format(path.c_str(), &format) && format == map_format::r16;
    // 0 stands for a size that was not given.
    std::int64_t side = 0;
    if (!size.is_none()) {
        const std::string digits = whole_text("size", size);
        const char *end = digits.data() + digits.size();
        // The error code need not be tested. For a number past 64 bits from_chars still moves to
        // the end of the digits but leaves side as it was, 0, so 2**70 is refused by side < 1, as
        // -5 is.
        if (std::from_chars(digits.data(), end, side).ptr != end || side < 1)
            throw py::value_error("size: " + digits + " is not a whole number from 1 to " + std::to_string(INT64_MAX));
    }
    map_image image = {};
    map_status read;
    {
        py::gil_scoped_release released;
        read = read_map_file(path.c_str(), r16, side, &image);
    }
    if (failed(read))
        throw_file_status(path, read);
    // Takes over the buffer as soon as the read has succeeded, so that it is freed on each way
    // out, including the exceptions below and a failure to allocate the result.
    std::unique_ptr<std::uint16_t, decltype(&std::free)> samples(image.Samples, &std::free);
    if (heights_wanted) {
        if (!image.Heights)
            throw py::value_error(path + ": its samples stand for no heights of their own: dtype=numpy.float32 "
                                         "takes a TIFF or EXR of heights");
        // Its heights as the command's float files of it hold them: each sample times the scale,
        // from the lowest height.
        py::array_t<float> out({static_cast<py::ssize_t>(image.Hgt), static_cast<py::ssize_t>(image.Wid)});
        float *to = out.mutable_data();
        // With a lowest height of 100 and 0.01 to a sample step, sample 0 becomes 100 and sample
        // 65535 becomes 755.35. Only the last step rounds to float32.
        for (std::int64_t i = 0; i < image.Wid * image.Hgt; ++i)
            to[i] = static_cast<float>(place_height(image.Samples[i], image.Unit, image.Base));
        return std::move(out);
    }
    py::array_t<std::uint16_t> out({static_cast<py::ssize_t>(image.Hgt), static_cast<py::ssize_t>(image.Wid)});
    // A new array is contiguous and row-major, as the buffer is, so one copy of 2 bytes a sample
    // does.
    std::memcpy(out.mutable_data(), image.Samples, static_cast<std::size_t>(image.Wid * image.Hgt) * 2);
    return out;
}

// How save stores a TIFF: its compression, and tiles or strips.
struct tiff_layout {
    // Both members matter to TIFF files alone; save refuses anything but their defaults for
    // another format.
    tiff_codec Codec;
    bool Tiled;
};

// Writes n samples (or, where values is not null, float heights) of a wid x hgt map to path as
// the command would, a TIFF as tiff says, saying only the module made it. The status of the
// first failure.
map_status save_map(const std::string &path, map_format format, tiff_layout tiff, std::int64_t wid, std::int64_t hgt,
                    int depth, const std::uint16_t *samples, const float *values)
{
    // Runs without the GIL, so it reports by status and touches no Python object. The order is
    // fixed: open the file, begin the sink, write, end the sink, and then either commit or discard
    // the file.
    out_file file = {};
    // If the file cannot be opened there is nothing to discard, and the call returns at once.
    map_status saved = open_out_file(&file, path.c_str(), calc_least_file_bytes(format, wid, hgt, depth), false);
    if (failed(saved))
        return saved;
    map_sink sink;
    // The module knows the samples only, not what made them.
    const map_about about = {
        "heightmaps " HEIGHTMAPS_VERSION " (Python)", nullptr, nullptr, 1, 0, tiff.Codec, tiff.Tiled};
    // From here on end_sink has to be called, even when this fails.
    saved = begin_sink(&sink, format, file.Stream, wid, hgt, depth, count_usable_cores(), &about);
    if (!failed(saved))
        saved = values != nullptr ? write_sink_values(&sink, values, wid * hgt)
                                  : write_sink_samples(&sink, samples, wid * hgt);
    // Releases what begin_sink took, however far it got; finishes only a whole map.
    const map_status ended = end_sink(&sink, !failed(saved));
    // The first failure is the one reported. An error of end_sink counts only when the writing
    // itself went well.
    saved = failed(saved) ? saved : ended;
    // Committing can fail too, and its status is what the caller gets. Until then the file at path
    // has not been replaced.
    if (!failed(saved))
        return commit_out_file(&file);
    discard_out_file(&file);
    return saved;
}

// A float32 array of heights into a TIFF of 32-bit floats or an EXR, as --depth 32 writes them.
void save_heights(const std::string &path, map_format format, tiff_layout tiff, const py::array &in)
{
    // Catches float16 as well as float64: whoever calls save decides on any rounding or widening,
    // not this function.
    if (in.dtype().itemsize() != 4)
        throw py::type_error("heights: float heights are written as float32: a float64 array would be rounded "
                             "(astype(numpy.float32) rounds it)");
    if (format != map_format::tiff && format != map_format::exr)
        throw py::type_error(
            "heights: float heights go in a TIFF (.tif, .tiff) or an EXR (.exr); the other formats hold samples");
    if (in.ndim() != 2 || in.shape(0) < 1 || in.shape(1) < 1)
        throw py::value_error("heights: a 2-D array of at least one row and column is needed");
    // Row after row in host order, whatever its strides and byte order.
    const auto values = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(in);
    if (!values)
        throw py::error_already_set();
    map_status saved;
    {
        py::gil_scoped_release released;
        // save_map takes the width first, while numpy's shape has the rows first. The null samples
        // pointer goes with float values, and 32 is their depth in bits.
        saved = save_map(path, format, tiff, values.shape(1), values.shape(0), 32, nullptr, values.data());
    }
    if (failed(saved))
        throw_file_status(path, saved);
}

// Sorts the array by its type: floats go to save_heights, bytes are widened, and the rest has to
// pass uint16_grid. The path and the options are checked before the array is looked at.
void save(py::handle path_arg, py::handle heights, const std::string &compress, bool tiled)
{
    const std::string path = path_text(path_arg);
    const map_format format = format_of_path(path);
    if (compress != "deflate" && compress != "zstd")
        throw py::value_error("compress: '" + compress + "' is neither deflate nor zstd");
    const tiff_layout tiff = {compress == "zstd" ? tiff_codec::zstd : tiff_codec::deflate, tiled};
    // An option that would have no effect is refused. When both are given for another format, the
    // message names tiled.
    if ((tiff.Codec == tiff_codec::zstd || tiled) && format != map_format::tiff)
        throw py::value_error(std::string(tiled ? "tiled" : "compress: zstd") + " sets how a TIFF is stored, and " +
                              path + " names none");
    if (!py::isinstance<py::array>(heights))
        throw py::type_error(
            "heights: a numpy array of uint16 (or uint8, for PNG, PGM and TIFF, or float32, for TIFF and EXR) is "
            "needed");
    auto in = py::reinterpret_borrow<py::array>(heights);
    // Any float type goes this way, so that save_heights can say why a float64 array is refused.
    if (in.dtype().kind() == 'f') {
        save_heights(path, format, tiff, in);
        return;
    }
    const bool bytes = in.dtype().equal(py::dtype::of<std::uint8_t>());
    if (bytes && format == map_format::r16)
        throw py::type_error("heights: r16 holds 16-bit samples: a uint16 array is needed");
    // Bytes are widened without scaling, so 200 stays 200. uint16_grid checks the type and shape
    // of anything else; the shape test below is needed for the bytes, which did not pass through
    // it.
    const py::array grid = bytes ? py::array(in.attr("astype")(py::dtype::of<std::uint16_t>())) : uint16_grid(in);
    if (grid.ndim() != 2 || grid.shape(0) < 1 || grid.shape(1) < 1)
        throw py::value_error("heights: a 2-D array of at least one row and column is needed");
    // A private, contiguous copy: the rows can be written straight from it, and another Python
    // thread that changes the caller's array during the write does not alter the file.
    const py::array_t<std::uint16_t> rows = copy_grid(grid);
    const std::int64_t hgt = rows.shape(0), wid = rows.shape(1);
    map_status saved;
    {
        py::gil_scoped_release released;
        // The samples are 16 bits wide in memory in both cases, and the depth says how they are to
        // be stored.
        saved = save_map(path, format, tiff, wid, hgt, bytes ? 8 : 16, rows.data(), nullptr);
    }
    if (failed(saved))
        throw_file_status(path, saved);
}

// The margin, in cells, that erode steps and thermal steps reach: what a window of a larger map
// needs around it to erode as that map does. ValueError, in the arguments' words, for counts
// the command refuses.
std::int64_t erosion_reach(py::handle steps, py::handle thermal)
{
    // Called without a renamed step field, so a refusal says "erode" or "thermal", which are this
    // function's own argument names.
    py_request r = start_request();
    set_whole(&r, map_field::erode, steps);
    set_whole(&r, map_field::thermal, thermal);
    check(&r);
    return calc_erosion_reach(&r.Q.Erode);
}

const char save_doc[] = R"(save(path, heights, *, compress='deflate', tiled=False)

Write heights to path as heightmap -o path writes a map: the format by the extension (.png,
.pgm, .r16 or .raw, .tif or .tiff, .exr), a uint16 array as 16-bit samples and a uint8 one as 8-bit
(PNG, PGM and TIFF), and a float32 one as float heights (TIFF or EXR, as heightmap --depth 32
writes them), the same bytes as the command's for the same samples but for what the file says
made it (here the module's version alone). A TIFF is deflated, or with compress="zstd" under
ZStandard, as heightmap --compress has it, and in tiles with tiled=True, as --tiled has it.
The file appears only whole: an older one keeps its bytes until the new one replaces it, as
with the command. OSError when it cannot
be written, TypeError for an array that is no uint16, uint8 or float32 grid, or floats for
another format, ValueError for another compress, or zstd or tiled for another format.
)";

const char load_doc[] = R"(load(path, *, size=None, dtype=None)

The samples of the map file at path as a 2-D uint16 array, as heightmap --input reads them:
a grey PNG of any depth, a binary PGM (scaled so that its largest value is 65535), r16
samples in a file named .r16 or .raw (square, or size x size), a TIFF of samples, or a TIFF or
EXR of heights quantised from its lowest height (0) to its highest (65535). With
dtype=numpy.float32, such a file's heights instead, in its own units, as float32: each sample
times the span / 65535, plus the lowest height, as the command's float files of it hold them.
OSError (FileNotFoundError, PermissionError, ...) when it cannot be read, ValueError when it is
no such map or is cut short, or holds no heights for dtype=numpy.float32.
)";

PYBIND11_MODULE(_engine, m)
{
    py::options options;
    // The option holds for as long as the options object lives, so that object has to be declared
    // before the first def and stay until the last.
    options.disable_function_signatures();
    m.doc() = "heightmap's seamlessly tileable height maps and their erosion, as numpy arrays.";
    m.attr("__version__") = HEIGHTMAPS_VERSION;
    // Most parameters of generate are plain handles, so pybind11 passes the objects through
    // unconverted and the type errors come from this file, in its own words. The py::arg entries
    // have to follow the C++ parameters in order and number.
    m.def("generate", &generate, generate_doc, py::arg("size"), py::kw_only(), py::arg("cells") = 4,
          py::arg("octaves") = py::none(), py::arg("persistence") = 0.5, py::arg("seed") = 1, py::arg("depth") = 16,
          py::arg("region") = py::none(), py::arg("edge") = false, py::arg("flip") = false,
          py::arg("threads") = py::none(), py::arg("dtype") = py::none(), py::arg("relief") = py::none(),
          py::arg("cell_size") = py::none());
    // The lambda gives each parameter a keyword of its own in Python, while erode takes them as
    // one list.
    m.def(
        "erode",
        [](py::handle heights, py::handle steps, py::handle thermal, py::handle relief, py::handle rain,
           py::handle evaporation, py::handle capacity, py::handle erosion_rate, py::handle deposition_rate,
           py::handle depth_limit, py::handle time_step, py::handle talus, py::handle slump, py::handle threads,
           bool edge, py::handle progress) {
            // The ten handles have to stand in the order of erode_fields, since set_params pairs
            // them by position.
            return erode(heights, steps, thermal,
                         {relief, rain, evaporation, capacity, erosion_rate, deposition_rate, depth_limit, time_step,
                          talus, slump},
                         threads, edge, progress);
        },
        erode_doc, py::arg("heights"), py::arg("steps"), py::kw_only(), py::arg("thermal") = 0,
        py::arg("relief") = py::none(), py::arg("rain") = py::none(), py::arg("evaporation") = py::none(),
        py::arg("capacity") = py::none(), py::arg("erosion_rate") = py::none(), py::arg("deposition_rate") = py::none(),
        py::arg("depth_limit") = py::none(), py::arg("time_step") = py::none(), py::arg("talus") = py::none(),
        py::arg("slump") = py::none(), py::arg("threads") = py::none(), py::arg("edge") = false,
        py::arg("progress") = py::none());
    m.def(
        "rivers",
        [](py::handle heights, py::handle steps, py::handle relief, py::handle uplift, py::handle incision,
           py::handle concavity, py::handle diffusion, py::handle river_time_step, py::handle talus, py::handle threads,
           bool edge, py::handle progress) {
            // Seven handles, in the order of river_fields.
            return rivers(heights, steps, {relief, uplift, incision, concavity, diffusion, river_time_step, talus},
                          threads, edge, progress);
        },
        rivers_doc, py::arg("heights"), py::arg("steps"), py::kw_only(), py::arg("relief") = py::none(),
        py::arg("uplift") = py::none(), py::arg("incision") = py::none(), py::arg("concavity") = py::none(),
        py::arg("diffusion") = py::none(), py::arg("river_time_step") = py::none(), py::arg("talus") = py::none(),
        py::arg("threads") = py::none(), py::arg("edge") = false, py::arg("progress") = py::none());
    m.def("save", &save, save_doc, py::arg("path"), py::arg("heights"), py::kw_only(), py::arg("compress") = "deflate",
          py::arg("tiled") = false);
    m.def("derive", &derive, derive_doc, py::arg("heights"), py::arg("kind"), py::kw_only(),
          py::arg("relief") = py::none(), py::arg("convention") = "opengl", py::arg("depth") = 8,
          py::arg("bands") = py::none(), py::arg("edge") = false);
    m.def("erosion_reach", &erosion_reach, "erosion_reach(erode, thermal)\n\nThe margin in cells that the steps reach.",
          py::arg("erode"), py::arg("thermal"));
    m.def("load", &load, load_doc, py::arg("path"), py::kw_only(), py::arg("size") = py::none(),
          py::arg("dtype") = py::none());
}

/*
 * Turns an EPSG code into GeoTIFF keys and ESRI WKT, calling PROJ through pointers looked up at
 * run time. The first lookup fills a table of those pointers, which later lookups share. A failed
 * load is remembered there with its reason, so later lookups repeat that message without trying
 * again. Each lookup makes its own PROJ context and destroys it before returning.
 */
#include "crs.h"

#include <proj.h>

#include <cstdio>
#include <dlfcn.h>

namespace {

// PROJ's functions used here, from the library loaded by name (its soname, as Debian 12 ships it).
struct proj_api {
    // Null here marks the whole table as unusable. The decltypes take the signatures from proj.h
    // without needing the library at link time.
    decltype(&::proj_context_create) ContextCreate;
    decltype(&::proj_context_destroy) ContextDestroy;
    decltype(&::proj_log_level) LogLevel;
    decltype(&::proj_create_from_database) FromDatabase;
    decltype(&::proj_get_type) GetType;
    decltype(&::proj_as_wkt) AsWkt;
    decltype(&::proj_destroy) Destroy;
    char Failure[256]; // why it could not be loaded, when it could not
};

template <class F> void find(void *library, F *to, const char *name)
{
    *to = reinterpret_cast<F>(dlsym(library, name));
}

const proj_api &load_proj()
{
    static const proj_api api = [] {
        proj_api a = {};
        // RTLD_NOW makes unresolved symbols fail here, where dlerror can explain them, and not at
        // a later call. The handle stays open because the table's pointers lead into the library.
        void *h = dlopen("libproj.so.25", RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) {
            std::snprintf(a.Failure, sizeof a.Failure, "%s", dlerror());
            return a;
        }
        find(h, &a.ContextCreate, "proj_context_create");
        find(h, &a.ContextDestroy, "proj_context_destroy");
        find(h, &a.LogLevel, "proj_log_level");
        find(h, &a.FromDatabase, "proj_create_from_database");
        find(h, &a.GetType, "proj_get_type");
        find(h, &a.AsWkt, "proj_as_wkt");
        find(h, &a.Destroy, "proj_destroy");
        if (a.ContextCreate == nullptr || a.ContextDestroy == nullptr || a.LogLevel == nullptr ||
            a.FromDatabase == nullptr || a.GetType == nullptr || a.AsWkt == nullptr || a.Destroy == nullptr) {
            // find_crs tests this pointer alone, so clearing it rejects a partly filled table.
            a.ContextCreate = nullptr;
            std::snprintf(a.Failure, sizeof a.Failure, "libproj.so.25 lacks a function it should have");
        }
        return a;
    }();
    return api;
}

} // namespace

bool find_crs(int code, map_crs *crs, bool *code_unknown, char *why, std::size_t size)
{
    *code_unknown = false;
    const proj_api &p = load_proj();
    if (p.ContextCreate == nullptr) {
        std::snprintf(why, size, "--crs needs PROJ (Debian's libproj25 and proj-data): %s", p.Failure);
        return false;
    }
    PJ_CONTEXT *ctx = p.ContextCreate();
    if (ctx == nullptr) {
        std::snprintf(why, size, "--crs: PROJ could not start");
        return false;
    }
    p.LogLevel(ctx, PJ_LOG_NONE);
    char digits[16];
    std::snprintf(digits, sizeof digits, "%d", code);
    PJ *found = p.FromDatabase(ctx, "EPSG", digits, PJ_CATEGORY_CRS, 0, nullptr);
    const PJ_TYPE type = found != nullptr ? p.GetType(found) : PJ_TYPE_UNKNOWN;
    // A code found as another kind, such as a vertical or geocentric system, is refused like one
    // not found.
    const bool projected = type == PJ_TYPE_PROJECTED_CRS, geographic = type == PJ_TYPE_GEOGRAPHIC_2D_CRS;
    const char *wkt = projected || geographic ? p.AsWkt(ctx, found, PJ_WKT1_ESRI, nullptr) : nullptr;
    const bool ok = wkt != nullptr;
    if (ok) {
        // GeoTIFF 1.1: the model type, then the code as a projected or a geographic system.
        const auto c = static_cast<std::uint16_t>(code);
        // Four numbers of header, the last counting the keys, then four for each key: its id, 0
        // for a value held in place, a count of 1, and the value. EPSG:32633, a projected system,
        // ends in projected_type_key, 0, 1, 32633.
        crs->Keys.Directory = {1,
                               1,
                               0,
                               2,
                               model_type_key,
                               0,
                               1,
                               projected ? model_projected : model_geographic,
                               projected ? projected_type_key : geographic_type_key,
                               0,
                               1,
                               c};
        crs->Keys.Doubles.clear();
        crs->Keys.Ascii.clear();
        // PROJ owns the text and frees it with found, so it is copied before the clean-up below.
        crs->Wkt = wkt;
    } else {
        *code_unknown = true;
        std::snprintf(why, size,
                      "--crs: PROJ's database knows EPSG:%d as no projected or geographic 2-D coordinate system", code);
    }
    // The object goes before the context it was created in.
    if (found != nullptr)
        p.Destroy(found);
    p.ContextDestroy(ctx);
    return ok;
}

# Debian packages of the four parts (install-rules.cmake), made by CPack from an install into
# /usr: `cpack -G DEB` in a build configured for that prefix (scripts/package does it all).
# Their dependencies on shared libraries are worked out by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME heightmaps)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description starts with a synopsis of its own, which the project's summary
# would otherwise be put before.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_CONTACT "heightmaps maintainers <maintainers@users.noreply.c-seed-2273e522.example>")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs demos dev)
if(MAPS_PYTHON_BUILT)
    list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME heightmaps)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION graphics)
# heightmap --crs loads PROJ and its database; nothing else does.
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_RECOMMENDS "libproj25")
set(CPACK_COMPONENT_PROGRAMS_DESCRIPTION "seamlessly tileable height maps for terrain tools and game engines
heightmap writes seeded height maps that tile seamlessly, as 16-bit or 8-bit
grey PNG, binary PGM or raw 16-bit samples (.r16) that Unity, Unreal, Godot's
terrain plugins and Blender import: the same seed gives the same file on every
machine, build and thread count, at any size, and any region of a huge map can
be made by itself. Rivers, hydraulic and thermal erosion turn the noise into
land and still tile. It needs no display: the programs that show maps in a
window are in heightmaps-demos.")

set(CPACK_DEBIAN_DEMOS_PACKAGE_NAME heightmaps-demos)
set(CPACK_DEBIAN_DEMOS_PACKAGE_SECTION graphics)
set(CPACK_COMPONENT_DEMOS_DESCRIPTION "classic cosine-interpolated height maps shown in a window
octavize sums four layers of cosine-interpolated random grids into a 256 x 256
map and shows it in an SDL window; smoothmap enlarges one 10 x 10 grid 36 times
and shows it; curvetab prints the weight curve of the interpolation.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libheightmaps-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libsdl1.2-compat-dev | libsdl1.2-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION "seamlessly tileable height maps: static libraries and headers
The libraries behind heightmap and the classic map programs, for programs of
one's own: heightmaps::engine (the maps of any size and seed, any window of
them made into memory on every core, and their erosion, the same samples as
the heightmap command), heightmaps::maps (cosine interpolation that wraps
around, random grids, the grey display) and heightmaps::array2d
(bounds-checked 2-D arrays), with a CMake package for find_package(heightmaps)
and heightmaps.pc for pkg-config.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-heightmaps)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${MAPS_PYTHON_DEPENDS}")
# heightmaps.dask needs Dask; the rest of the package does not.
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-dask, python3-distributed, python3-zarr")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "seamlessly tileable height maps as numpy arrays (Python 3)
heightmaps.generate(1024, seed=7) gives the 16-bit samples (or 8-bit ones) that
the heightmap command writes for the same arguments, as a numpy array, of the
whole map or of any region of it, made on every core without the GIL;
heightmaps.erode(heights, steps, thermal=...) erodes any 2-D uint16 array that
tiles both ways, as heightmap --input does; heightmaps.dask.generate makes a
map larger than one machine as a Dask array, its blocks on a cluster's workers.")

# Byte-compiled files are made on installing and removed before removing, as for every Python
# package of Debian's (dpkg knows neither).
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/docs/debian/python3-heightmaps/postinst ${PROJECT_SOURCE_DIR}/docs/debian/python3-heightmaps/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

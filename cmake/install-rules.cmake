# Everything the project installs, and the package that describes it: the programs, the
# array library, the map modules and heightmap's engine as static libraries with their
# headers, the object modules delivered by themselves, heightmaps::array2d, heightmaps::maps
# and heightmaps::engine for find_package, and heightmaps.pc (with heightmaps-display.pc for
# the display) for pkg-config.
include(CMakePackageConfigHelpers)

# Four parts, which the Debian packages follow (packaging.cmake): heightmap with its manual
# page, which needs no display; the classic programs that show maps in a window, with theirs;
# what a developer builds on; and the Python module (python/CMakeLists.txt).
install(TARGETS heightmap COMPONENT programs)
install(TARGETS curvetab octavize smoothmap COMPONENT demos)
install(TARGETS array2d heightmaps_maps heightmaps_engine EXPORT heightmaps
    ARCHIVE COMPONENT dev
    PUBLIC_HEADER DESTINATION ${MAPS_INSTALL_INCLUDEDIR} COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/objects/cosmap.o ${PROJECT_BINARY_DIR}/objects/ortho-interp.o
              ${PROJECT_BINARY_DIR}/objects/main.o
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/heightmaps/objects COMPONENT dev)

# A manual page for every program, compressed as man finds them and Debian ships them:
# heightmap's made from its --help and --version by help2man, the others written by hand. Each
# is made in this folder, where the command that compresses it is: a Makefile build sees no
# rule for a file that another folder's command makes.
find_program(HELP2MAN help2man)
set(man_pages)
foreach(program octavize smoothmap curvetab)
    configure_file(${PROJECT_SOURCE_DIR}/docs/man/${program}.1.in ${PROJECT_BINARY_DIR}/man/${program}.1 @ONLY)
    list(APPEND man_pages ${PROJECT_BINARY_DIR}/man/${program}.1)
endforeach()
if(HELP2MAN)
    set(man_page ${PROJECT_BINARY_DIR}/man/heightmap.1)
    set(man_extra ${PROJECT_SOURCE_DIR}/docs/man/heightmap.h2m)
    add_custom_command(OUTPUT ${man_page}
        COMMAND ${HELP2MAN} --no-info --section=1 --name "write seamlessly tileable height maps"
                --include=${man_extra} --output=${man_page} $<TARGET_FILE:heightmap>
        DEPENDS heightmap ${man_extra}
        COMMENT "Making the manual page of heightmap")
    list(APPEND man_pages ${man_page})
else()
    message(STATUS "help2man not found: heightmap's manual page is not made")
endif()
set(man_gz)
foreach(page IN LISTS man_pages)
    get_filename_component(name ${page} NAME)
    set(gz ${PROJECT_BINARY_DIR}/man/${name}.gz)
    add_custom_command(OUTPUT ${gz} COMMAND gzip -9 -n -c ${page} > ${gz} DEPENDS ${page}
        COMMENT "Compressing the manual page ${name}")
    list(APPEND man_gz ${gz})
    set(component demos)
    if(name STREQUAL "heightmap.1")
        set(component programs)
    endif()
    install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_gz})

# Each part's own folder of documents: its copyright and its change log, as Debian asks; the
# command's also holds the README, its manual beyond the manual page.
configure_file(${PROJECT_SOURCE_DIR}/docs/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
    COMMAND gzip -9 -n -c ${PROJECT_BINARY_DIR}/debian/changelog > ${PROJECT_BINARY_DIR}/debian/changelog.gz
    DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog)
add_custom_target(changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
foreach(part programs:heightmaps demos:heightmaps-demos dev:libheightmaps-dev python:python3-heightmaps)
    string(REPLACE ":" ";" part ${part})
    list(GET part 0 component)
    list(GET part 1 package)
    install(FILES ${PROJECT_SOURCE_DIR}/docs/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/heightmaps COMPONENT programs)

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/heightmaps)
install(EXPORT heightmaps NAMESPACE heightmaps:: FILE heightmapsTargets.cmake DESTINATION ${package_dir} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/heightmapsConfig.cmake.in
    ${PROJECT_BINARY_DIR}/heightmapsConfig.cmake INSTALL_DESTINATION ${package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/heightmapsConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/heightmapsConfig.cmake ${PROJECT_BINARY_DIR}/heightmapsConfigVersion.cmake
    DESTINATION ${package_dir} COMPONENT dev)
# heightmaps.pc finds the prefix from its own folder, so that an install with --prefix is
# found where it went: as many steps up as the library folder (one in lib, two in Debian's
# lib/x86_64-linux-gnu) and pkgconfig have. An absolute library folder names itself.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(pc_prefix "${CMAKE_INSTALL_PREFIX}")
    set(pc_libdir "${CMAKE_INSTALL_LIBDIR}")
else()
    file(RELATIVE_PATH pc_up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
    string(REGEX REPLACE "/$" "" pc_up "${pc_up}")
    set(pc_prefix "\${pcfiledir}/${pc_up}")
    set(pc_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${MAPS_INSTALL_INCLUDEDIR}")
    set(pc_includedir "${MAPS_INSTALL_INCLUDEDIR}")
else()
    set(pc_includedir "\${prefix}/${MAPS_INSTALL_INCLUDEDIR}")
endif()
# heightmaps.pc needs nothing of SDL; heightmaps-display.pc adds it for drawmap, the one module
# that draws.
foreach(pc heightmaps heightmaps-display)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endforeach()

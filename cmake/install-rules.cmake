# Everything the project installs, and the package that describes it: the programs, the
# array library, the map modules and heightmap's engine as static libraries with their
# headers, the object modules delivered by themselves, heightmaps::array2d, heightmaps::maps
# and heightmaps::engine for find_package, and heightmaps.pc for pkg-config.
include(CMakePackageConfigHelpers)

install(TARGETS curvetab octavize smoothmap heightmap)
if(HELP2MAN)
    install(FILES ${PROJECT_BINARY_DIR}/heightmap/heightmap.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(TARGETS array2d heightmaps_maps heightmaps_engine EXPORT heightmaps
    ARCHIVE
    PUBLIC_HEADER DESTINATION ${MAPS_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_BINARY_DIR}/objects/cosmap.o ${PROJECT_BINARY_DIR}/objects/ortho-interp.o
              ${PROJECT_BINARY_DIR}/objects/main.o
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/objects)

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/heightmaps)
install(EXPORT heightmaps NAMESPACE heightmaps:: FILE heightmapsTargets.cmake DESTINATION ${package_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/heightmapsConfig.cmake.in
    ${PROJECT_BINARY_DIR}/heightmapsConfig.cmake INSTALL_DESTINATION ${package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/heightmapsConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/heightmapsConfig.cmake ${PROJECT_BINARY_DIR}/heightmapsConfigVersion.cmake
    DESTINATION ${package_dir})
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
configure_file(${CMAKE_CURRENT_LIST_DIR}/heightmaps.pc.in ${PROJECT_BINARY_DIR}/heightmaps.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/heightmaps.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

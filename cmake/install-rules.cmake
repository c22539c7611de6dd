# Everything the project installs, and the package that describes it: the programs, the
# array library and the map modules as static libraries with their headers, the object
# modules delivered by themselves, heightmaps::array2d and heightmaps::maps for
# find_package, and heightmaps.pc for pkg-config.
include(CMakePackageConfigHelpers)

install(TARGETS curvetab octavize smoothmap heightmap)
if(HELP2MAN)
    install(FILES ${PROJECT_BINARY_DIR}/heightmap/heightmap.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(TARGETS array2d heightmaps_maps EXPORT heightmaps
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
configure_file(${CMAKE_CURRENT_LIST_DIR}/heightmaps.pc.in ${PROJECT_BINARY_DIR}/heightmaps.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/heightmaps.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

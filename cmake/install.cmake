# Installing the C library for C and C++ programs (component "sdk"): the shared library (its
# versioned file, the soname link and the link name), its header, the Cap'n Proto schema of
# encoded frames, a CMake package (find_package(pelion_api CONFIG) → pelion_api::pelion_api and
# pelion_api_SCHEMA_DIR) and pelion_api.pc for pkg-config (variable schemadir). Python wheels
# install component "python" alone.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PELION_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pelion_api)
install(TARGETS pelion_api EXPORT pelion_api_targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sdk
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/pelion_api.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT sdk)
set(PELION_SCHEMA_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/pelion_api/schema)
install(FILES ${PELION_SCHEMA_FILES} DESTINATION ${PELION_SCHEMA_INSTALL_DIR} COMPONENT sdk)
install(EXPORT pelion_api_targets NAMESPACE pelion_api:: FILE pelion_apiTargets.cmake
        DESTINATION ${PELION_CMAKE_DIR} COMPONENT sdk)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/pelion_apiConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)  # 0.x: a new minor may break
# The schema directory relative to the package's own, so that an installed tree can be moved.
file(RELATIVE_PATH PELION_CONFIG_TO_SCHEMA /prefix/${PELION_CMAKE_DIR}
     /prefix/${PELION_SCHEMA_INSTALL_DIR})
configure_file(${PROJECT_SOURCE_DIR}/cmake/pelion_apiConfig.cmake.in
               ${CMAKE_BINARY_DIR}/pelion_apiConfig.cmake @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/pelion_apiConfig.cmake
              ${CMAKE_BINARY_DIR}/pelion_apiConfigVersion.cmake
        DESTINATION ${PELION_CMAKE_DIR} COMPONENT sdk)

# The .pc file finds the prefix from its own place, so an installed tree can be moved.
file(RELATIVE_PATH PELION_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" PELION_PC_TO_PREFIX ${PELION_PC_TO_PREFIX})
configure_file(${PROJECT_SOURCE_DIR}/cmake/pelion_api.pc.in ${CMAKE_BINARY_DIR}/pelion_api.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/pelion_api.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT sdk)

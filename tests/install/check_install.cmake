# Installs the C library's component from BUILD_DIR into WORK_DIR/prefix, then builds the
# consumer in SOURCE_DIR against it twice, with CMake's find_package and with pkg-config, and
# runs both. Run as: cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... -DC_COMPILER=...
# -DGENERATOR=... -DMAKE_PROGRAM=... -DVERSION=0.17.1 -DSOVERSION=0.17 -P check_install.cmake
cmake_minimum_required(VERSION 3.24)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component sdk)

set(soname libpelion_api.so.${SOVERSION})
set(versioned libpelion_api.so.${VERSION})
string(REPLACE "." "\\." soname_pattern ${soname})
string(REPLACE "." "\\." versioned_pattern ${versioned})

# Only the C library's files: no Python module, no programs, nothing of the build's headers.
file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
list(SORT installed)
message(STATUS "installed: ${installed}")
foreach(file IN LISTS installed)
  if(NOT file MATCHES "^(include/pelion_api\\.h|share/pelion_api/schema/(config|header|pelion_frame|point|point_group)\\.capnp|lib[^/]*/(libpelion_api\\.so|${soname_pattern}|${versioned_pattern}|pkgconfig/pelion_api\\.pc|cmake/pelion_api/pelion_api(Config|ConfigVersion|Targets|Targets-[a-z]+)\\.cmake))$")
    message(FATAL_ERROR "unexpected file in the install tree: ${file}")
  endif()
endforeach()
list(LENGTH installed count)
if(NOT count EQUAL 14)
  message(FATAL_ERROR "expected 14 installed files, got ${count}")
endif()

# The link name leads to the soname, the soname to the versioned file, whose soname it is.
file(GLOB libdir ${prefix}/lib*/libpelion_api.so)
get_filename_component(libdir ${libdir} DIRECTORY)
file(READ_SYMLINK ${libdir}/libpelion_api.so link)
file(READ_SYMLINK ${libdir}/${soname} soname_link)
if(NOT link STREQUAL soname OR NOT soname_link STREQUAL versioned)
  message(FATAL_ERROR "libpelion_api.so -> ${link}, ${soname} -> ${soname_link}")
endif()
find_program(READELF readelf REQUIRED)
run(${READELF} -d ${libdir}/${versioned})
if(NOT out MATCHES "Library soname: \\[${soname_pattern}\\]")
  message(FATAL_ERROR "${versioned} has not the soname ${soname}:\n${out}")
endif()

# The schema compiles where it was installed, with nothing but Cap'n Proto's own imports.
find_program(CAPNP capnp REQUIRED)
run(${CAPNP} compile -o- ${prefix}/share/pelion_api/schema/pelion_frame.capnp)

# With CMake: find_package(pelion_api CONFIG), nothing else on the search path.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
    -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(${WORK_DIR}/cmake-build/consumer ${WORK_DIR}/cmake.pleo)
message(STATUS "${out}")

# With pkg-config, from a copy of the tree somewhere else: the .pc file finds its own prefix.
file(COPY ${prefix}/ DESTINATION ${WORK_DIR}/moved)
file(GLOB pc_dir ${WORK_DIR}/moved/lib*/pkgconfig)
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir} ${PKG_CONFIG} --cflags --libs pelion_api)
separate_arguments(flags UNIX_COMMAND "${out}")
run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir} ${PKG_CONFIG} --variable=schemadir pelion_api)
string(STRIP "${out}" schemadir)
if(NOT EXISTS ${schemadir}/pelion_frame.capnp)
  message(FATAL_ERROR "pkg-config's schemadir ${schemadir} holds no pelion_frame.capnp")
endif()
run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir} ${PKG_CONFIG} --variable=libdir pelion_api)
string(STRIP "${out}" libdir)
run(${C_COMPILER} ${SOURCE_DIR}/consumer.c ${flags} -Wl,-rpath,${libdir} -o ${WORK_DIR}/consumer-pc)
run(${WORK_DIR}/consumer-pc ${WORK_DIR}/pkg-config.pleo)
message(STATUS "${out}")

foreach(recording cmake.pleo pkg-config.pleo)
  file(SIZE ${WORK_DIR}/${recording} size)
  if(NOT size EQUAL 36)
    message(FATAL_ERROR "${recording}: ${size} bytes, expected a 36-byte empty recording")
  endif()
endforeach()

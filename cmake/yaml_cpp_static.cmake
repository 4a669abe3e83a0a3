# yaml-cpp for the cross builds (Windows with MinGW, ARM): Debian's libyaml-cpp-dev
# has no MinGW build and cannot be installed beside the machine's own for arm64 and
# armhf. Where the target's own is not found, Debian's source package (fetched once
# into the build folder by scripts/lib/yaml_cpp_source.sh, or DECODER_YAML_CPP_SOURCE)
# is built here as a static library with the same compiler and flags, under the
# target name an installed one has (yaml-cpp), so that find_package(yaml-cpp) finds
# it. The program reads descriptions in every build: a cross build that can neither
# find nor fetch one stops here, saying why.
if(NOT CMAKE_CROSSCOMPILING)
  return()
endif()
set(DECODER_YAML_CPP_SOURCE "" CACHE PATH "yaml-cpp's source tree for cross builds (empty: fetched into the build folder)")
if(NOT DECODER_YAML_CPP_SOURCE)
  # The target's own, where one is installed. Asked only before a source tree was
  # fetched: once it was, the configuration written below would answer here and leave
  # a configure run again without the target it names.
  find_package(yaml-cpp QUIET)
  if(yaml-cpp_FOUND)
    return()
  endif()
  execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/lib/yaml_cpp_source.sh ${CMAKE_BINARY_DIR}/yaml-cpp-src
                  RESULT_VARIABLE yaml_cpp_fetched OUTPUT_VARIABLE yaml_cpp_tree
                  ERROR_VARIABLE yaml_cpp_fetch_log OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(yaml_cpp_fetched EQUAL 0)
    set(DECODER_YAML_CPP_SOURCE ${yaml_cpp_tree} CACHE PATH "yaml-cpp's source tree for cross builds" FORCE)
  else()
    message(FATAL_ERROR "yaml-cpp's source could not be fetched from Debian's mirror (scripts/lib/yaml_cpp_source.sh), "
                        "and this cross build needs it: name an unpacked yaml-cpp 0.7 with -DDECODER_YAML_CPP_SOURCE=DIR\n"
                        "${yaml_cpp_fetch_log}")
  endif()
endif()
if(NOT TARGET yaml-cpp)
  set(YAML_BUILD_SHARED_LIBS OFF CACHE BOOL "yaml-cpp as a static library" FORCE)
  set(YAML_CPP_BUILD_TOOLS OFF CACHE BOOL "yaml-cpp's tools" FORCE)
  set(YAML_CPP_BUILD_CONTRIB OFF CACHE BOOL "yaml-cpp's contrib" FORCE)
  set(YAML_CPP_BUILD_TESTS OFF CACHE BOOL "yaml-cpp's tests" FORCE)
  set(YAML_CPP_INSTALL OFF CACHE BOOL "yaml-cpp's install rules" FORCE)
  add_subdirectory(${DECODER_YAML_CPP_SOURCE} ${CMAKE_BINARY_DIR}/yaml-cpp EXCLUDE_FROM_ALL SYSTEM)
  # Another project's code: built as it is, its warnings not ours; only what the
  # program calls is linked in.
  target_compile_options(yaml-cpp PRIVATE -w -ffunction-sections -fdata-sections)
endif()
# A package configuration that names the target built above.
set(yaml_cpp_config ${CMAKE_BINARY_DIR}/yaml-cpp-config)
file(WRITE ${yaml_cpp_config}/yaml-cpp-config.cmake
     "# yaml-cpp built into this build (cmake/yaml_cpp_static.cmake)\nset(YAML_CPP_LIBRARIES yaml-cpp)\n")
file(WRITE ${yaml_cpp_config}/yaml-cpp-config-version.cmake
     "set(PACKAGE_VERSION 0.7.0)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
set(yaml-cpp_DIR ${yaml_cpp_config} CACHE PATH "yaml-cpp's package configuration" FORCE)

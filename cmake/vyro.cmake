# Project-wide compile flags and the helpers every component uses.

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Sources silence GCC's known false positives by name ("-Wmaybe-uninitialized");
  # clang does not know those names.
  add_compile_options(-Wno-unknown-warning-option)
endif()
if(VYRO_WERROR)
  add_compile_options(-Werror)
endif()

if(VYRO_SANITIZE AND VYRO_TSAN)
  message(FATAL_ERROR "VYRO_SANITIZE and VYRO_TSAN are exclusive")
endif()
if(VYRO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VYRO_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(VYRO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VYRO_FUZZ needs clang (CC=clang CXX=clang++): libFuzzer comes with it")
  endif()
  if(VYRO_TSAN)
    message(FATAL_ERROR "VYRO_FUZZ and VYRO_TSAN are exclusive")
  endif()
  # Every library is instrumented for coverage; only the fuzz programs link
  # libFuzzer's main (vyro_fuzzer in fuzz/CMakeLists.txt).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# vyro_library(<target> [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# Builds every .cpp under src/ into one library; include/ is its public
# include folder.
function(vyro_library target)
  cmake_parse_arguments(ARG "" "" "PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT sources)
    # Headers only (or nothing yet): an interface library with the same name.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_PUBLIC_LIBS})
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# vyro_tests(<label> [CONCURRENCY] [LIBS ...] [SOURCES ...])
# Builds every .cpp under tests/ (or the given SOURCES) into one GoogleTest
# program named <label>_tests; each test carries the label. CONCURRENCY adds
# the label "concurrency": the ThreadSanitizer run executes those programs.
function(vyro_tests label)
  if(NOT VYRO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "CONCURRENCY" "" "LIBS;SOURCES" ${ARGN})
  set(labels ${label})
  if(ARG_CONCURRENCY)
    list(APPEND labels concurrency)
  endif()
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  endif()
  if(NOT sources)
    return()
  endif()
  set(exe ${label}_tests)
  add_executable(${exe} ${sources})
  target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${exe} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${exe} PRIVATE
    VYRO_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
    VYRO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60)
  # gtest_discover_tests passes PROPERTIES through unquoted lists, which keeps
  # only the first label. Its generated file sets ${exe}_TESTS to the names it
  # found; a second include file, read after it, labels each of them.
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${exe}_labels.cmake)
  file(WRITE ${label_script}
    "foreach(vyro_test IN LISTS ${exe}_TESTS)\n"
    "  set_tests_properties(\"\${vyro_test}\" PROPERTIES LABELS \"${labels}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
endfunction()

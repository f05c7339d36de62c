# Shared build settings and the package helper every folder uses.
include_guard(GLOBAL)

get_filename_component(VEYRA_ROOT ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
option(VEYRA_TESTS "Build the unit tests" ON)

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS url)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(GTest REQUIRED)

add_compile_options(-Wall -Wextra -Wpedantic -fdiagnostics-color=always)
# Asio and Beast are compiled once, in engine/common/runtime.
add_compile_definitions(
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE
)

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Coroutine frames of Asio trip false positives of these in g++ 12.
  add_compile_options(-Wno-mismatched-new-delete -Wno-maybe-uninitialized)
endif()

find_program(LLD_PROGRAM ld.lld)
if(LLD_PROGRAM)
  add_link_options(-fuse-ld=lld)
endif()

if(VEYRA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# veyra_package(NAME <pkg> SOURCES ... [DEPS ...] [TESTS ...] [TEST_DEPS ...])
# One static library veyra_<pkg> and, when tests are given, one gtest binary veyra_<pkg>_test.
function(veyra_package)
  cmake_parse_arguments(P "" "NAME" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  set(lib veyra_${P_NAME})
  # Work trees shared by several engineers may hold a package that is still being written:
  # with VEYRA_SKIP_INCOMPLETE (never in CI) such a package is left out instead of failing.
  if(VEYRA_SKIP_INCOMPLETE)
    foreach(src ${P_SOURCES} ${P_TESTS})
      if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${src})
        message(WARNING "skipping incomplete package ${P_NAME}: ${src} is missing")
        return()
      endif()
    endforeach()
  endif()
  if(P_SOURCES)
    add_library(${lib} STATIC ${P_SOURCES})
    target_include_directories(${lib} PUBLIC ${VEYRA_ROOT})
    target_link_libraries(${lib} PUBLIC ${P_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${VEYRA_ROOT})
    target_link_libraries(${lib} INTERFACE ${P_DEPS})
  endif()
  if(P_TESTS AND VEYRA_TESTS)
    add_executable(${lib}_test ${P_TESTS})
    target_link_libraries(${lib}_test PRIVATE ${lib} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    add_test(NAME ${P_NAME} COMMAND ${lib}_test)
    set_tests_properties(${P_NAME} PROPERTIES TIMEOUT 600
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
  endif()
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/subdirs.cmake)

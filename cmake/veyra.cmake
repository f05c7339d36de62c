# Shared build settings and the package helper every folder uses.
include_guard(GLOBAL)

get_filename_component(VEYRA_ROOT ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
option(VEYRA_TESTS "Build the unit tests" ON)
# libvorne.so, the engine inside the App's process (engine/bridge/inprocess): the engine's static
# libraries are then compiled position-independent, with hidden symbols, so that the one shared
# library can link them; veyraCore and the tests link the same libraries. A desktop build has no
# VPN service that would load it: off in the release preset.
option(VEYRA_INPROCESS_ENGINE "Build libvorne.so, the in-process engine" OFF)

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
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # clang 16 with libstdc++ 12 hides <expected> unless told the concepts level.
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined)
endif()

# Unity builds: each target's sources are compiled in batches of VEYRA_UNITY_BATCH files, one
# translation unit per batch, so the headers and the inline and template code they share (Asio's
# coroutine machinery above all) are parsed and generated once per batch instead of once per file.
# A batch is a file <build>/unity/<target>_<n>.cpp that includes its members by their path from the
# root, so it reads the same in every checkout and ccache (with CCACHE_BASEDIR) hits across them.
# The test areas' binaries are made first, so the unity batches and the precompiled headers
# below see them like any other target.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _veyra_make_test_areas)

option(VEYRA_UNITY "Compile each target's sources in batches" OFF)
set(VEYRA_UNITY_BATCH 16 CACHE STRING "Source files per unity batch")
if(VEYRA_UNITY)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A batch's anonymous-namespace types seen from a named class warn as if in a header.
    add_compile_options(-Wno-subobject-linkage)
  endif()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _veyra_apply_unity)
endif()

# Files whose file-local names (anonymous namespace, static, namespace-scope constants) clash
# with another file of their batch in the same namespace are compiled on their own:
# cmake/unity_skip.txt lists them, relative to the root, and scripts/unity_clashes.py finds them.
# So are files with compile flags or include folders of their own, generated files, and the
# sources of targets that Qt's generators scan. Files with compile options or definitions of
# their own are batched with the target's other files that have the same.
function(_veyra_apply_unity)
  file(STRINGS ${VEYRA_ROOT}/cmake/unity_skip.txt skips REGEX "^[^#]")
  _veyra_targets_in(${CMAKE_SOURCE_DIR} targets)
  set(written "")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(moc ${t} AUTOMOC)
    get_target_property(uic ${t} AUTOUIC)
    get_target_property(rcc ${t} AUTORCC)
    get_target_property(srcs ${t} SOURCES)
    get_target_property(dir ${t} SOURCE_DIR)
    if(moc OR uic OR rcc OR NOT srcs)
      continue()
    endif()
    # Files are batched with the files that have the same own compile options and definitions
    # (group 0: none); the batch file carries them.
    set(keys "-")
    set(m_0 "")
    set(rest "")
    foreach(src ${srcs})
      if(src MATCHES "^\\$<" OR NOT src MATCHES "\\.(cpp|cc|cxx)$")
        list(APPEND rest ${src})
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE abs)
      cmake_path(IS_PREFIX VEYRA_ROOT ${abs} NORMALIZE inside)
      set(own "")
      foreach(prop GENERATED COMPILE_FLAGS INCLUDE_DIRECTORIES SKIP_UNITY_BUILD_INCLUSION)
        get_source_file_property(v ${abs} TARGET_DIRECTORY ${t} ${prop})
        if(v)
          set(own ON)
        endif()
      endforeach()
      get_source_file_property(opts ${abs} TARGET_DIRECTORY ${t} COMPILE_OPTIONS)
      get_source_file_property(defs ${abs} TARGET_DIRECTORY ${t} COMPILE_DEFINITIONS)
      cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${VEYRA_ROOT} OUTPUT_VARIABLE rel)
      if(NOT inside OR own OR rel IN_LIST skips OR NOT EXISTS ${abs})
        list(APPEND rest ${abs})
        continue()
      endif()
      set(key "-")
      if(opts OR defs)
        string(REPLACE ";" " " key "o:${opts}|d:${defs}")
      endif()
      list(FIND keys "${key}" g)
      if(g LESS 0)
        list(LENGTH keys g)
        list(APPEND keys "${key}")
        set(m_${g} "")
        set(opts_${g} "${opts}")
        set(defs_${g} "${defs}")
      endif()
      list(APPEND m_${g} ${rel})
    endforeach()
    set(batches "")
    set(n 0)
    list(LENGTH keys ngroups)
    math(EXPR ngroups "${ngroups} - 1")
    foreach(g RANGE ${ngroups})
      set(members ${m_${g}})
      list(LENGTH members count)
      if(count LESS 2)
        foreach(m ${members})
          list(APPEND rest ${VEYRA_ROOT}/${m})
        endforeach()
        continue()
      endif()
      while(members)
        list(LENGTH members left)
        set(take ${VEYRA_UNITY_BATCH})
        if(left LESS take)
          set(take ${left})
        endif()
        list(SUBLIST members 0 ${take} group)
        if(left GREATER take)
          list(SUBLIST members ${take} -1 members)
        else()
          set(members "")
        endif()
        set(text "// Generated: one unity batch of ${t}.\n")
        foreach(m ${group})
          string(APPEND text "#include \"${m}\"\n")
        endforeach()
        set(file ${CMAKE_BINARY_DIR}/unity/${t}_${n}.cpp)
        set(old "")
        if(EXISTS ${file})
          file(READ ${file} old)
        endif()
        if(NOT old STREQUAL text)
          file(WRITE ${file} "${text}")
        endif()
        if(g GREATER 0)
          if(opts_${g})
            set_source_files_properties(${file} TARGET_DIRECTORY ${t}
              PROPERTIES COMPILE_OPTIONS "${opts_${g}}")
          endif()
          if(defs_${g})
            set_source_files_properties(${file} TARGET_DIRECTORY ${t}
              PROPERTIES COMPILE_DEFINITIONS "${defs_${g}}")
          endif()
        endif()
        list(APPEND batches ${file})
        list(APPEND written ${file})
        math(EXPR n "${n} + 1")
      endwhile()
    endforeach()
    if(NOT batches)
      continue()
    endif()
    set_property(TARGET ${t} PROPERTY SOURCES ${batches} ${rest})
    target_include_directories(${t} PRIVATE ${VEYRA_ROOT})
  endforeach()
  # Batches of targets or files that went away would mislead unity_clashes.py.
  file(GLOB stale ${CMAKE_BINARY_DIR}/unity/*.cpp)
  foreach(f ${stale})
    if(NOT f IN_LIST written)
      file(REMOVE ${f})
    endif()
  endforeach()
endfunction()

find_program(LLD_PROGRAM ld.lld)
if(LLD_PROGRAM)
  add_link_options(-fuse-ld=lld)
endif()

# The fuzz targets of fuzz/ share the sanitized build with the tests (clang only): every library
# is compiled with libFuzzer's coverage hooks (which the sanitizer runtime stubs out in the tests),
# the fuzz targets link libFuzzer itself, and the tests' own sources stay uninstrumented.
option(VEYRA_FUZZ "Build the libFuzzer targets of fuzz/ (clang, with VEYRA_SANITIZE)" OFF)
if(VEYRA_FUZZ AND NOT (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND VEYRA_SANITIZE))
  message(FATAL_ERROR "VEYRA_FUZZ needs clang and VEYRA_SANITIZE")
endif()

if(VEYRA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Each test binary links most of the engine with the sanitizers' data; compressed debug
  # sections take a fifth off every binary (and off the disk a build needs).
  if(LLD_PROGRAM)
    add_link_options(-Wl,--compress-debug-sections=zlib)
  endif()
endif()

# Precompiled headers. The outside headers nearly every file parses (the standard library, Asio's
# core, Boost.System; GoogleTest for tests) are compiled once into cmake/pch/engine.h and
# cmake/pch/test.h, and every C++ target of the project reuses one of the two: a target that links
# GoogleTest the test one, all others the engine one. This is applied at the end of configuration
# to whatever targets exist, so a new package, test or benchmark needs nothing to get it. A target
# whose compile flags would make the shared header unusable (a dependency that brings compile
# options or position-independent code, as Qt does) gets a header of its own instead.
# Off by default. With g++ 12 under the sanitizers, loading the 90-150 MB header costs more than
# parsing what a file includes (+5% CPU for library files, +25% for tests). Clang loads it lazily
# and instantiates its templates once in it (CMake's -fpch-instantiate-templates): in a cold ci
# build a file takes 0.2-0.85 of its CPU time with it, the ten heaviest batches 0.85-0.97 (their
# time is Beast, asio::ssl and coroutine code), the whole build about 0.8. But clang records the
# absolute paths of the files it read inside the header, and ccache restores the header unchanged
# in a checkout in another folder (every CI run): there the files it names are gone, so the
# checkout's own misses never hit in the next one and Ninja rebuilds them on every run (missing
# dependencies). So it suits only builds without ccache.
option(VEYRA_PCH "Precompile the common outside headers once and reuse them in every target" OFF)
if(VEYRA_PCH AND NOT TARGET veyra_pch_engine)
  # One header serves targets with and without Threads: -pthread on every file.
  add_compile_options(-pthread)
  # Named relative to the root (every target has it on its include path), so the generated
  # header is the same in any checkout folder.
  add_library(veyra_pch_engine STATIC ${VEYRA_ROOT}/cmake/pch/holder.cpp)
  target_link_libraries(veyra_pch_engine PRIVATE Boost::headers)
  target_precompile_headers(veyra_pch_engine PRIVATE "<cmake/pch/engine.h>")
  add_library(veyra_pch_test STATIC ${VEYRA_ROOT}/cmake/pch/holder.cpp)
  target_link_libraries(veyra_pch_test PRIVATE Boost::headers GTest::gtest)
  target_precompile_headers(veyra_pch_test PRIVATE "<cmake/pch/test.h>")
  target_include_directories(veyra_pch_engine PRIVATE ${VEYRA_ROOT})
  target_include_directories(veyra_pch_test PRIVATE ${VEYRA_ROOT})
  if(VEYRA_FUZZ)
    # The engine libraries and the fuzz targets carry libFuzzer's hooks; the tests' files do not.
    target_compile_options(veyra_pch_engine PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  set_target_properties(veyra_pch_engine veyra_pch_test PROPERTIES EXCLUDE_FROM_ALL ON)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _veyra_apply_pch)
endif()

# Collects the targets that `t` links, directly or through their interface, into `out_var`.
function(_veyra_link_closure t out_var)
  set(seen "")
  set(todo ${t})
  while(todo)
    list(POP_FRONT todo cur)
    if(cur IN_LIST seen OR NOT TARGET ${cur})
      continue()
    endif()
    list(APPEND seen ${cur})
    get_target_property(type ${cur} TYPE)
    set(props INTERFACE_LINK_LIBRARIES)
    if(cur STREQUAL t)
      set(props LINK_LIBRARIES)
    endif()
    get_target_property(libs ${cur} ${props})
    if(NOT libs)
      continue()
    endif()
    foreach(l ${libs})
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" l "${l}")
      if(NOT l MATCHES "^\\$<" AND TARGET ${l})
        get_target_property(alias ${l} ALIASED_TARGET)
        if(alias)
          set(l ${alias})
        endif()
        list(APPEND todo ${l})
      endif()
    endforeach()
  endwhile()
  set(${out_var} ${seen} PARENT_SCOPE)
endfunction()

# The compile options `t` gets from itself and its link closure, and whether it is PIC.
function(_veyra_flags t closure opts_var pic_var)
  get_target_property(pic ${t} POSITION_INDEPENDENT_CODE)
  get_target_property(opts ${t} COMPILE_OPTIONS)
  foreach(dep ${closure})
    if(NOT dep STREQUAL t)
      get_target_property(dopts ${dep} INTERFACE_COMPILE_OPTIONS)
      get_target_property(dpic ${dep} INTERFACE_POSITION_INDEPENDENT_CODE)
      if(dpic)
        set(pic ON)
      endif()
      if(dopts)
        list(APPEND opts ${dopts})
      endif()
    endif()
  endforeach()
  list(FILTER opts EXCLUDE REGEX "-NOTFOUND$")
  set(${opts_var} ${opts} PARENT_SCOPE)
  set(${pic_var} ${pic} PARENT_SCOPE)
endfunction()

# True in `out_var` when `t` compiles with the flags its kind's shared header was built with:
# extra warning switches and macros are harmless, any other difference is not.
function(_veyra_pch_compatible t closure kind out_var)
  _veyra_link_closure(veyra_pch_${kind} hclosure)
  _veyra_flags(veyra_pch_${kind} "${hclosure}" hopts hpic)
  _veyra_flags(${t} "${closure}" opts pic)
  set(ok ON)
  if(NOT pic STREQUAL hpic AND (pic OR hpic))
    set(ok OFF)
  endif()
  foreach(o ${opts})
    if(NOT o IN_LIST hopts AND NOT o MATCHES "^-[WD]")
      set(ok OFF)
    endif()
  endforeach()
  foreach(o ${hopts})
    if(NOT o IN_LIST opts AND NOT o MATCHES "^-W")
      set(ok OFF)
    endif()
  endforeach()
  set(${out_var} ${ok} PARENT_SCOPE)
endfunction()

function(_veyra_targets_in dir out_var)
  get_property(ts DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(s ${subs})
    _veyra_targets_in(${s} more)
    list(APPEND ts ${more})
  endforeach()
  set(${out_var} ${ts} PARENT_SCOPE)
endfunction()

function(_veyra_apply_pch)
  _veyra_targets_in(${CMAKE_SOURCE_DIR} targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$"
       OR t MATCHES "^veyra_pch_")
      continue()
    endif()
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    get_target_property(reuse ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    if(own OR reuse)
      continue()
    endif()
    _veyra_link_closure(${t} closure)
    set(kind engine)
    if(GTest::gtest IN_LIST closure OR GTest::gmock IN_LIST closure)
      set(kind test)
    endif()
    _veyra_pch_compatible(${t} "${closure}" ${kind} ok)
    if(ok)
      set_property(TARGET ${t} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM veyra_pch_${kind})
      add_dependencies(${t} veyra_pch_${kind})
    else()
      set_property(TARGET ${t} PROPERTY PRECOMPILE_HEADERS ${VEYRA_ROOT}/cmake/pch/${kind}.h)
    endif()
  endforeach()
endfunction()

# veyra_package(NAME <pkg> SOURCES ... [DEPS ...] [TESTS ...] [TEST_DEPS ...])
# One static library veyra_<pkg> and, when tests are given, the test target veyra_<pkg>_test and
# the CTest entry <pkg>. In a test area (VEYRA_TEST_AREAS, below) veyra_<pkg>_test is a stand-in
# that collects the package's test files, link libraries, compile definitions and dependencies
# (the package's CMakeLists may add to it as to any target); at the end of configuration they all
# go into the area's one binary, and the entry <pkg> runs that binary on the package's own files.
# Outside an area veyra_<pkg>_test is the gtest binary itself.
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
    if(VEYRA_FUZZ)
      target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link)
    endif()
    target_link_libraries(${lib} PUBLIC ${P_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${VEYRA_ROOT})
    target_link_libraries(${lib} INTERFACE ${P_DEPS})
  endif()
  if(P_TESTS AND VEYRA_TESTS)
    _veyra_test_area(${CMAKE_CURRENT_SOURCE_DIR} area)
    if(area)
      string(REPLACE "/" "_" id ${area})
      set(bin veyra_${id}_tests)
      add_library(${lib}_test OBJECT EXCLUDE_FROM_ALL ${P_TESTS})
      target_link_libraries(${lib}_test PRIVATE ${lib} ${P_TEST_DEPS} GTest::gmock GTest::gtest)
      get_property(known GLOBAL PROPERTY VEYRA_TEST_AREA_LIST)
      if(NOT area IN_LIST known)
        set_property(GLOBAL APPEND PROPERTY VEYRA_TEST_AREA_LIST ${area})
      endif()
      set_property(GLOBAL APPEND PROPERTY VEYRA_TEST_AREA_${id} ${lib}_test)
      # Once the package's CMakeLists is done (it may add test files), its entries learn them.
      # (A deferred call's arguments are read when it runs, so the name is written in.)
      cmake_language(EVAL CODE "cmake_language(DEFER CALL _veyra_test_files ${lib}_test)")
    else()
      set(bin ${lib}_test)
      add_executable(${lib}_test ${P_TESTS})
      target_link_libraries(${lib}_test PRIVATE ${lib} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    endif()
    set_target_properties(${lib}_test PROPERTIES VEYRA_TEST_BINARY ${bin} VEYRA_TEST_ENTRIES ${P_NAME})
    add_test(NAME ${P_NAME} COMMAND ${bin})
    set_tests_properties(${P_NAME} PROPERTIES TIMEOUT 600
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
  endif()
endfunction()

# Test areas: the packages below one of these folders (the longest that holds them) share one
# gtest binary, veyra_<area>_tests in <build>/<area> (veyra_engine_transport_tests, ...): their
# test files are compiled in shared unity batches and linked once, where one binary per package
# paid GoogleTest, Asio and the standard library again for a file or two and a link of most of
# the engine each. The entry <pkg> runs the area binary with VEYRA_TEST_FILES, the package's test
# files, and tests/support/test_main.cpp runs only the tests defined in them. Packages outside
# every area (the App's Qt ones, whose generators scan their targets) keep a binary of their own.
set(VEYRA_TEST_AREAS engine/common engine/component engine/transport engine/adapter
    engine/listener engine app/model app/l10n)

function(_veyra_test_area dir out_var)
  cmake_path(RELATIVE_PATH dir BASE_DIRECTORY ${VEYRA_ROOT} OUTPUT_VARIABLE rel)
  set(best "")
  foreach(a ${VEYRA_TEST_AREAS})
    string(LENGTH "${a}" n)
    string(LENGTH "${best}" b)
    if((rel STREQUAL a OR rel MATCHES "^${a}/") AND n GREATER b)
      set(best ${a})
    endif()
  endforeach()
  set(${out_var} ${best} PARENT_SCOPE)
endfunction()

# Sets VEYRA_TEST_FILES on every CTest entry of the stand-in `ph` (run at the end of its folder).
function(_veyra_test_files ph)
  get_target_property(srcs ${ph} SOURCES)
  get_target_property(dir ${ph} SOURCE_DIR)
  get_target_property(entries ${ph} VEYRA_TEST_ENTRIES)
  set(files "")
  foreach(src ${srcs})
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE abs)
    cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${VEYRA_ROOT} OUTPUT_VARIABLE rel)
    list(APPEND files ${rel})
  endforeach()
  string(REPLACE ";" ":" files "${files}")
  foreach(e ${entries})
    set_property(TEST ${e} APPEND PROPERTY ENVIRONMENT "VEYRA_TEST_FILES=${files}")
  endforeach()
endfunction()

# Makes each area's binary from its packages' stand-ins. Compile definitions of the stand-ins
# become the binary's (one macro, one value: a clash with another package is an error); their
# compile options and include folders, and the properties their folders gave the files, go on
# the files themselves (unity batches then group the files that have the same).
function(_veyra_make_test_areas)
  get_property(areas GLOBAL PROPERTY VEYRA_TEST_AREA_LIST)
  if(NOT areas)
    return()
  endif()
  if(NOT TARGET veyra_test_main)
    add_library(veyra_test_main STATIC ${VEYRA_ROOT}/tests/support/test_main.cpp)
    target_link_libraries(veyra_test_main PUBLIC GTest::gmock GTest::gtest)
  endif()
  get_directory_property(root_opts DIRECTORY ${CMAKE_SOURCE_DIR} COMPILE_OPTIONS)
  get_directory_property(root_incs DIRECTORY ${CMAKE_SOURCE_DIR} INCLUDE_DIRECTORIES)
  foreach(area ${areas})
    string(REPLACE "/" "_" id ${area})
    set(bin veyra_${id}_tests)
    get_property(phs GLOBAL PROPERTY VEYRA_TEST_AREA_${id})
    add_executable(${bin})
    set_target_properties(${bin} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${area})
    target_include_directories(${bin} PRIVATE ${VEYRA_ROOT})
    set(libs "")
    set(defs "")
    set(names "")
    foreach(ph ${phs})
      get_target_property(srcs ${ph} SOURCES)
      get_target_property(dir ${ph} SOURCE_DIR)
      get_target_property(plibs ${ph} LINK_LIBRARIES)
      get_target_property(pdeps ${ph} MANUALLY_ADDED_DEPENDENCIES)
      get_target_property(pdefs ${ph} COMPILE_DEFINITIONS)
      get_target_property(popts ${ph} COMPILE_OPTIONS)
      get_target_property(pincs ${ph} INCLUDE_DIRECTORIES)
      foreach(v plibs pdeps pdefs popts pincs)
        list(FILTER ${v} EXCLUDE REGEX "-NOTFOUND$")
      endforeach()
      list(APPEND libs ${plibs})
      if(pdeps)
        add_dependencies(${bin} ${pdeps})
      endif()
      foreach(d ${pdefs})
        string(REGEX REPLACE "=.*" "" name "${d}")
        if(name IN_LIST names)
          if(NOT d IN_LIST defs)
            message(FATAL_ERROR "${ph}: ${d} differs from another package of test area ${area}")
          endif()
        else()
          list(APPEND names ${name})
          list(APPEND defs ${d})
        endif()
      endforeach()
      set(own_opts "")
      foreach(o ${popts})
        if(NOT o IN_LIST root_opts)
          list(APPEND own_opts ${o})
        endif()
      endforeach()
      set(own_incs "")
      foreach(i ${pincs})
        if(NOT i IN_LIST root_incs)
          list(APPEND own_incs ${i})
        endif()
      endforeach()
      set(abs_srcs "")
      foreach(src ${srcs})
        cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE abs)
        list(APPEND abs_srcs ${abs})
        foreach(prop COMPILE_OPTIONS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES COMPILE_FLAGS
                     OBJECT_DEPENDS SKIP_UNITY_BUILD_INCLUSION)
          get_source_file_property(v ${abs} DIRECTORY ${dir} ${prop})
          if(prop STREQUAL "COMPILE_OPTIONS")
            list(PREPEND v ${own_opts})
          elseif(prop STREQUAL "INCLUDE_DIRECTORIES")
            list(PREPEND v ${own_incs})
          endif()
          list(FILTER v EXCLUDE REGEX "-NOTFOUND$")
          if(v)
            set_source_files_properties(${abs} DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTIES ${prop} "${v}")
          endif()
        endforeach()
      endforeach()
      target_sources(${bin} PRIVATE ${abs_srcs})
      # The stand-in builds an empty file only: building it builds the area's binary.
      set_property(TARGET ${ph} PROPERTY SOURCES ${VEYRA_ROOT}/cmake/pch/holder.cpp)
      add_dependencies(${ph} ${bin})
    endforeach()
    list(REMOVE_DUPLICATES libs)
    list(REMOVE_ITEM libs GTest::gtest_main GTest::gmock_main)
    target_link_libraries(${bin} PRIVATE ${libs} veyra_test_main)
    target_compile_definitions(${bin} PRIVATE ${defs})
  endforeach()
endfunction()

# Splits a package's test entry into COUNT entries that run side by side, each running every
# COUNT-th test of the package (GoogleTest's sharding): for suites whose run alone would come near
# the time-out in the sanitized build. Call after veyra_package (and veyra_netns_test).
function(veyra_shard_test name target count)
  get_test_property(${name} ENVIRONMENT env)
  get_test_property(${name} TIMEOUT timeout)
  if(NOT env)
    set(env "")
  endif()
  get_target_property(bin ${target} VEYRA_TEST_BINARY)
  if(NOT bin)
    set(bin ${target})
  endif()
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
    "GTEST_TOTAL_SHARDS=${count}" "GTEST_SHARD_INDEX=0")
  math(EXPR last "${count} - 1")
  foreach(i RANGE 1 ${last})
    add_test(NAME ${name}_shard${i} COMMAND ${bin})
    set_tests_properties(${name}_shard${i} PROPERTIES TIMEOUT ${timeout}
      ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${count};GTEST_SHARD_INDEX=${i}")
    set_property(TARGET ${target} APPEND PROPERTY VEYRA_TEST_ENTRIES ${name}_shard${i})
  endforeach()
endfunction()

# The TUN delay/loss shim (tests/support/delay_shim.cpp), one target wherever it is first asked
# for, always at <build>/tests/support/veyra_delay_shim.
function(veyra_delay_shim)
  if(NOT TARGET veyra_delay_shim)
    add_executable(veyra_delay_shim ${VEYRA_ROOT}/tests/support/delay_shim.cpp)
    set_target_properties(veyra_delay_shim PROPERTIES
      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/support)
  endif()
endfunction()

# A test that uses tests/support/netns.h: the shim is built with it and its path compiled in.
# For a package's test target (veyra_<pkg>_test, called after veyra_package), the suites named
# *Netns* run as a ctest entry of their own, <pkg>_netns, alone: their rates and time-outs are
# measured on the wire and would suffer from a machine busy with the other tests.
function(veyra_netns_test target)
  veyra_delay_shim()
  add_dependencies(${target} veyra_delay_shim)
  target_compile_definitions(${target} PRIVATE
    VEYRA_DELAY_SHIM="$<TARGET_FILE:veyra_delay_shim>")
  string(REGEX REPLACE "^veyra_(.*)_test$" "\\1" pkg ${target})
  get_target_property(bin ${target} VEYRA_TEST_BINARY)
  if(TEST ${pkg} AND bin)
    set_property(TEST ${pkg} APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-*Netns*")
    add_test(NAME ${pkg}_netns COMMAND ${bin} --gtest_filter=*Netns*)
    set_tests_properties(${pkg}_netns PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
    set_property(TARGET ${target} APPEND PROPERTY VEYRA_TEST_ENTRIES ${pkg}_netns)
  endif()
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/subdirs.cmake)

# Helpers that keep adding a library, its tests or a program to one line.

set(VISTREL_BUNDLE_DIR "${CMAKE_BINARY_DIR}/Vistrel.app")
set(VISTREL_CONTENTS_DIR "${VISTREL_BUNDLE_DIR}/Contents")
set(VISTREL_RECOVERY_BUNDLE_DIR "${VISTREL_CONTENTS_DIR}/Helpers/Vistrel Recovery.app")
# The retro frame artwork, drawn at build time into the bundle.
set(VISTREL_RETRO_FRAMES_DIR "${VISTREL_CONTENTS_DIR}/Resources/RetroFrames")

function(vistrel_warnings target)
  # -Wnull-dereference stays off: g++ 12 reports it inside std::map, std::optional,
  # nlohmann::json and GoogleTest after inlining, where no null pointer is involved.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wnon-virtual-dtor -Woverloaded-virtual)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wduplicated-cond -Wduplicated-branches)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # g++ 12 reports std::string concatenation as out of bounds or overlapping
    # after inlining (known false positives); the sanitizer build checks
    # bounds for real.
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-restrict)
    if(VISTREL_SANITIZE OR CMAKE_UNITY_BUILD)
      # Under AddressSanitizer, and across the larger units of a unity batch,
      # g++ 12 also reports std::function, std::regex and std::variant members
      # as maybe uninitialised; the other builds keep the warning.
      target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
    endif()
  endif()
  if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A unity source includes each .cpp, and g++ then takes a file-local type
    # held by a class of that file (a pimpl, a test fixture) for the ODR
    # hazard it would be in a header.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  if(VISTREL_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# vistrel_hot_sources(<files>...): units of the calling folder that run per
# pixel of every frame, built with the full vectoriser (the same results as at
# -O2; no fast-math). A sanitizer build leaves them uninstrumented: checked,
# a 4K frame takes seconds and the programs miss their frame deadlines, while
# every caller of these loops is still checked.
# -ftree-pta undoes g++'s -fno-tree-pta in the sanitizer build (CMakeLists.txt);
# it is already on at -O2 and -O3 otherwise.
set(VISTREL_KERNEL_OPTIONS)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND VISTREL_KERNEL_OPTIONS -ftree-pta)
endif()
if(VISTREL_SANITIZE)
  list(APPEND VISTREL_KERNEL_OPTIONS -fno-sanitize=all)
endif()
function(vistrel_hot_sources)
  set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "-O3;${VISTREL_KERNEL_OPTIONS}")
  if(VISTREL_SANITIZE)
    # The target's precompiled header is instrumented.
    set_source_files_properties(${ARGN} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

# Headers that nearly every unit includes, parsed once: this halves a cold
# build. A compiled header image is about 100 MB, so every target reuses one
# of two (vistrel_pch_hosts) instead of writing its own. Units compiled with
# other code-generation flags set SKIP_PRECOMPILE_HEADERS.
# platform/core/JsonTemplates.h declares the JSON templates that
# platform_core instantiates once, so that no unit instantiates them again.
set(VISTREL_PCH_HEADERS <algorithm> <functional> <map> <memory> <optional> <string> <vector>
  <nlohmann/json.hpp> "${PROJECT_SOURCE_DIR}/platform/core/JsonTemplates.h")

# Called once, before any folder is added: the targets that build the shared
# images, one for libraries and one for test executables (which add
# GoogleTest).
function(vistrel_pch_hosts)
  file(WRITE "${CMAKE_BINARY_DIR}/vistrel_pch_host.cpp" "// Only builds the shared precompiled header.\n")
  add_library(vistrel_pch_library STATIC "${CMAKE_BINARY_DIR}/vistrel_pch_host.cpp")
  target_link_libraries(vistrel_pch_library PRIVATE nlohmann_json::nlohmann_json)
  vistrel_warnings(vistrel_pch_library)
  target_precompile_headers(vistrel_pch_library PRIVATE ${VISTREL_PCH_HEADERS})
  if(VISTREL_BUILD_TESTS)
    add_library(vistrel_pch_tests STATIC "${CMAKE_BINARY_DIR}/vistrel_pch_host.cpp")
    target_link_libraries(vistrel_pch_tests PRIVATE nlohmann_json::nlohmann_json GTest::gtest)
    vistrel_warnings(vistrel_pch_tests)
    target_compile_options(vistrel_pch_tests PRIVATE ${VISTREL_TEST_CODE_OPTIONS})
    target_precompile_headers(vistrel_pch_tests PRIVATE ${VISTREL_PCH_HEADERS} <gtest/gtest.h>)
  endif()
endfunction()

# An image is only used by a unit compiled with the same position-independence
# flag. Executables would get -fPIE, or -fPIE then -fPIC where they link Qt;
# test executables are built -fPIC throughout so that one image serves them.
function(vistrel_precompiled_headers target host)
  target_precompile_headers(${target} REUSE_FROM ${host})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_compile_options(${target} PRIVATE -fPIC)
  endif()
endfunction()

# The code that only tests and benchmarks are built from (a library's tests/
# folder, tests/ and bench/, not the libraries and programs they run) takes
# VISTREL_TEST_CODE_OPTIONS after the build type's flags. Such a unit reuses
# the tests' precompiled header, built with the same options.
function(vistrel_test_code target)
  target_compile_options(${target} PRIVATE ${VISTREL_TEST_CODE_OPTIONS})
endfunction()

function(vistrel_is_test_folder out)
  string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${PROJECT_SOURCE_DIR}/tests/" at_tests)
  string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${PROJECT_SOURCE_DIR}/bench/" at_bench)
  if(at_tests EQUAL 0 OR at_bench EQUAL 0)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# vistrel_library(<name> [DEPS <targets>...] [PUBLIC_DEPS <targets>...]
#                 [EXCLUDE <files>...] [SOURCES <files>...])
# A static library of every .cpp directly in the calling folder (or of the
# SOURCES named, for a folder that builds two); headers are included as
# "<folder relative to the source root>/Header.h".
function(vistrel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PUBLIC_DEPS;EXCLUDE;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    list(TRANSFORM ARG_SOURCES PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/" OUTPUT_VARIABLE sources)
  else()
    file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  endif()
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources "${CMAKE_CURRENT_SOURCE_DIR}/${ex}")
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  # DEPS are what the sources use; only PUBLIC_DEPS reach the users' units.
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  vistrel_warnings(${name})
  vistrel_is_test_folder(test_code)
  if(test_code)
    vistrel_test_code(${name})
    vistrel_precompiled_headers(${name} vistrel_pch_tests)
  else()
    vistrel_precompiled_headers(${name} vistrel_pch_library)
  endif()
endfunction()

# vistrel_register_tests(<executable> [LABELS <label>...] [TEST_FILTER <gtest filter>]
#                        [PROPERTIES <name> <value>...])
# Each test case of a GoogleTest executable becomes its own ctest test (named
# <executable>.<Suite>.<Case>), so ctest runs cases in parallel and names the
# one that fails. Cases are listed when ctest runs, not at build time. With a
# filter, only those cases (called again with other filters, an executable's
# cases can get other properties).
function(vistrel_register_tests target)
  cmake_parse_arguments(ARG "" "TEST_FILTER" "LABELS;PROPERTIES" ${ARGN})
  set(labels)
  if(ARG_LABELS)
    set(labels LABELS "${ARG_LABELS}")
  endif()
  # A case takes one of ctest's slots unless its registration gives it more
  # (PROPERTIES PROCESSORS): one that launches the real programs mostly waits
  # on them, so two run side by side on two cores; those that grade or draw a
  # 4K display live keep the processors busy and take two.
  # Test properties cannot carry a list through discovery, so the environment
  # the cases need is set by running them under env.
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR
    env QT_QPA_PLATFORM=offscreen "VISTREL_BUNDLE_DIR=${VISTREL_BUNDLE_DIR}" "VISTREL_BINARY_DIR=${CMAKE_BINARY_DIR}")
  set(filter)
  if(ARG_TEST_FILTER)
    set(filter TEST_FILTER "${ARG_TEST_FILTER}")
  endif()
  gtest_discover_tests(${target}
    TEST_PREFIX "${target}."
    ${filter}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 600 ${labels} ${ARG_PROPERTIES})
endfunction()

# vistrel_tests(<name> DEPS <targets>...)
# One GoogleTest executable of every .cpp in the calling folder's tests/.
function(vistrel_tests name)
  if(NOT VISTREL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  vistrel_warnings(${name})
  vistrel_test_code(${name})
  vistrel_precompiled_headers(${name} vistrel_pch_tests)
  # Each case starts the executable anew; linked at a fixed address, a start
  # relocates nothing, which makes it about a sixth cheaper in a sanitizer
  # build (and the link about twice as fast). The products stay
  # position-independent.
  target_link_options(${name} PRIVATE -no-pie)
  vistrel_register_tests(${name})
endfunction()

# vistrel_program(<name> DEST <MacOS|Helpers|Recovery|Tools> SOURCES <files> DEPS <targets>)
# A program placed where the bundle layout puts it. Tools are developer
# programs outside the bundle (build/<preset>/bin).
function(vistrel_program name)
  cmake_parse_arguments(ARG "" "DEST;OUTPUT_NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  vistrel_warnings(${name})
  if(ARG_DEST STREQUAL "MacOS")
    set(dir "${VISTREL_CONTENTS_DIR}/MacOS")
  elseif(ARG_DEST STREQUAL "Helpers")
    set(dir "${VISTREL_CONTENTS_DIR}/Helpers")
  elseif(ARG_DEST STREQUAL "Recovery")
    set(dir "${VISTREL_RECOVERY_BUNDLE_DIR}/Contents/MacOS")
  else()
    set(dir "${CMAKE_BINARY_DIR}/bin")
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${dir}")
  if(ARG_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME "${ARG_OUTPUT_NAME}")
  endif()
  add_dependencies(vistrel_programs ${name})
endfunction()

# Text made safe for an XML property list.
function(vistrel_xml_escape out text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(vistrel_bundle_layout)
  vistrel_xml_escape(VISTREL_SHORT_VERSION "${VISTREL_SHORT_VERSION}")
  vistrel_xml_escape(VISTREL_BUILD_NUMBER "${VISTREL_BUILD_NUMBER}")
  file(MAKE_DIRECTORY "${VISTREL_CONTENTS_DIR}/MacOS" "${VISTREL_CONTENTS_DIR}/Helpers"
       "${VISTREL_CONTENTS_DIR}/Resources" "${VISTREL_RECOVERY_BUNDLE_DIR}/Contents/MacOS")
  vistrel_xml_escape(PLIST_IDENTIFIER "${VISTREL_BUNDLE_IDENTIFIER}")
  set(PLIST_EXECUTABLE "Vistrel")
  set(PLIST_NAME "Vistrel")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/Info.plist.in" "${VISTREL_CONTENTS_DIR}/Info.plist" @ONLY)
  vistrel_xml_escape(PLIST_IDENTIFIER "${VISTREL_RECOVERY_BUNDLE_IDENTIFIER}")
  set(PLIST_EXECUTABLE "VistrelGuard")
  set(PLIST_NAME "Vistrel Recovery")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/Info.plist.in" "${VISTREL_RECOVERY_BUNDLE_DIR}/Contents/Info.plist" @ONLY)
endfunction()

# Copies resources/ into Contents/Resources at build time.
function(vistrel_install_resources)
  if(EXISTS "${PROJECT_SOURCE_DIR}/resources")
    add_custom_target(vistrel_resources ALL
      COMMAND ${CMAKE_COMMAND} -E copy_directory "${PROJECT_SOURCE_DIR}/resources" "${VISTREL_CONTENTS_DIR}/Resources"
      COMMENT "Copying bundle resources")
  endif()
endfunction()

# Every executable of the tree (VISTREL_SANITIZE) gets the sanitizer runtimes'
# start-up options and the leak suppressions (cmake/sanitizers); called once,
# after every folder is added.
function(vistrel_sanitizer_defaults)
  add_library(vistrel_sanitizer_defaults OBJECT "${PROJECT_SOURCE_DIR}/cmake/sanitizers/Defaults.cpp")
  target_compile_definitions(vistrel_sanitizer_defaults PRIVATE
    VISTREL_LSAN_SUPPRESSIONS="${PROJECT_SOURCE_DIR}/cmake/sanitizers/lsan.supp")
  set(folders "${PROJECT_SOURCE_DIR}")
  while(folders)
    list(POP_FRONT folders folder)
    get_property(targets DIRECTORY "${folder}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "EXECUTABLE")
        target_sources(${target} PRIVATE $<TARGET_OBJECTS:vistrel_sanitizer_defaults>)
      endif()
    endforeach()
    get_property(subfolders DIRECTORY "${folder}" PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
  endwhile()
endfunction()

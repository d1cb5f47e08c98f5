# Helpers shared by every component's CMakeLists.

# qv_sources(<out-var> <dir> [EXCLUDE <file>...])
# All .cpp/.c files below <dir>, leaving out tests/ folders and the named files.
# New units are picked up without editing any CMakeLists (CONFIGURE_DEPENDS).
function(qv_sources out dir)
  cmake_parse_arguments(A "" "" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
  set(result)
  foreach(f IN LISTS found)
    file(RELATIVE_PATH rel "${dir}" "${f}")
    if(rel MATCHES "(^|/)tests/")
      continue()
    endif()
    if(rel IN_LIST A_EXCLUDE)
      continue()
    endif()
    list(APPEND result "${f}")
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# qv_component_tests(<name> DIR <tests-dir> [MAIN <file>] LIBS <lib>...)
# Builds the GoogleTest binaries of one component from <tests-dir> and its subfolders,
# which mirror the component's own folders:
#   *_test.cpp      -> <name>_tests       (label "unit")
#   *_slowtest.cpp  -> <name>_slow_tests  (label "slow")
#   *_reftest.cpp   -> <name>_reference_tests (label "reference": compared with TeX Live)
#   *_fuzz.cpp      -> <name>_fuzz_tests  (label "fuzz": scripts/test runs each loop for a
#                                          few seconds, scripts/test --fuzz SECONDS longer)
# Other .cpp files (fixtures, helpers) are compiled once, into <name>_test_helpers, which
# every binary links; <tests-dir> is on their include path. MAIN, a file in <tests-dir>,
# is every binary's main in place of GoogleTest's.
function(qv_component_tests name)
  cmake_parse_arguments(A "" "DIR;MAIN" "LIBS" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS "${A_DIR}/*.cpp")
  set(main GTest::gtest_main)
  if(A_MAIN)
    list(REMOVE_ITEM all "${A_MAIN}")
    add_library(${name}_test_main OBJECT "${A_MAIN}")
    target_link_libraries(${name}_test_main PRIVATE ${A_LIBS} GTest::gtest)
    set(main ${name}_test_main)
  endif()
  set(unit)
  set(slow)
  set(fuzz)
  set(reference)
  set(helpers)
  foreach(f IN LISTS all)
    if(f MATCHES "_slowtest\\.cpp$")
      list(APPEND slow "${f}")
    elseif(f MATCHES "_reftest\\.cpp$")
      list(APPEND reference "${f}")
    elseif(f MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz "${f}")
    elseif(f MATCHES "_test\\.cpp$")
      list(APPEND unit "${f}")
    else()
      list(APPEND helpers "${f}")
    endif()
  endforeach()
  set(support qv_testsupport GTest::gtest GTest::gmock)
  if(helpers)
    add_library(${name}_test_helpers STATIC ${helpers})
    target_link_libraries(${name}_test_helpers PUBLIC ${A_LIBS} ${support})
    target_include_directories(${name}_test_helpers PUBLIC "${A_DIR}")
    set(support ${name}_test_helpers ${support})
  endif()
  foreach(kind unit slow reference fuzz)
    if(NOT ${kind})
      continue()
    endif()
    if(kind STREQUAL "unit")
      set(target ${name}_tests)
    else()
      set(target ${name}_${kind}_tests)
    endif()
    add_executable(${target} ${${kind}})
    target_link_libraries(${target} PRIVATE ${A_LIBS} ${support} ${main})
    target_include_directories(${target} PRIVATE "${A_DIR}")
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${kind}
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  endforeach()
endfunction()

# The exit status with which gtest-verdict (tests/support) says that the GoogleTest run it
# watched skipped: the old-kernel entries' SKIP_RETURN_CODE, and the number it is built with.
set(QV_GTEST_SKIPPED 77)

# qv_old_kernel_test(<test-binary> <label> <gtest-filter>)
# The tests of <test-binary> that <gtest-filter> picks, run once more through the
# old-kernel stand-in (tests/fakes), which plays a kernel before 6.9 for the binary and
# every program it starts: the path a process group takes there is run on this machine too.
#
# The entry runs many GoogleTest tests, and counts as skipped, as a discovered test that
# skips does, when the binary exited 0 and some of its tests skipped; any other exit status
# fails it. ctest alone cannot tell that: it takes a match of a skip pattern as a skip
# whatever the exit status, so the run goes through gtest-verdict, which reads GoogleTest's
# summary as the output passes on to ctest unchanged and says skipped by its exit status.
function(qv_old_kernel_test binary label filter)
  add_test(NAME "old-kernel:${binary}"
           COMMAND gtest-verdict "$<TARGET_FILE:old-kernel>" "$<TARGET_FILE:${binary}>" "--gtest_filter=${filter}"
           WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  set_tests_properties("old-kernel:${binary}" PROPERTIES LABELS "${label}"
                       SKIP_RETURN_CODE ${QV_GTEST_SKIPPED})
  add_dependencies(${binary} old-kernel gtest-verdict)
endfunction()

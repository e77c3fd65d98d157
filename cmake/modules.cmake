# Helpers that keep every subsystem's CMakeLists to a couple of lines.
include(GoogleTest)

# qv_module(<name> [DEPS targets...]): a static library `qv_<name>` from every .cpp in the calling folder.
function(qv_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(qv_${name} STATIC ${srcs})
  target_include_directories(qv_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(qv_${name} PUBLIC ${M_DEPS})
endfunction()

# qv_test(<name> [DEPS targets...]): a GoogleTest binary `test_<name>` from every .cpp in the calling folder.
function(qv_test name)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # A test folder whose first source is still being written adds nothing yet.
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${name} ${srcs})
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(test_${name} PRIVATE
    QUORVANE_TESTDATA_DIR="${CMAKE_SOURCE_DIR}/../shared/testdata"
    QUORVANE_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures")
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)
endfunction()

# Adds every direct subfolder that has a CMakeLists.txt, so new subsystems need no edit here.
function(qv_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

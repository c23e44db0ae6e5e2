# One place that says how a library of ours is built: its sources, headers, embedded
# text tables (data/*.txt, one std::string_view per file), its GoogleTest executable and
# its fixtures. New modules are picked up by the globs, so adding a file needs no edit here.

set(CORVANE_WARNINGS -Wall -Wextra)
if(CORVANE_WERROR)
  list(APPEND CORVANE_WARNINGS -Werror)
endif()

# corvane_embed_text(<target> <namespace> <file>...): each file becomes
# `extern const std::string_view <namespace>::<file stem>`.
function(corvane_embed_text target namespace)
  foreach(file IN LISTS ARGN)
    get_filename_component(stem "${file}" NAME_WE)
    set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded/${stem}.cpp")
    add_custom_command(
      OUTPUT "${out}"
      COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${out} -DNAMESPACE=${namespace} -DSYMBOL=${stem}
              -P ${PROJECT_SOURCE_DIR}/cmake/EmbedText.cmake
      DEPENDS "${file}" ${PROJECT_SOURCE_DIR}/cmake/EmbedText.cmake
      COMMENT "Embedding ${stem}"
      VERBATIM)
    target_sources(${target} PRIVATE "${out}")
  endforeach()
endfunction()

# corvane_gtest_suites(<target>): ctest runs each GoogleTest suite of the target as one test
# (named after the suite); their names are in ${target}_TESTS for include files read later.
function(corvane_gtest_suites target)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
    "set(TEST_EXE [==[$<TARGET_FILE:${target}>]==])\nset(TEST_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])\nset(TEST_LIST ${target}_TESTS)\ninclude([==[${PROJECT_SOURCE_DIR}/cmake/GTestSuites.cmake]==])\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# corvane_library(<name> [DEPS <libs>...] [TEST_DEPS <libs>...] [DATA_NAMESPACE <ns>])
function(corvane_library name)
  cmake_parse_arguments(ARG "" "DATA_NAMESPACE" "DEPS;TEST_DEPS;SOURCE_DIRS" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*/*.cpp)
  foreach(dir IN LISTS ARG_SOURCE_DIRS)
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${globs})
  if(NOT srcs)
    # A library whose modules have not been written yet: headers only.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(ARG_DATA_NAMESPACE)
    file(GLOB data CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/data/*.txt)
    corvane_embed_text(${name} ${ARG_DATA_NAMESPACE} ${data})
  endif()

  if(CORVANE_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tests)
      add_executable(${name}_tests ${tests})
      target_compile_options(${name}_tests PRIVATE ${CORVANE_WARNINGS})
      target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_compile_definitions(${name}_tests PRIVATE
        CORVANE_FIXTURES_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures"
        CORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        CORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
      target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      corvane_gtest_suites(${name}_tests)
    endif()
  endif()
endfunction()

# corvane_test_lock(<library> <lock> <regex>): the library's tests whose names match `regex`
# hold the ctest resource lock `lock`, so ctest runs them one at a time while every other
# test goes on beside them. For tests that must serve a fixed address of an outside
# program's protocol: they never run together, so none of them waits for the port.
# The tests are discovered when ctest runs, so the lock is set by a script ctest reads after
# the discovered list.
function(corvane_test_lock name lock regex)
  if(NOT TARGET ${name}_tests)
    return()
  endif()
  string(MAKE_C_IDENTIFIER "${lock}" id)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_tests_lock_${id}.cmake")
  file(CONFIGURE OUTPUT "${script}" @ONLY CONTENT [=[
foreach(test IN LISTS @name@_tests_TESTS)
  if(test MATCHES [==[@regex@]==])
    set_tests_properties("${test}" PROPERTIES RESOURCE_LOCK [==[@lock@]==])
  endif()
endforeach()
]=])
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

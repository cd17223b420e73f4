# project_library(<target> [EXCLUDE <subdir>...] [PUBLIC <libs>...] [PRIVATE <libs>...])
#   A static library made of every .cpp under the calling folder, except the folders
#   named in EXCLUDE (which are libraries of their own).
function(project_library target)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;PUBLIC;PRIVATE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(dir IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${dir}/")
  endforeach()
  add_library(${target} STATIC ${sources})
  target_link_libraries(${target} PUBLIC project_options ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()

# Appends to the variable <out> one "ENVIRONMENT <value>" pair of set_tests_properties that
# holds <value> byte for byte: a bracket argument, whose closing bracket the value does not
# reach into, and whose opening is followed by a newline, which the argument drops. CTest
# reads the property as a list, so each ";" of the value is escaped, which its list
# splitting undoes (inside square brackets too).
function(_project_environment_property out value)
  string(REPLACE ";" "\\;" value "${value}")
  string(LENGTH "${value}" length)
  set(equals "")
  set(closing -1)
  while(NOT closing EQUAL length)
    string(APPEND equals "=")
    string(FIND "${value}]${equals}]" "]${equals}]" closing)
  endwhile()
  set(${out} "${${out}}\n    ENVIRONMENT [${equals}[\n${value}]${equals}]" PARENT_SCOPE)
endfunction()

# project_tests(LIBS <libs>... [ENVIRONMENT <k=v>...])
#   One test executable per *_test.cpp in the calling folder; each GoogleTest case
#   becomes a CTest test. Labels come from the file name: *_e2e_test.cpp is "e2e",
#   *_desktop_test.cpp is "desktop", anything else "unit". Each k=v reaches the tests as
#   it is written.
function(project_tests)
  cmake_parse_arguments(ARG "" "" "LIBS;ENVIRONMENT" ${ARGN})
  # The variables are taken from the arguments one by one, never through a list: CMake
  # does not split a list at a ";" inside unbalanced square brackets, so that a value
  # holding "]" would take in the ones after it. Each goes to CTest as a pair of its own
  # (CTest adds each ENVIRONMENT it is given to the test's).
  set(environment "")
  set(keyword "")
  if(ARGC GREATER 0)
    math(EXPR last "${ARGC} - 1")
    foreach(i RANGE ${last})
      set(argument "${ARGV${i}}")
      if(argument STREQUAL "LIBS" OR argument STREQUAL "ENVIRONMENT")
        set(keyword "${argument}")
      elseif(keyword STREQUAL "ENVIRONMENT")
        _project_environment_property(environment "${argument}")
      endif()
    endforeach()
  endif()
  if(DICTELLO_SANITIZE MATCHES "thread")
    _project_environment_property(environment
      "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/scripts/tsan-suppressions.txt")
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix "${rel}")
  foreach(file IN LISTS tests)
    get_filename_component(stem ${file} NAME_WE)
    set(target "test_${prefix}_${stem}")
    add_executable(${target} ${file})
    target_link_libraries(${target} PRIVATE test_support ${ARG_LIBS})
    set(label unit)
    if(stem MATCHES "_e2e_test$")
      set(label e2e)
    elseif(stem MATCHES "_desktop_test$")
      set(label desktop)
    endif()
    # Desktop tests share one display, clipboard and sound server and play audio in real
    # time: they run alone, never beside a CPU-heavy test.
    set(serial FALSE)
    if(label STREQUAL "desktop")
      set(serial TRUE)
    endif()
    gtest_discover_tests(${target}
      TEST_PREFIX "${rel}/"
      PROPERTIES LABELS ${label} TIMEOUT 300 RUN_SERIAL ${serial}
      DISCOVERY_TIMEOUT 60)
    # The discovery flattens the PROPERTIES it is given, so that CTest would keep only the
    # first variable of a list: the environment is set instead by a script that CTest reads
    # after the discovered tests, on every test of the list that the discovery made. It is
    # written as it is (never configured, which would replace @NAME@ in a value).
    if(NOT environment STREQUAL "")
      set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_environment.cmake")
      file(WRITE "${script}" "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES"
        "${environment})\nendif()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
    endif()
  endforeach()
endfunction()

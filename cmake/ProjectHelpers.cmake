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

# project_tests(LIBS <libs>... [ENVIRONMENT <k=v>...])
#   One test executable per *_test.cpp in the calling folder; each GoogleTest case
#   becomes a CTest test. Labels come from the file name: *_e2e_test.cpp is "e2e",
#   *_desktop_test.cpp is "desktop", anything else "unit".
function(project_tests)
  cmake_parse_arguments(ARG "" "" "LIBS;ENVIRONMENT" ${ARGN})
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
    set(environment ${ARG_ENVIRONMENT})
    if(DICTELLO_SANITIZE MATCHES "thread")
      list(APPEND environment "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/scripts/tsan-suppressions.txt")
    endif()
    # The discovery flattens the PROPERTIES it is given, so that CTest would keep only the
    # first variable of a list: the environment is set instead by a script that CTest reads
    # after the discovered tests, on every test of the list that the discovery made.
    if(environment)
      set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_environment.cmake")
      file(CONFIGURE OUTPUT "${script}" CONTENT
        "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES ENVIRONMENT [==[${environment}]==])\nendif()\n" @ONLY)
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
    endif()
  endforeach()
endfunction()

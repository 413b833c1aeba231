find_package(GTest REQUIRED)

# Window tests each run on an X server of their own (WRAP ${TL_OWN_X_SERVER}):
# on a shared one, the windows and keys of tests running beside them mix.
find_program(TL_XVFB Xvfb)
set(TL_OWN_X_SERVER)
if(TL_XVFB)
  set(TL_OWN_X_SERVER ${PROJECT_SOURCE_DIR}/tests/support/own-x-server)
endif()

# tl_add_test(name SOURCES ... LIBS ... LABELS ... [TIMEOUT s] [WRAP cmd ...])
# One GoogleTest executable registered as one CTest test; WRAP runs it
# through a command (such as an X server of its own).
function(tl_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV;WRAP" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  tl_warnings(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${T_WRAP} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  if(T_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
endfunction()

include_guard(GLOBAL)
find_program(PROTOC_C_EXECUTABLE protoc-c REQUIRED)
pkg_check_modules(PROTOBUF_C REQUIRED IMPORTED_TARGET GLOBAL libprotobuf-c)

# tl_protobuf_c_library(target SCHEMAS name... COMMENT text)
# Compiles <this folder>/proto/<name>.proto with protoc-c into a static library.
# The code is generated under <build>/<folder>/gen/<folder>/proto so users include
# "<folder>/proto/<name>.pb-c.h" (the two schema sets share some file names).
function(tl_protobuf_c_library target)
  cmake_parse_arguments(P "" "COMMENT" "SCHEMAS" ${ARGN})
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/gen)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(files)
  set(outputs)
  foreach(s ${P_SCHEMAS})
    list(APPEND files ${CMAKE_CURRENT_SOURCE_DIR}/proto/${s}.proto)
    list(APPEND outputs ${gen_dir}/${rel}/proto/${s}.pb-c.c ${gen_dir}/${rel}/proto/${s}.pb-c.h)
  endforeach()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen_dir}
    COMMAND ${PROTOC_C_EXECUTABLE} -I${PROJECT_SOURCE_DIR} --c_out=${gen_dir} ${files}
    DEPENDS ${files}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "protoc-c: ${P_COMMENT}"
    VERBATIM)
  add_library(${target} STATIC ${outputs})
  target_include_directories(${target} PUBLIC ${gen_dir})
  target_link_libraries(${target} PUBLIC PkgConfig::PROTOBUF_C)
  set_target_properties(${target} PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

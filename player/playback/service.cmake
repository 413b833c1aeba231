# Transcoding service client: media description, HTTP client and the request
# worker. Included by the player's build, and by the service tests when the
# player's build has not defined it.
if(TARGET dz_service)
  return()
endif()
find_package(Qt5 REQUIRED COMPONENTS Core Widgets)
pkg_check_modules(DZ_JSONCPP REQUIRED IMPORTED_TARGET GLOBAL jsoncpp)
pkg_check_modules(DZ_LIBCURL REQUIRED IMPORTED_TARGET GLOBAL libcurl)

set(dz_service_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(dz_service STATIC
  ${dz_service_dir}/playinfo.cpp
  ${dz_service_dir}/playinfo.h
  ${dz_service_dir}/curlclient.cpp
  ${dz_service_dir}/curlclient.h
  ${dz_service_dir}/threadtest.cpp
  ${dz_service_dir}/threadtest.h)
set_target_properties(dz_service PROPERTIES AUTOMOC ON)
# The panel's record of texts is shared with the panel in widgets/.
target_include_directories(dz_service PUBLIC ${dz_service_dir} ${dz_service_dir}/../widgets)
target_link_libraries(dz_service PUBLIC Qt5::Core Qt5::Widgets PkgConfig::DZ_JSONCPP PkgConfig::DZ_LIBCURL)
tl_warnings(dz_service)

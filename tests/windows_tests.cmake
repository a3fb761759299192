# The unit tests of the Windows build, listed by name: a test joins when every layer it uses
# builds for Windows. The shared fixtures include the page-dialog port's header (header only).
set(windows_unit_tests result integer util snowflake version file_name own_addresses matching
    part_file rotating_log ntp http_multipart stream_channel packet join_scheduler
    lan_messages folder_watch)
# Beside them, the tests of the Windows side of the seam (unit/windows/, not globbed by Linux).
set(windows_unit_sources ${CMAKE_CURRENT_SOURCE_DIR}/unit/windows/platform_windows_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/unit/windows/http_windows_test.cpp)
foreach(name IN LISTS windows_unit_tests)
  list(APPEND windows_unit_sources ${CMAKE_CURRENT_SOURCE_DIR}/unit/${name}_test.cpp)
endforeach()
add_executable(velmo_unit_tests ${windows_unit_sources})
target_include_directories(velmo_unit_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/unit)
set(windows_app_root ${CMAKE_BINARY_DIR}/include/velmo_app_headers)
file(MAKE_DIRECTORY ${windows_app_root})
file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/app ${windows_app_root}/app SYMBOLIC)
target_include_directories(velmo_unit_tests PRIVATE ${windows_app_root})
target_link_libraries(velmo_unit_tests PRIVATE velmo_sqlite velmo_lanNet GTest::gtest GTest::gmock GTest::gtest_main)
# No command-line sqlcipher tool on the Windows side: the tests that need it skip.
target_compile_definitions(velmo_unit_tests PRIVATE VELMO_SQLCIPHER_CLI="")
gtest_discover_tests(velmo_unit_tests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)

# Driver for bench/build_output.sh: the build step's output capture alone.
add_executable(capture_driver ${CMAKE_CURRENT_LIST_DIR}/capture_driver.cpp)
target_link_libraries(capture_driver PRIVATE kil_logs kil_process)

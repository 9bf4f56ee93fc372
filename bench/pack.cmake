# Driver for bench/pack.sh: one packArchive call.
add_executable(pack_driver ${CMAKE_CURRENT_LIST_DIR}/pack_driver.cpp)
target_link_libraries(pack_driver PRIVATE kil_pack)

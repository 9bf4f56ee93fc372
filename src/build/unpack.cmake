# Unpacking of project archives (tar streams, zip, RAR) into project folders.
add_library(kil_unpack STATIC ${CMAKE_CURRENT_LIST_DIR}/unpack.cpp)
target_link_libraries(kil_unpack PUBLIC kil_core PRIVATE kil_archive_read kil_zip kil_rar)

kil_test(unpack_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/unpack_test.cpp
  LIBS kil_unpack kil_core ZLIB::ZLIB BZip2::BZip2 LibLZMA::LibLZMA PkgConfig::ZSTD)

# Driver for bench/unpack.sh.
if(NOT KIL_FUZZ)
  add_executable(unpack_bench ${CMAKE_CURRENT_LIST_DIR}/unpack_bench_main.cpp)
  target_link_libraries(unpack_bench PRIVATE kil_unpack)
endif()

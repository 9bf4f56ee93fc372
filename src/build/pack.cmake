# Packing of result archives.
add_library(kil_pack STATIC ${CMAKE_CURRENT_LIST_DIR}/pack.cpp)
target_link_libraries(kil_pack PUBLIC kil_core kil_pack_io)

kil_test(pack_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pack_test.cpp
         LIBS kil_pack LibArchive::LibArchive ZLIB::ZLIB)

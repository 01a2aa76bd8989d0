# The support library of the unit and end-to-end tests. The temporary
# directories, text files and loopback ports build everywhere; running child
# processes is POSIX only.
add_library(corvane_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/files.cpp)
target_include_directories(corvane_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
if(WIN32)
  target_link_libraries(corvane_test_support PUBLIC ws2_32)
else()
  target_sources(corvane_test_support PRIVATE ${CMAKE_CURRENT_LIST_DIR}/process.cpp)
endif()

# The libraries of the Windows build. Debian ships none of Boost, {fmt} or
# GoogleTest for mingw-w64, so the header-only parts come from the host's
# headers and GoogleTest is built from its sources. The host's include folder
# also holds glibc's headers, so only links to the wanted folders are put on
# the include path.
set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(lib boost fmt)
  if(NOT EXISTS ${host_headers}/${lib})
    file(CREATE_LINK /usr/include/${lib} ${host_headers}/${lib} SYMBOLIC)
  endif()
endforeach()

add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN
  UNICODE _UNICODE)
# Beast's units exceed the default COFF section count.
add_compile_options(-Wa,-mbig-obj)
# One self-contained executable: no runtime DLLs beside it.
add_link_options(-static -static-libgcc -static-libstdc++)

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# Boost.JSON and Boost.URL header-only: their sources are compiled once, in
# corvane_base (boost_sources.cpp).
add_library(corvane_boost_headers INTERFACE)
target_include_directories(corvane_boost_headers SYSTEM INTERFACE ${host_headers})
target_compile_definitions(corvane_boost_headers INTERFACE BOOST_JSON_NO_LIB BOOST_URL_NO_LIB
  BOOST_ALL_NO_LIB)
target_link_libraries(corvane_boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::json ALIAS corvane_boost_headers)
add_library(Boost::url ALIAS corvane_boost_headers)
add_library(Boost::headers ALIAS corvane_boost_headers)

add_library(corvane_fmt_headers INTERFACE)
target_include_directories(corvane_fmt_headers SYSTEM INTERFACE ${host_headers})
target_compile_definitions(corvane_fmt_headers INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS corvane_fmt_headers)

# libgcrypt for Ed25519 (it needs libgpg-error).
find_library(GCRYPT_LIBRARY NAMES libgcrypt.a gcrypt REQUIRED)
find_library(GPG_ERROR_LIBRARY NAMES libgpg-error.a gpg-error REQUIRED)
add_library(corvane_gcrypt INTERFACE)
target_link_libraries(corvane_gcrypt INTERFACE ${GCRYPT_LIBRARY} ${GPG_ERROR_LIBRARY} ws2_32)

if(CORVANE_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # GoogleTest's own build names them so from 1.11 on.
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gmock ALIAS gmock)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endif()

# Shared build helpers.
#
#   qvn_library(NAME SOURCES a.cpp ... [DEPS target ...] [PCH])
#     A static library. Include root is the repository root, so headers are
#     included as "lib/<name>/x.hpp" or "src/<module>/x.hpp".
#     PCH reuses the precompiled Asio/Beast header: give it to libraries whose
#     translation units include the heavy networking headers.
#
#   qvn_test(NAME SOURCES t.cpp ... [DEPS target ...] [LABELS ...] [PCH] [SERVERS])
#     A GoogleTest executable registered with CTest (gtest_discover_tests).
#     SERVERS: its tests use the PostgreSQL and S3 test servers of the run
#     (tests/support/servers.hpp): they require the CTest fixture qvn_servers
#     and get the fixture's state file in QVN_TEST_SERVERS.

# Where the qvn_servers fixture describes the running test servers.
set(QVN_TEST_SERVERS_STATE ${CMAKE_BINARY_DIR}/test-servers/state)

set(QVN_WARNINGS -Wall -Wextra -Wpedantic)
if(QVN_WERROR)
  list(APPEND QVN_WARNINGS -Werror)
endif()
# g++ 12 at -O3 (Release) reports stringop-overflow, stringop-overread, restrict and
# array-bounds warnings inside libstdc++'s inlined string copies, naming sizes beyond any object:
# false alarms of the optimiser, not faults of this code. They are silenced for that build only;
# the other builds (tests, benchmarks) keep every warning as an error.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13
   AND CMAKE_BUILD_TYPE STREQUAL "Release")
  list(APPEND QVN_WARNINGS -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict -Wno-array-bounds)
endif()

function(qvn_common target)
  target_compile_options(${target} PRIVATE ${QVN_WARNINGS})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${target} PUBLIC
    BOOST_ASIO_NO_DEPRECATED
    BOOST_ASIO_DISABLE_BOOST_COROUTINE)
endfunction()

function(qvn_library name)
  cmake_parse_arguments(A "PCH" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  qvn_common(${name})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  if(A_PCH)
    target_precompile_headers(${name} REUSE_FROM qvn_asio_pch)
    target_link_libraries(${name} PUBLIC Boost::system OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
  endif()
endfunction()

function(qvn_test name)
  cmake_parse_arguments(A "PCH;SERVERS" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS lib)
  endif()
  add_executable(${name} ${A_SOURCES})
  qvn_common(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(A_PCH)
    target_precompile_headers(${name} REUSE_FROM qvn_asio_pch)
    target_link_libraries(${name} PRIVATE Boost::system OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
  endif()
  set(env "QVN_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "QVN_BINARY_DIR=${CMAKE_BINARY_DIR}")
  set(props)
  if(A_SERVERS)
    list(APPEND env "QVN_TEST_SERVERS=${QVN_TEST_SERVERS_STATE}")
    list(APPEND props FIXTURES_REQUIRED qvn_servers)
  endif()
  # gtest_discover_tests expands PROPERTIES as a list several times over; a
  # list-valued property (ENVIRONMENT, LABELS) reaches the tests whole only
  # with its separators escaped this deeply.
  string(REPLACE ";" "\\\\\\\\\\\\\\\;" env "${env}")
  string(REPLACE ";" "\\\\\\\\\\\\\\\;" labels "${A_LABELS}")
  list(APPEND props LABELS "${labels}")
  include(GoogleTest)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "${env}" ${props})
endfunction()

# Helpers shared by every folder's CMakeLists.txt.

# Adds every immediate subfolder of the current folder that has a CMakeLists.txt, in name
# order, so that a new component is picked up without editing its parent.
function(tesmira_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# tesmira_library(NAME [DEPS ...]): a static library of the current folder's *.cpp files.
function(tesmira_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# The test programs whose code runs threads (waits, message queues, the main mail thread, the
# archive-server peer, connection, reflector and worker threads, a thread that drives a fake
# clock or races the code under test): the ThreadSanitizer tree (TESMIRA_TSAN) builds and runs
# only these, through the target thread_tests. A test program whose component starts threads of
# its own belongs here, and so does one that runs the service as a process: the programs that
# tests start are built in that tree too, so the service's threads run under the sanitizer.
set(TESMIRA_THREAD_TESTS
    platform_sync_test platform_com_test platform_eventlog_test platform_service_test
    foundation_errlog_test foundation_util_test foundation_header_test foundation_socket_test
    dbserver_trace_test dbserver_mainthread_test dbserver_service_test foundation_odbc_tests
    dbserver_archive_test dbserver_archive_service_test dbserver_reflection_test dbserver_workers_test
    dbserver_cardlist_test dbserver_erp_test suite_archivelink_test suite_indexing_test
    dbserver_broadcast_test dbserver_cmdhandler_test dbserver_testmail_test dbserver_mailsender_test
    dbserver_mailcache_test dbserver_reflection_service_test informer_harkline_test
    dbserver_mailflow_test dbserver_cardlistflow_test dbserver_roster_tests configtool_restart_test
    dbserver_vaultdb_tests suite_mailplugin_test)

# tesmira_test(NAME [DEPS ...]): one GoogleTest program of the current folder's *.cpp files,
# registered with ctest. Tests get a private TESMIRA_ROOT from their fixtures, never the
# machine's own.
function(tesmira_test name)
  cmake_parse_arguments(ARG "" "" "DEPS;PROPERTIES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tesmira_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  if(TESMIRA_TSAN)
    if(NOT name IN_LIST TESMIRA_THREAD_TESTS)
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
      return()
    endif()
    add_dependencies(thread_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${ARG_PROPERTIES})
endfunction()

# tesmira_com_server(NAME LIBRARY lib [OUTPUT_NAME file]): an in-process COM server, built as the
# shared object <file>.so (file defaults to NAME) from the static library `lib`, which holds
# its four entry points DllCanUnloadNow, DllGetClassObject, DllRegisterServer and
# DllUnregisterServer with C linkage. Only those four are exported; everything else it
# carries (foundation, platform) is its own copy, bound inside it (-Bsymbolic), so a program
# that loads it never shares or replaces its settings and logs. Nothing links against it: it
# is loaded through the class registry after regsvr32 has registered it.
function(tesmira_com_server name)
  cmake_parse_arguments(ARG "" "LIBRARY;OUTPUT_NAME" "" ${ARGN})
  if(NOT ARG_OUTPUT_NAME)
    set(ARG_OUTPUT_NAME ${name})
  endif()
  add_library(${name} MODULE ${CMAKE_SOURCE_DIR}/cmake/com_server_anchor.cpp)
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME} PREFIX ""
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/com_server.map)
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARY} platform_comserver)
  target_link_options(${name} PRIVATE
    -Wl,-u,DllCanUnloadNow -Wl,-u,DllGetClassObject -Wl,-u,DllRegisterServer -Wl,-u,DllUnregisterServer
    -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/com_server.map -Wl,-Bsymbolic)
endfunction()
